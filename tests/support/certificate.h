// Certificates, made at test time.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace morvantile::test {

class Certificate;

struct CertificateRequest {
    std::string commonName = "stand-in";
    const Certificate* issuer = nullptr;  // none: self-signed
    bool isAuthority = false;
    std::string alternativeNames;  // as OpenSSL writes them: "DNS:a.test,IP:127.0.0.1"
    std::string extendedUsage;     // "clientAuth"
    bool expired = false;
    bool version1 = false;
};

// A certificate with its key. Copies share both.
class Certificate {
public:
    explicit Certificate(const CertificateRequest& request = {});

    X509* x509() const { return x509_.get(); }
    EVP_PKEY* key() const { return key_.get(); }
    // Null when self-signed.
    const Certificate* issuer() const { return issuer_.get(); }

    std::string Pem() const;
    // SHA-1, as "AB:01:...".
    std::string Thumbprint() const;

private:
    std::shared_ptr<EVP_PKEY> key_;
    std::shared_ptr<X509> x509_;
    std::shared_ptr<const Certificate> issuer_;
};

// The one authority in the system's trust store of this process, from the first call on. The library loads that store
// once, so a test program that uses this must call it before its first handshake.
const Certificate& TrustedAuthority();

}  // namespace morvantile::test
