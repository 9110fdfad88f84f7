#include "net/ssl/verify.h"

#include <algorithm>

#include "base/strings.h"
#include "crypto/tls_context.h"
#include "net/ssl/certificate.h"
#include "net/ssl/system_store.h"
#include "net/ssl/verify_param.h"

namespace morvantile {
namespace {

struct ErrorGroup {
    SSLProblem problem;
    int errors[12];
};

constexpr ErrorGroup kErrorGroups[] = {
    {SSLProblem::SelfSigned, {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT}},
    {SSLProblem::NotTimeValid,
     {X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_CERT_HAS_EXPIRED, X509_V_ERR_CRL_NOT_YET_VALID,
      X509_V_ERR_CRL_HAS_EXPIRED}},
    {SSLProblem::Revoked, {X509_V_ERR_CERT_REVOKED}},
    {SSLProblem::BadSignature,
     {X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE, X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY,
      X509_V_ERR_CERT_SIGNATURE_FAILURE, X509_V_ERR_CRL_SIGNATURE_FAILURE, X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE,
      X509_V_ERR_CERT_CHAIN_TOO_LONG, X509_V_ERR_KEYUSAGE_NO_CERTSIGN, X509_V_ERR_KEYUSAGE_NO_CRL_SIGN,
      X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE}},
    {SSLProblem::BadUsage,
     {X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD,
      X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD, X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD, X509_V_ERR_INVALID_CA,
      X509_V_ERR_INVALID_PURPOSE, X509_V_ERR_SUBJECT_ISSUER_MISMATCH, X509_V_ERR_AKID_SKID_MISMATCH,
      X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH, X509_V_ERR_INVALID_NON_CA, X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED,
      X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED}},
    {SSLProblem::UntrustedRoot,
     {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
      X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY}},
    {SSLProblem::RevocationUnknown,
     {X509_V_ERR_UNABLE_TO_GET_CRL, X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE, X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER}},
    {SSLProblem::Cyclic, {X509_V_ERR_PATH_LENGTH_EXCEEDED}},
    {SSLProblem::Distrusted, {X509_V_ERR_CERT_UNTRUSTED, X509_V_ERR_CERT_REJECTED}},
    {SSLProblem::CheckFailed, {X509_V_ERR_OUT_OF_MEM, X509_V_ERR_APPLICATION_VERIFICATION}},
    {SSLProblem::UnhandledCriticalExtension,
     {X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION}},
};

// `error` is not X509_V_OK.
SSLProblem SSLVerifyErrorToProblemMask(int error) {
    for (const ErrorGroup& group : kErrorGroups) {
        if (std::ranges::count(group.errors, error) != 0) {
            return group.problem;
        }
    }
    return SSLProblem::Other;
}

void RecordCheck(SSLVerifyParam& param, SSLCheck check, bool passed, std::string_view words, SSLProblem problem) {
    if (passed) {
        param.passedChecks |= check;
    } else {
        SSLVerifyParamAddProblem(param, words, problem);
    }
}

void Identify(const X509& certificate, SSLVerifyParam& param) {
    const OpenSslFunctions& ssl = OpenSsl();
    param.peerThumbprint = SSL_GetCertThumbprint(certificate).value_or("");
    if (param.peerThumbprint.empty()) {
        Warning("SSL: Error extracting the certificate thumbprint\n");
    }
    param.selfSigned =
        ssl.X509_NAME_cmp(ssl.X509_get_issuer_name(&certificate), ssl.X509_get_subject_name(&certificate)) == 0;
}

void CheckEndCertificate(X509_STORE_CTX& context, SSLVerifyParam& param) {
    const X509& certificate = *OpenSsl().X509_STORE_CTX_get0_cert(&context);
    Identify(certificate, param);
    param.problemText.clear();
    param.problems = {};
    // It stands until OpenSSL reports an error.
    param.passedChecks = SSLCheck::OpenSslChain;

    const SSLProblems distrust = SSLVerifyCertAgainstExternalStore(context);
    SSLVerifyParamAddProblems(param, distrust);
    param.passedChecks.Set(SSLCheck::SystemStore, distrust.empty());

    if (!param.hostName.empty()) {
        RecordCheck(param, SSLCheck::HostName,
                    SSL_MatchX509SubjectName(certificate, param.hostName) ||
                        SSLMatchSubjectAltName(certificate, param.hostName),
                    "Host name does not match the subject name(s) in certificate.", SSLProblem::HostNameMismatch);
    }
    param.passedChecks.Set(
        SSLCheck::Thumbprint,
        !param.expectedThumbprint.empty() && StrUtil_CaselessEquals(param.expectedThumbprint, param.peerThumbprint));
    RecordCheck(param, SSLCheck::Version, OpenSsl().X509_get_version(&certificate) >= X509_VERSION_3,
                "Certificate with insecure version less than 3", SSLProblem::BadVersion);
    RecordCheck(param, SSLCheck::Usage,
                param.option != SSLVerifyOption::CheckAll || SSLCertHasExtKeyUsage(certificate, NID_server_auth),
                "Invalid certificate usage. Non server auth key usage.", SSLProblem::NotForServers);
}

// Only the first error of a handshake counts.
void CheckOpenSslChain(const X509_STORE_CTX& context, SSLVerifyParam& param) {
    const int error = OpenSsl().X509_STORE_CTX_get_error(&context);
    if (error != X509_V_OK && param.passedChecks.Has(SSLCheck::OpenSslChain)) {
        SSLVerifyParamAddProblem(param, OpenSsl().X509_verify_cert_error_string(error),
                                 SSLVerifyErrorToProblemMask(error));
        param.passedChecks.Clear(SSLCheck::OpenSslChain);
    }
}

SSLVerifyResult Decide(SSLVerifyParam& param) {
    const SSLChecks passed = param.passedChecks;
    param.trusted = passed.HasAny(SSLCheck::OpenSslChain | SSLCheck::SystemStore) &&
                    passed.HasAll(SSLCheck::Version | SSLCheck::Usage);
    const bool trustedAndNamed = param.trusted && passed.Has(SSLCheck::HostName);
    if (trustedAndNamed || passed.Has(SSLCheck::Thumbprint)) {
        param.problemText.clear();
        param.problems = {};
        return trustedAndNamed ? SSLVerifyResult::Trusted : SSLVerifyResult::AcceptedByThumbprint;
    }
    return param.option == SSLVerifyOption::AcceptAnyServer ? SSLVerifyResult::AcceptedByOption
                                                            : SSLVerifyResult::Rejected;
}

// OpenSSL calls once or more for each certificate, in an order that depends on what is wrong with the chain.
bool SSL_VerifyCbHelper(X509_STORE_CTX& context, SSLVerifyParam& param) {
    if (param.result == SSLVerifyResult::NotChecked) {
        CheckEndCertificate(context, param);
    }
    CheckOpenSslChain(context, param);
    param.result = Decide(param);
    return param.result != SSLVerifyResult::Rejected;
}

}  // namespace

int SSLVerifyCallback(int /*preverified*/, X509_STORE_CTX* context) {
    const OpenSslFunctions& ssl = OpenSsl();
    const auto* connection =
        static_cast<const SSL*>(ssl.X509_STORE_CTX_get_ex_data(context, ssl.SSL_get_ex_data_X509_STORE_CTX_idx()));
    // There is none when the server starts another handshake later, which is refused; the refusal is marked as a
    // failed verification, so that the read or write that ran into it can say so.
    auto* param = static_cast<SSLVerifyParam*>(ssl.SSL_get_ex_data(connection, SSL_GetState().verifyParamIndex));
    if (param == nullptr) {
        ssl.X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return SSL_VerifyCbHelper(*context, *param) ? 1 : 0;
}

}  // namespace morvantile
