// What a client expects of a TLS server, and what it found.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/flags.h"

namespace morvantile {

// The lengths that the host's record has room for.
inline constexpr size_t kSSLMaxHostNameLength = 511;
inline constexpr size_t kSSLMaxThumbprintLength = 60;
inline constexpr size_t kSSLMaxProblemTextLength = 511;

// What can be wrong with a certificate. The Chain kinds are about any certificate of the chain, the others about the
// server's own.
enum class SSLProblem : uint64_t {
    SelfSigned = 1ULL << 0,
    HostNameMismatch = 1ULL << 1,
    ChainNotTimeValid = 1ULL << 2,
    ChainNotTimeNested = 1ULL << 3,
    ChainRevoked = 1ULL << 4,
    ChainBadSignature = 1ULL << 5,
    ChainBadUsage = 1ULL << 6,
    ChainUntrustedRoot = 1ULL << 7,
    ChainRevocationUnknown = 1ULL << 8,
    ChainCyclic = 1ULL << 9,
    ChainDistrusted = 1ULL << 10,
    ChainInvalidExtension = 1ULL << 11,
    ChainPolicyConstraints = 1ULL << 12,
    ChainBasicConstraints = 1ULL << 13,
    ChainInvalidNameConstraints = 1ULL << 14,
    ChainUnsupportedNameConstraint = 1ULL << 15,
    ChainUndefinedNameConstraint = 1ULL << 16,
    ChainNameNotPermitted = 1ULL << 17,
    ChainNameExcluded = 1ULL << 18,
    ChainRevocationOffline = 1ULL << 19,
    ChainNoIssuancePolicy = 1ULL << 20,
    ChainCriticalExtension = 1ULL << 21,
    NotTimeValid = 1ULL << 22,
    NotTimeNested = 1ULL << 23,
    Revoked = 1ULL << 24,
    BadSignature = 1ULL << 25,
    BadUsage = 1ULL << 26,
    UntrustedRoot = 1ULL << 27,
    RevocationUnknown = 1ULL << 28,
    Cyclic = 1ULL << 29,
    Distrusted = 1ULL << 30,
    ChainIncomplete = 1ULL << 31,
    TrustListNotTimeValid = 1ULL << 32,
    TrustListBadSignature = 1ULL << 33,
    TrustListBadUsage = 1ULL << 34,
    CheckFailed = 1ULL << 35,
    KeyTooShort = 1ULL << 36,
    WeakDigest = 1ULL << 37,
    BadVersion = 1ULL << 38,
    NotForServers = 1ULL << 39,
    UnhandledCriticalExtension = 1ULL << 40,
    Other = 1ULL << 63,
};
DECLARE_FLAGS(SSLProblems, SSLProblem);

enum class SSLCheck : uint32_t {
    OpenSslChain = 1,
    SystemStore = 2,
    HostName = 4,
    Thumbprint = 8,
    Version = 16,
    Usage = 32,
};
DECLARE_FLAGS(SSLChecks, SSLCheck);

enum class SSLVerifyOption : uint32_t {
    CheckAll = 0,
    AcceptAnyServer = 1,  // the problems are still recorded
    SkipUsageCheck = 2,
};

enum class SSLVerifyResult : int32_t {
    NotChecked = 0,
    Rejected = 1,
    AcceptedByOption = 3,
    AcceptedByThumbprint = 4,
    Trusted = 5,
};

// A server is accepted when its chain is trusted and its name matches, or, whatever else is wrong, when it has the
// expected thumbprint. The caller fills the first three fields, a handshake the rest.
struct SSLVerifyParam {
    std::string hostName;            // without one, only the thumbprint can accept the server
    std::string expectedThumbprint;  // as SSL_GetCertThumbprint gives it, in either case; may be empty
    SSLVerifyOption option = SSLVerifyOption::CheckAll;

    std::string peerThumbprint;
    bool trusted = false;  // the chain, the version and the usage, but not the name
    SSLVerifyResult result = SSLVerifyResult::NotChecked;
    bool selfSigned = false;
    std::string problemText;
    SSLProblems problems;
    SSLChecks passedChecks;
};

// Adds an item to the problem text, as far as there is room, and `problems` in any case.
void SSLVerifyParamAddProblem(SSLVerifyParam& param, std::string_view words, SSLProblems problems);

// Adds each of `problems` with its own words.
void SSLVerifyParamAddProblems(SSLVerifyParam& param, SSLProblems problems);

}  // namespace morvantile
