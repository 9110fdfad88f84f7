#include "net/ssl/certificate.h"

#include <algorithm>
#include <vector>

#include "base/bytes.h"
#include "base/strings.h"
#include "platform/socket.h"

namespace morvantile {
namespace {

constexpr size_t kIPv4Size = 4;
constexpr size_t kIPv6Size = 16;
// What X509_get_ext_d2i reports for an extension that is not there, as against one that is damaged or repeated.
constexpr int kExtensionAbsent = -1;

// The elements of one of OpenSSL's lists, which may be null.
template <typename Element>
std::vector<const Element*> Elements(const auto* list) {
    const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(list);
    // A null list counts as -1.
    const int count = OpenSsl().OPENSSL_sk_num(stack);
    std::vector<const Element*> elements;
    elements.reserve(count > 0 ? static_cast<size_t>(count) : 0);
    for (int i = 0; i < count; ++i) {
        elements.push_back(static_cast<const Element*>(OpenSsl().OPENSSL_sk_value(stack, i)));
    }
    return elements;
}

ByteView Content(const ASN1_STRING* string) {
    return {OpenSsl().ASN1_STRING_get0_data(string), static_cast<size_t>(OpenSsl().ASN1_STRING_length(string))};
}

bool IsHostNameCharacter(char c) {
    return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == ':' || c == '.';
}

// What follows the first label; empty for a name without a dot.
std::string_view DomainOf(std::string_view name) {
    const size_t dot = name.find('.');
    return dot == std::string_view::npos ? "" : name.substr(dot + 1);
}

// Whether `host` is an address rather than a name: a text with a ":", which no name holds, or one that a connection
// reads as an address in any of its forms ("127.1" too). A wildcard stands for one label of a name, so it never
// matches an address.
bool IsAddressText(std::string_view host) {
    return host.find(':') != std::string_view::npos || platform::IsNumericHost(std::string(host));
}

bool MatchesDnsName(std::string_view pattern, std::string_view host) {
    const std::string_view domain = DomainOf(host);
    return StrUtil_CaselessEquals(pattern, host) ||
           (pattern.starts_with("*.") && !domain.empty() && !IsAddressText(host) &&
            StrUtil_CaselessEquals(DomainOf(pattern), domain));
}

std::string AddressText(ByteView address) {
    if (address.size() == kIPv4Size) {
        return Str_Format("%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
    }
    std::string text;
    if (address.size() == kIPv6Size) {
        for (size_t offset = 0; offset < kIPv6Size; offset += sizeof(uint16_t)) {
            text += Str_Format("%X:", LoadRecord<BigEndian<uint16_t>>(address, offset).get());
        }
        text.pop_back();
    }
    return text;
}

}  // namespace

std::optional<std::string> SSL_GetCertThumbprint(const X509& certificate) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (OpenSsl().X509_digest(&certificate, OpenSsl().EVP_sha1(), digest, &size) != 1 || size == 0) {
        return std::nullopt;
    }
    std::string text;
    for (const uint8_t byte : ByteView(digest, size)) {
        text += Str_Format(text.empty() ? "%02X" : ":%02X", byte);
    }
    return text;
}

bool SSLMatchHostname(std::string_view pattern, std::string_view host) {
    // The label that a wildcard stands for must be a name too.
    if (!std::ranges::all_of(host, IsHostNameCharacter)) {
        return false;
    }
    if (pattern.starts_with("*.")) {
        if (IsAddressText(host)) {
            return false;
        }
        pattern = DomainOf(pattern);
        host = DomainOf(host);
    }
    return !pattern.empty() && std::ranges::all_of(pattern, IsHostNameCharacter) &&
           StrUtil_CaselessEquals(pattern, host);
}

bool SSL_MatchX509SubjectName(const X509& certificate, std::string_view host) {
    const OpenSslFunctions& ssl = OpenSsl();
    const X509_NAME* subject = ssl.X509_get_subject_name(&certificate);
    const int index = ssl.X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) {
        return false;
    }
    const std::string_view name =
        AsText(Content(ssl.X509_NAME_ENTRY_get_data(ssl.X509_NAME_get_entry(subject, index))));
    if (FieldText(name) != name) {
        Warning("%s: Certificate with embedded NUL in the CN rejected: CN is \"%s\", yet length is claimed as %u.\n",
                "SSL_MatchX509SubjectName", FieldText(name), name.size());
        return false;
    }
    return SSLMatchHostname(name, host);
}

bool SSLMatchSubjectAltName(const X509& certificate, std::string_view host) {
    const OpenSslPtr<GENERAL_NAMES, &OpenSslFunctions::GENERAL_NAMES_free> names(
        static_cast<GENERAL_NAMES*>(OpenSsl().X509_get_ext_d2i(&certificate, NID_subject_alt_name, nullptr, nullptr)));
    return std::ranges::any_of(Elements<GENERAL_NAME>(names.get()), [&](const GENERAL_NAME* name) {
        return (name->type == GEN_DNS && MatchesDnsName(AsText(Content(name->d.dNSName)), host)) ||
               (name->type == GEN_IPADD && StrUtil_CaselessEquals(AddressText(Content(name->d.iPAddress)), host));
    });
}

bool SSLCertHasExtKeyUsage(const X509& certificate, int nid) {
    int state = 0;
    const OpenSslPtr<EXTENDED_KEY_USAGE, &OpenSslFunctions::EXTENDED_KEY_USAGE_free> usages(
        static_cast<EXTENDED_KEY_USAGE*>(OpenSsl().X509_get_ext_d2i(&certificate, NID_ext_key_usage, &state, nullptr)));
    return state == kExtensionAbsent ||
           std::ranges::any_of(Elements<ASN1_OBJECT>(usages.get()),
                               [&](const ASN1_OBJECT* usage) { return OpenSsl().OBJ_obj2nid(usage) == nid; });
}

}  // namespace morvantile
