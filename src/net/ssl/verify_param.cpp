#include "net/ssl/verify_param.h"

#include <algorithm>
#include <limits>

namespace morvantile {
namespace {

using enum SSLProblem;

constexpr std::string_view kHeader = "The remote host certificate has these problems:";
constexpr std::string_view kBullet = "\n\n* ";

struct ProblemText {
    SSLProblem problem;
    std::string_view words;
};

constexpr ProblemText kProblemTexts[] = {
    {SelfSigned, "The host's certificate is self-signed."},
    {HostNameMismatch,
     "The host name used for the connection does not match the subject name on the host certificate."},
    {ChainNotTimeValid, "A certificate in the host's chain is not time-valid."},
    {ChainNotTimeNested, "Certificates in the host's certificate chain are not properly time-nested."},
    {ChainRevoked, "Trust for a certificate in the host's chain has been revoked."},
    {ChainBadSignature, "A certificate in the host's chain does not have a valid signature."},
    {ChainBadUsage, "A certificate in the host's chain is not valid in its proposed usage."},
    {ChainUntrustedRoot, "A certificate in the host's chain is based on an untrusted root."},
    {ChainRevocationUnknown, "A certificate in the host's chain has an unknown revocation status."},
    {ChainCyclic, "A cycle in the certificate chain of trust was detected."},
    {ChainDistrusted, "A certificate in the host's chain is explicitly not trusted."},
    {ChainInvalidExtension, "One of the certificates has an invalid extension."},
    {ChainPolicyConstraints,
     "The certificate or one of the certificates in the certificate chain has a policy constraints extension, and one "
     "of the issued certificates has a disallowed policy mapping extension or a missing required issuance policies "
     "extension."},
    {ChainBasicConstraints,
     "The certificate or one of the certificates in the certificate chain has a basic constraints extension, and "
     "either the certificate cannot be used to issue other certificates, or the chain path length has been exceeded."},
    {ChainInvalidNameConstraints,
     "The certificate or one of the certificates in the certificate chain has an invalid name constraints extension."},
    {ChainUnsupportedNameConstraint,
     "The name constraints extension of the certificate or one of the certificates in the certificate chain contains "
     "unsupported fields. The minimum and maximum fields are not supported. Minimum must always be zero and maximum "
     "must always be absent."},
    {ChainUndefinedNameConstraint,
     "The certificate or one of the certificates in the certificate chain has a name constraints extension and there "
     "is no name constraint for one of the name choices in the end certificate."},
    {ChainNameNotPermitted,
     "The certificate or one of the certificates in the certificate chain has a name constraints extension, and a "
     "permitted name constraint is missing for one of the name choices in the end certificate."},
    {ChainNameExcluded,
     "The certificate or one of the certificates in the certificate chain has a name constraints extension, and there "
     "is a name choice in the end certificate that is explicitly excluded."},
    {ChainRevocationOffline,
     "The certificate or one of the certificates in the certificate chain has an offline or stale revocation status."},
    {ChainNoIssuancePolicy,
     "The end certificate has no resultant issuance policies, and there is an issuing certification authority "
     "certificate that has a policy constraints extension requiring it."},
    {ChainCriticalExtension, "The certificate does not support a critical extension."},
    {NotTimeValid, "The certificate is not time-valid."},
    {NotTimeNested, "The certificate is not properly time-nested."},
    {Revoked, "Trust for the certificate has been revoked."},
    {BadSignature, "The certificate has no valid signature."},
    {BadUsage, "The certificate is invalid for its proposed usage."},
    {UntrustedRoot, "The certificate is based on an untrusted root."},
    {RevocationUnknown, "The revocation status of the certificate is unknown."},
    {Cyclic, "The certificate is part of a cycle in its chain of trust."},
    {Distrusted, "The certificate is explicitly not trusted."},
    {ChainIncomplete, "The host certificate chain is incomplete."},
    {TrustListNotTimeValid, "A certificate trust list used to create this chain was not time-valid."},
    {TrustListBadSignature, "A certificate trust list used to create this chain did not have a valid signature."},
    {TrustListBadUsage, "A certificate trust list used to create this chain is not valid for this usage."},
    {CheckFailed, "There was an error when trying to check the server's SSL certificate."},
    {KeyTooShort, "The length of the certificate key is too short."},
    {WeakDigest, "The certificate uses an unsafe digest algorithm."},
    {BadVersion, "The certificate version is invalid."},
    {NotForServers,
     "This certificate's extended key usage extension does not allow it to be used for server authentication."},
};

}  // namespace

void SSLVerifyParamAddProblem(SSLVerifyParam& param, std::string_view words, SSLProblems problems) {
    std::string& text = param.problemText;
    const auto room = [&] { return kSSLMaxProblemTextLength - std::min(text.size(), kSSLMaxProblemTextLength); };
    if (text.empty()) {
        text = kHeader;
    }
    if (room() > kBullet.size()) {
        text += kBullet;
    }
    if (room() > 1) {
        text += words.substr(0, room());
    }
    param.problems |= problems;
}

void SSLVerifyParamAddProblems(SSLVerifyParam& param, SSLProblems problems) {
    for (int bit = 0; bit < std::numeric_limits<SSLProblems::Bits>::digits; ++bit) {
        const SSLProblem problem{SSLProblems::Bits{1} << bit};
        if (!problems.Has(problem)) {
            continue;
        }
        if (const auto* row = std::ranges::find(kProblemTexts, problem, &ProblemText::problem);
            row != std::end(kProblemTexts)) {
            SSLVerifyParamAddProblem(param, row->words, problem);
        } else {
            SSLVerifyParamAddProblem(param, "Other certificate trust error.", Other);
        }
    }
}

}  // namespace morvantile
