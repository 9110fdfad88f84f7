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
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <string_view>

#include "base/lock.h"
#include "base/log.h"

// Every function in use, of either library. To call another, add it here.
#define MORVANTILE_OPENSSL_FUNCTIONS(X)     \
    X(ASN1_STRING_get0_data)                \
    X(ASN1_STRING_length)                   \
    X(BIO_clear_flags)                      \
    X(BIO_ctrl)                             \
    X(BIO_free)                             \
    X(BIO_get_data)                         \
    X(BIO_meth_new)                         \
    X(BIO_meth_set_ctrl)                    \
    X(BIO_meth_set_read_ex)                 \
    X(BIO_meth_set_write_ex)                \
    X(BIO_new)                              \
    X(BIO_new_file)                         \
    X(BIO_new_mem_buf)                      \
    X(BIO_s_mem)                            \
    X(BIO_set_data)                         \
    X(BIO_set_flags)                        \
    X(BIO_set_init)                         \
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
    X(ERR_pop_to_mark)                      \
    X(ERR_set_mark)                         \
    X(EVP_CIPHER_CTX_free)                  \
    X(EVP_CIPHER_CTX_new)                   \
    X(EVP_CIPHER_fetch)                     \
    X(EVP_CIPHER_free)                      \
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
    X(EXTENDED_KEY_USAGE_free)              \
    X(GENERAL_NAMES_free)                   \
    X(OBJ_obj2nid)                          \
    X(OPENSSL_init_ssl)                     \
    X(OPENSSL_sk_num)                       \
    X(OPENSSL_sk_value)                     \
    X(PEM_bytes_read_bio)                   \
    X(PEM_read_bio_DHparams)                \
    X(PEM_read_bio_PrivateKey)              \
    X(PEM_read_bio_X509)                    \
    X(PEM_write_bio)                        \
    X(PEM_write_bio_PKCS8PrivateKey)        \
    X(SSL_CTX_check_private_key)            \
    X(SSL_CTX_ctrl)                         \
    X(SSL_CTX_free)                         \
    X(SSL_CTX_new)                          \
    X(SSL_CTX_set_cipher_list)              \
    X(SSL_CTX_set_default_passwd_cb)        \
    X(SSL_CTX_set_options)                  \
    X(SSL_CTX_set_quiet_shutdown)           \
    X(SSL_CTX_set_tmp_dh_callback)          \
    X(SSL_CTX_use_PrivateKey)               \
    X(SSL_CTX_use_PrivateKey_file)          \
    X(SSL_CTX_use_certificate)              \
    X(SSL_CTX_use_certificate_file)         \
    X(SSL_ctrl)                             \
    X(SSL_do_handshake)                     \
    X(SSL_free)                             \
    X(SSL_get_error)                        \
    X(SSL_get_ex_data)                      \
    X(SSL_get_ex_data_X509_STORE_CTX_idx)   \
    X(SSL_get_verify_result)                \
    X(SSL_new)                              \
    X(SSL_pending)                          \
    X(SSL_read_ex)                          \
    X(SSL_set_accept_state)                 \
    X(SSL_set_bio)                          \
    X(SSL_set_connect_state)                \
    X(SSL_set_ex_data)                      \
    X(SSL_set_read_ahead)                   \
    X(SSL_set_verify)                       \
    X(SSL_write_ex)                         \
    X(TLS_method)                           \
    X(X509_NAME_ENTRY_get_data)             \
    X(X509_NAME_cmp)                        \
    X(X509_NAME_get_entry)                  \
    X(X509_NAME_get_index_by_NID)           \
    X(X509_NAME_oneline)                    \
    X(X509_STORE_CTX_free)                  \
    X(X509_STORE_CTX_get0_cert)             \
    X(X509_STORE_CTX_get0_chain)            \
    X(X509_STORE_CTX_get0_param)            \
    X(X509_STORE_CTX_get0_untrusted)        \
    X(X509_STORE_CTX_get_error)             \
    X(X509_STORE_CTX_get_error_depth)       \
    X(X509_STORE_CTX_get_ex_data)           \
    X(X509_STORE_CTX_init)                  \
    X(X509_STORE_CTX_new)                   \
    X(X509_STORE_CTX_set_error)             \
    X(X509_STORE_CTX_set_ex_data)           \
    X(X509_STORE_CTX_set_verify_cb)         \
    X(X509_STORE_new)                       \
    X(X509_STORE_set_default_paths)         \
    X(X509_VERIFY_PARAM_get_auth_level)     \
    X(X509_VERIFY_PARAM_set_auth_level)     \
    X(X509_digest)                          \
    X(X509_free)                            \
    X(X509_get_ext_d2i)                     \
    X(X509_get_issuer_name)                 \
    X(X509_get_subject_name)                \
    X(X509_get_version)                     \
    X(X509_verify_cert)                     \
    X(X509_verify_cert_error_string)        \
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
// A declaration names the function twice; a name in parentheses would not declare it.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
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
