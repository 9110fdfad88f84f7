// OpenSSL 3, which is loaded at run time and called only through one table of its functions.
#pragma once

#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string_view>

#include "base/lock.h"
#include "base/log.h"

// Every function in use, of either library. To call another, add it here.
#define MORVANTILE_OPENSSL_FUNCTIONS(X)     \
    X(BIO_ctrl)                             \
    X(BIO_free)                             \
    X(BIO_new)                              \
    X(BIO_new_file)                         \
    X(BIO_new_mem_buf)                      \
    X(BIO_s_mem)                            \
    X(BN_free)                              \
    X(BN_get_rfc2409_prime_1024)            \
    X(BN_get_rfc3526_prime_2048)            \
    X(BN_get_rfc3526_prime_4096)            \
    X(BN_new)                               \
    X(BN_set_word)                          \
    X(CRYPTO_free)                          \
    X(CRYPTO_get_ex_new_index)              \
    X(DH_free)                              \
    X(DH_new)                               \
    X(DH_set0_pqg)                          \
    X(ERR_clear_error)                      \
    X(ERR_error_string_n)                   \
    X(ERR_get_error)                        \
    X(EVP_CIPHER_CTX_free)                  \
    X(EVP_CIPHER_CTX_new)                   \
    X(EVP_CIPHER_free)                      \
    X(EVP_CIPHER_fetch)                     \
    X(EVP_Cipher)                           \
    X(EVP_CipherInit_ex)                    \
    X(EVP_PKEY_CTX_free)                    \
    X(EVP_PKEY_CTX_new)                     \
    X(EVP_PKEY_CTX_new_from_name)           \
    X(EVP_PKEY_CTX_set_dsa_paramgen_bits)   \
    X(EVP_PKEY_CTX_set_dsa_paramgen_q_bits) \
    X(EVP_PKEY_CTX_set_rsa_padding)         \
    X(EVP_PKEY_CTX_set_signature_md)        \
    X(EVP_PKEY_Q_keygen)                    \
    X(EVP_PKEY_decrypt)                     \
    X(EVP_PKEY_decrypt_init)                \
    X(EVP_PKEY_encrypt)                     \
    X(EVP_PKEY_encrypt_init)                \
    X(EVP_PKEY_free)                        \
    X(EVP_PKEY_generate)                    \
    X(EVP_PKEY_get_bits)                    \
    X(EVP_PKEY_get_size)                    \
    X(EVP_PKEY_is_a)                        \
    X(EVP_PKEY_keygen_init)                 \
    X(EVP_PKEY_paramgen_init)               \
    X(EVP_PKEY_sign)                        \
    X(EVP_PKEY_sign_init)                   \
    X(EVP_PKEY_verify)                      \
    X(EVP_PKEY_verify_init)                 \
    X(EVP_aes_128_cbc)                      \
    X(EVP_sha1)                             \
    X(EVP_sha256)                           \
    X(OPENSSL_init_ssl)                     \
    X(PEM_bytes_read_bio)                   \
    X(PEM_read_bio_DHparams)                \
    X(PEM_read_bio_PrivateKey)              \
    X(PEM_write_bio)                        \
    X(PEM_write_bio_PKCS8PrivateKey)        \
    X(SSL_CTX_ctrl)                         \
    X(SSL_CTX_free)                         \
    X(SSL_CTX_new)                          \
    X(SSL_CTX_set_cipher_list)              \
    X(SSL_CTX_set_default_passwd_cb)        \
    X(SSL_CTX_set_options)                  \
    X(SSL_CTX_set_quiet_shutdown)           \
    X(SSL_CTX_set_tmp_dh_callback)          \
    X(TLS_method)                           \
    X(d2i_PUBKEY)                           \
    X(d2i_PublicKey)                        \
    X(i2d_PUBKEY)                           \
    X(i2d_PublicKey)

namespace morvantile {

// OpenSSL's macros that expand to one plain call can be used on it too: `OpenSsl().SSL_CTX_set_mode(context, mode)`.
struct OpenSslFunctions {
#pragma GCC diagnostic push
// Choosing DH parameters for each handshake has no newer interface.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define MORVANTILE_DECLARE(name) decltype(::name)* name;
    MORVANTILE_OPENSSL_FUNCTIONS(MORVANTILE_DECLARE)
#undef MORVANTILE_DECLARE
#pragma GCC diagnostic pop
};

// Guards start-up and all else that TLS keeps for the whole process.
MXUserRecLock& SSLStateLock();

// Finds and loads the two libraries, for the life of the process. They are looked for beside this library, beside the
// program, under `directory`, and last by the system's own search. Only the first call does anything; any thread may
// make it. A failure is a panic.
void SSLLoadSharedLibraries(std::optional<std::string_view> directory);

// The table. The libraries are loaded first, without a directory, if they are not yet.
const OpenSslFunctions& OpenSsl();

// Logs and empties the calling thread's queue of OpenSSL errors.
void SSLPrintErrors(LogLevel level);

// The password callback for every PEM call, so that OpenSSL never prompts on a terminal. `password` points to a
// `std::string_view`, or is null for the empty one.
int SSLPasswordCallback(char* buffer, int size, int writing, void* password);

// An object of OpenSSL's and the function that frees it: `OpenSslPtr<BIO, &OpenSslFunctions::BIO_free>`.
template <auto Free>
struct OpenSslDeleter {
    void operator()(auto* object) const { (OpenSsl().*Free)(object); }
};
template <typename Object, auto Free>
using OpenSslPtr = std::unique_ptr<Object, OpenSslDeleter<Free>>;

using BioPtr = OpenSslPtr<BIO, &OpenSslFunctions::BIO_free>;

}  // namespace morvantile
