// Questions about one X.509 certificate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/openssl.h"

namespace morvantile {

// The SHA-1 digest of the certificate as upper-case hexadecimal pairs joined by colons.
std::optional<std::string> SSL_GetCertThumbprint(const X509& certificate);

// Whether a common name covers `host`, whatever the case. A leading "*." stands for exactly one label. Names with other
// characters than letters, digits, "-", ":" and "." never match.
bool SSLMatchHostname(std::string_view pattern, std::string_view host);

// Whether the subject's common name covers `host`.
bool SSL_MatchX509SubjectName(const X509& certificate, std::string_view host);

// Whether an alternative name or address does. An IPv6 address must have all eight groups, without leading zeros.
bool SSLMatchSubjectAltName(const X509& certificate, std::string_view host);

// A certificate that does not restrict its usage has every usage.
bool SSLCertHasExtKeyUsage(const X509& certificate, int nid);

}  // namespace morvantile
