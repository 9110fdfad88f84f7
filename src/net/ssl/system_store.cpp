/*
 * Checks the peer's certificate against the trusted certificates in OpenSSL's default places,
 * apart from the handshake's own verification. A new context borrows the certificate and the
 * untrusted chain from the handshake, and a callback gathers what OpenSSL objects to into one set
 * of problems. The callback lets OpenSSL continue, so the verdict lies in the returned set and not
 * in the result of the verification call. CheckFailed marks a check that could not be carried out
 * or completed.
 */
#include "net/ssl/system_store.h"

#include <algorithm>

#include "base/scope_guard.h"
#include "platform/error.h"

namespace morvantile {
namespace {

using enum SSLProblem;

constexpr const char* kReporter = "SSLSystemVerifyDERCert";
// The ex-data slot that OpenSSL leaves to the application.
constexpr int kProblemsSlot = 0;

// Lists shorter than six are filled up with zeros, which equal X509_V_OK.
struct Meaning {
    SSLProblems ofChain;
    SSLProblems ofEndCertificate;  // in addition, when the error is about the peer's own certificate
    int errors[6];
};

// The first row with the code wins, and no code is listed twice. A seventh code in a row needs a
// larger array in Meaning.
constexpr Meaning kMeanings[] = {
    // The root is the peer's own certificate only when that is self-signed.
    {ChainUntrustedRoot,
     UntrustedRoot,
     {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, X509_V_ERR_CERT_UNTRUSTED}},
    {ChainIncomplete,
     {},
     {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
      X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, X509_V_ERR_CERT_CHAIN_TOO_LONG}},
    {ChainNotTimeValid,
     NotTimeValid,
     {X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_CERT_HAS_EXPIRED, X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD,
      X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD}},
    {ChainRevoked, Revoked, {X509_V_ERR_CERT_REVOKED}},
    {ChainBadSignature,
     BadSignature,
     {X509_V_ERR_CERT_SIGNATURE_FAILURE, X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE,
      X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, X509_V_ERR_NO_ISSUER_PUBLIC_KEY,
      X509_V_ERR_SIGNATURE_ALGORITHM_MISMATCH, X509_V_ERR_UNSUPPORTED_SIGNATURE_ALGORITHM}},
    {ChainBadUsage,
     BadUsage,
     {X509_V_ERR_INVALID_PURPOSE, X509_V_ERR_KEYUSAGE_NO_CERTSIGN, X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE}},
    {ChainRevocationUnknown, RevocationUnknown, {X509_V_ERR_UNABLE_TO_GET_CRL, X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER}},
    {ChainCyclic, Cyclic, {X509_V_ERR_PATH_LOOP}},
    {ChainDistrusted, Distrusted, {X509_V_ERR_CERT_REJECTED}},
    {ChainInvalidExtension, {}, {X509_V_ERR_INVALID_EXTENSION}},
    {ChainPolicyConstraints, {}, {X509_V_ERR_INVALID_POLICY_EXTENSION}},
    {ChainBasicConstraints, {}, {X509_V_ERR_INVALID_CA, X509_V_ERR_INVALID_NON_CA, X509_V_ERR_PATH_LENGTH_EXCEEDED}},
    {ChainInvalidNameConstraints, {}, {X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX}},
    {ChainUnsupportedNameConstraint, {}, {X509_V_ERR_SUBTREE_MINMAX, X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE}},
    {ChainUndefinedNameConstraint, {}, {X509_V_ERR_UNSUPPORTED_NAME_SYNTAX}},
    {ChainNameNotPermitted, {}, {X509_V_ERR_PERMITTED_VIOLATION}},
    {ChainNameExcluded, {}, {X509_V_ERR_EXCLUDED_VIOLATION}},
    {ChainRevocationOffline, {}, {X509_V_ERR_CRL_NOT_YET_VALID, X509_V_ERR_CRL_HAS_EXPIRED}},
    {ChainNoIssuancePolicy, {}, {X509_V_ERR_NO_EXPLICIT_POLICY}},
    {ChainCriticalExtension, {}, {X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION}},
    {KeyTooShort, {}, {X509_V_ERR_EE_KEY_TOO_SMALL, X509_V_ERR_CA_KEY_TOO_SMALL}},
    {WeakDigest, {}, {X509_V_ERR_CA_MD_TOO_WEAK}},
};

X509_STORE* LoadStore() {
    X509_STORE* store = OpenSsl().X509_STORE_new();
    if (store != nullptr) {
        // Without any file the store is empty, and trusts nobody.
        OpenSsl().X509_STORE_set_default_paths(store);
    }
    return store;
}

// An expired certificate gives ChainNotTimeValid and NotTimeValid when it is the peer's own, but
// ChainNotTimeValid alone when it is an issuer's. A code that is in no row is logged and becomes
// Other.
SSLProblems ProblemsOf(int error, bool ofEndCertificate) {
    for (const Meaning& meaning : kMeanings) {
        // Without the test for X509_V_OK, a code of 0 would match the zeros that fill up the first
        // row.
        if (error != X509_V_OK && std::ranges::count(meaning.errors, error) != 0) {
            return ofEndCertificate ? meaning.ofChain | meaning.ofEndCertificate : meaning.ofChain;
        }
    }
    Log(ofEndCertificate ? "%s: Remaining certErrors: 0x%x\n" : "%s: Remaining chainErrors: 0x%x\n", kReporter, error);
    return Other;
}

// Lets the verification go on, so that it finds every problem.
int CollectProblem(int passed, X509_STORE_CTX* context) {
    const OpenSslFunctions& ssl = OpenSsl();
    // OpenSSL also calls this for steps that passed, which add nothing. Depth 0 is the peer's own
    // certificate, and issuers have higher numbers.
    if (passed == 0) {
        *static_cast<SSLProblems*>(ssl.X509_STORE_CTX_get_ex_data(context, kProblemsSlot)) |=
            ProblemsOf(ssl.X509_STORE_CTX_get_error(context), ssl.X509_STORE_CTX_get_error_depth(context) == 0);
    }
    // Returning 0 would stop at the first problem.
    return 1;
}

}  // namespace

SSLProblems SSLVerifyCertAgainstExternalStore(X509_STORE_CTX& handshake) {
    const OpenSslFunctions& ssl = OpenSsl();
    // Errors left in the queue would be taken for the handshake's.
    ssl.ERR_set_mark();
    // Runs on every return below and drops just the errors raised since the mark, so older ones
    // stay for the handshake.
    const ScopeGuard dropErrors([&] { ssl.ERR_pop_to_mark(); });

    // Loaded by the first check and shared by later ones. A null result is kept too, and then each
    // check ends in CheckFailed.
    static X509_STORE* const store = LoadStore();
    // Declared before the context, which holds a pointer to it, so that it is destroyed after the
    // context.
    SSLProblems problems;
    const OpenSslPtr<X509_STORE_CTX, &OpenSslFunctions::X509_STORE_CTX_free> context(ssl.X509_STORE_CTX_new());
    // The order matters: initialising needs both objects, and it resets the context's application
    // data, so the slot can be filled only afterwards.
    if (store == nullptr || !context ||
        ssl.X509_STORE_CTX_init(context.get(), store, ssl.X509_STORE_CTX_get0_cert(&handshake),
                                ssl.X509_STORE_CTX_get0_untrusted(&handshake)) != 1 ||
        ssl.X509_STORE_CTX_set_ex_data(context.get(), kProblemsSlot, &problems) != 1) {
        Warning("%s: Failed to create a Win32 certficate context for the peer sertificate. LastError = %d\n", kReporter,
                SystemError::NotEnoughMemory);
        return CheckFailed;
    }
    // Set after the initialisation, which would put the store's own callback in its place.
    ssl.X509_STORE_CTX_set_verify_cb(context.get(), CollectProblem);
    // Keys and digests must be as strong as the system asks of TLS.
    ssl.X509_VERIFY_PARAM_set_auth_level(
        ssl.X509_STORE_CTX_get0_param(context.get()),
        ssl.X509_VERIFY_PARAM_get_auth_level(ssl.X509_STORE_CTX_get0_param(&handshake)));
    // As the callback excuses every problem, another result than 1 means that the verification
    // itself broke down. What was found until then is kept beside CheckFailed.
    if (ssl.X509_verify_cert(context.get()) != 1) {
        Warning("%s: CertGetCertificateChain failed. LastError = %d\n", kReporter,
                ssl.X509_STORE_CTX_get_error(context.get()));
        return problems | CheckFailed;
    }
    return problems;
}

}  // namespace morvantile
