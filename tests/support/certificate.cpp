/*
 * Makes X.509 certificates through OpenSSL, each with a new P-256 key, and gives them out as PEM
 * text or as a fingerprint. The constructor signs last, so the signature covers the names, dates
 * and extensions set before it. One authority is kept for the whole process and announced to the
 * library through an environment variable.
 */
#include "support/certificate.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

constexpr long kDay = 24 * 60 * 60;

// An empty value adds nothing, which lets the constructor call this for every optional extension.
// X509_add_ext stores a copy, so the extension made here must still be freed.
void AddExtension(X509* certificate, int nid, const std::string& value) {
    if (value.empty()) {
        return;
    }
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value.c_str());
    ASSERT_NE(extension, nullptr) << value;
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

}  // namespace

Certificate::Certificate(const CertificateRequest& request)
    : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free), x509_(X509_new(), X509_free) {
    if (request.issuer != nullptr) {
        // Copying the issuer shares its key and certificate, so the caller's object may go away
        // first.
        issuer_ = std::make_shared<Certificate>(*request.issuer);
    }
    // When self-signed, the signer is this very object, so the subject must be set before it is
    // copied as the issuer name.
    const Certificate& signer = issuer_ ? *issuer_ : *this;
    X509_set_version(x509(), request.version1 ? X509_VERSION_1 : X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x509()), 1);
    // Starting two days back keeps the range in order for an expired certificate too: it runs from
    // day -2 to day -1.
    X509_gmtime_adj(X509_getm_notBefore(x509()), -2 * kDay);
    X509_gmtime_adj(X509_getm_notAfter(x509()), request.expired ? -kDay : kDay);
    X509_NAME_add_entry_by_NID(X509_get_subject_name(x509()), NID_commonName, V_ASN1_UTF8STRING,
                               AsBytes(request.commonName).data(), static_cast<int>(request.commonName.size()), -1, 0);
    X509_set_issuer_name(x509(), X509_get_subject_name(signer.x509()));
    X509_set_pubkey(x509(), key());
    AddExtension(x509(), NID_basic_constraints, request.isAuthority ? "critical,CA:TRUE" : "");
    AddExtension(x509(), NID_subject_alt_name, request.alternativeNames);
    AddExtension(x509(), NID_ext_key_usage, request.extendedUsage);
    EXPECT_GT(X509_sign(x509(), signer.key(), EVP_sha256()), 0);
}

std::string Certificate::Pem() const {
    const std::unique_ptr<BIO, decltype(&BIO_free)> memory(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(memory.get(), x509());
    char* text = nullptr;
    const long size = BIO_get_mem_data(memory.get(), &text);
    return {text, static_cast<size_t>(size)};
}

std::string Certificate::Thumbprint() const {
    uint8_t digest[SHA_DIGEST_LENGTH];
    X509_digest(x509(), EVP_sha1(), digest, nullptr);
    // Each of the 20 bytes takes two digits and a colon, and the terminator takes the place of the
    // last colon: 60 characters.
    char text[3 * SHA_DIGEST_LENGTH];
    OPENSSL_buf2hexstr_ex(text, sizeof text, nullptr, digest, sizeof digest, ':');
    return text;
}

const Certificate& TrustedAuthority() {
    static const TempDir directory;
    static const Certificate& authority = *[] {
        const auto* made = new Certificate({.commonName = "Test authority", .isAuthority = true});
        WriteFile(directory / "authority.pem", made->Pem());
        setenv("SSL_CERT_FILE", (directory / "authority.pem").c_str(), 1);
        return made;
    }();
    return authority;
}

}  // namespace morvantile::test
