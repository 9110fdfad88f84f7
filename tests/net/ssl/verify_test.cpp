// How a client judges a TLS server's certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

#include "base/strings.h"
#include "crypto/tls_context.h"
#include "net/ssl/certificate.h"
#include "net/ssl/ssl_sock.h"
#include "support/certificate.h"
#include "support/loopback_client.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Judges server certificates mostly through real handshakes. Handshake starts a LoopbackServer
// that shows a given certificate, lets an SSLSock verify it and returns the SSLVerifyParam, whose
// result, flags, problem bits and text the tests then compare. SignedByAuthority makes
// certificates under the trusted root, so that only the property under test can spoil them. The
// last two tests need no connection and call SSLVerifyParamAddProblems and SSLMatchHostname
// directly. This constant is the line that opens a problem text.
constexpr std::string_view kHeader = "The remote host certificate has these problems:";

class VerifyTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Before the first handshake, which loads the system's store.
        TrustedAuthority();
        SSL_Init();
    }

    // Takes the request by value, so that setting the issuer leaves the caller's table entry as it
    // was.
    static Certificate SignedByAuthority(CertificateRequest request) {
        request.issuer = &TrustedAuthority();
        return Certificate(request);
    }

    // The record after a handshake with a server that shows `certificate`.
    static SSLVerifyParam Handshake(const Certificate& certificate, SSLVerifyParam param, bool* accepted) {
        // When the client refuses the certificate, StartTls can fail; the lambda then returns and
        // the peer hangs up.
        const LoopbackServer server([&](Peer& peer) {
            if (peer.StartTls(certificate)) {
                peer.AwaitClose();
            }
        });
        // Declared after the server and so destroyed before it, which closes the connection and
        // releases the peer from AwaitClose.
        SSLSock socket(ConnectToLoopback(server.port()));
        *accepted = socket.ConnectAndVerify(param);
        // ConnectAndVerify fills in this copy whether it accepts or not, so a refusal can be read
        // from it as well.
        return param;
    }
};

// What `openssl x509 -fingerprint -sha1` says of the certificate.
std::string FingerprintByTool(const Certificate& certificate) {
    // A separate program computes the fingerprint, so an error in the thumbprint code under test
    // cannot hide by appearing on both sides.
    const TempDir directory;
    WriteFile(directory / "c.pem", certificate.Pem());
    // The division binds tighter than the plus, so the path is put together first and then
    // appended to the command.
    const std::string command = "openssl x509 -noout -fingerprint -sha1 -in " + directory / "c.pem";
    FILE* tool = popen(command.c_str(), "r");
    char line[256] = {};
    EXPECT_NE(fgets(line, sizeof line, tool), nullptr);
    pclose(tool);
    const std::string text = line;
    // Keeps what stands between the equals sign and the end of the line. With '=' at index 16 and
    // the newline at 76, it takes 76 - 16 - 1 = 59 characters from index 17.
    return text.substr(text.find('=') + 1, text.find('\n') - text.find('=') - 1);
}

TEST_F(VerifyTest, SelfSignedServerIsAcceptedByItsThumbprintAlone) {
    const Certificate certificate;
    const std::string thumbprint = FingerprintByTool(certificate);
    // A SHA-1 digest has 20 bytes: 40 hex digits and 19 colons make 59.
    ASSERT_EQ(thumbprint.size(), 59U);
    // The expected thumbprint is compared without regard to case, while the one reported back
    // keeps the tool's spelling in both rounds.
    for (const std::string& expected : {thumbprint, StrUtil_ToLower(thumbprint)}) {
        bool accepted = false;
        const SSLVerifyParam param = Handshake(certificate, {"127.0.0.1", expected}, &accepted);
        EXPECT_TRUE(accepted);
        EXPECT_EQ(param.result, SSLVerifyResult::AcceptedByThumbprint);
        EXPECT_EQ(param.peerThumbprint, thumbprint);
        EXPECT_TRUE(param.selfSigned);
        // Acceptance by thumbprint does not make the certificate trusted, yet it leaves neither
        // text nor problem bits behind.
        EXPECT_FALSE(param.trusted);
        EXPECT_EQ(param.problemText, "");
        EXPECT_TRUE(param.problems.empty());
    }
}

TEST_F(VerifyTest, SelfSignedServerWithoutThumbprintIsRefusedWithItsProblems) {
    const Certificate certificate;
    // Starts as true, so the false expected below must come from the handshake.
    bool accepted = true;
    const SSLVerifyParam param = Handshake(certificate, {}, &accepted);
    EXPECT_FALSE(accepted);
    EXPECT_EQ(param.result, SSLVerifyResult::Rejected);
    EXPECT_EQ(param.peerThumbprint, certificate.Thumbprint());
    // The system store's words come before OpenSSL's.
    EXPECT_EQ(param.problemText, std::string(kHeader) +
                                     "\n\n* A certificate in the host's chain is based on an untrusted root." +
                                     "\n\n* The certificate is based on an untrusted root.\n\n* " +
                                     X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT));
    // A single missing root sets three bits, one for each item of the text above.
    EXPECT_EQ(param.problems, SSLProblem::SelfSigned | SSLProblem::ChainUntrustedRoot | SSLProblem::UntrustedRoot);
}

// One handshake with a certificate of the trusted authority. `problems` names bits that must be
// among those found, not the full set; left empty, it asks only for the result and the opening
// line of the text.
struct VerifyCase {
    std::string label;
    CertificateRequest request;
    std::string host;
    SSLVerifyOption option = SSLVerifyOption::CheckAll;
    SSLVerifyResult result;
    SSLProblems problems = {};  // among those found, when refused
};

TEST_F(VerifyTest, CertificatesOfTheTrustedAuthorityAreJudgedByNameTimeVersionAndUsage) {
    using enum SSLVerifyResult;
    // A wildcard stands for exactly one label: "*.a.test" fits "h.a.test", but neither "a.test"
    // nor "x.h.a.test". Addresses are matched by IP entries and never by wildcards, also in the
    // short form "127.1". An IPv6 entry fits the host written in full, while "::1" is refused.
    const VerifyCase cases[] = {
        {"wildcard one label down", {.commonName = "*.a.test"}, "h.a.test", {}, Trusted},
        {"wildcard, other case", {.commonName = "*.A.test"}, "H.a.TEST", {}, Trusted},
        {"wildcard for its own domain",
         {.commonName = "*.a.test"},
         "a.test",
         {},
         Rejected,
         SSLProblem::HostNameMismatch},
        {"wildcard two labels down",
         {.commonName = "*.a.test"},
         "x.h.a.test",
         {},
         Rejected,
         SSLProblem::HostNameMismatch},
        {"expired", {.commonName = "h.a.test", .expired = true}, "h.a.test", {}, Rejected, SSLProblem::NotTimeValid},
        {"alternative name",
         {.commonName = "other", .alternativeNames = "DNS:x.test,DNS:*.b.test"},
         "y.b.test",
         {},
         Trusted},
        {"IPv4 address", {.commonName = "other", .alternativeNames = "IP:127.0.0.1"}, "127.0.0.1", {}, Trusted},
        {"wildcard name for an address",
         {.commonName = "*.0.0.1", .alternativeNames = "DNS:*.0.0.1"},
         "127.0.0.1",
         {},
         Rejected,
         SSLProblem::HostNameMismatch},
        {"wildcard name for an address in short form",
         {.commonName = "*.1", .alternativeNames = "DNS:*.1"},
         "127.1",
         {},
         Rejected,
         SSLProblem::HostNameMismatch},
        {"IPv6 address in full", {.commonName = "other", .alternativeNames = "IP:::1"}, "0:0:0:0:0:0:0:1", {}, Trusted},
        {"IPv6 address shortened",
         {.commonName = "other", .alternativeNames = "IP:::1"},
         "::1",
         {},
         Rejected,
         SSLProblem::HostNameMismatch},
        {"no host name", {.commonName = "h.a.test"}, "", {}, Rejected},
        {"underscore", {.commonName = "h_1.a.test"}, "h_1.a.test", {}, Rejected, SSLProblem::HostNameMismatch},
        {"version 1", {.commonName = "h.a.test", .version1 = true}, "h.a.test", {}, Rejected, SSLProblem::BadVersion},
        {"client usage",
         {.commonName = "h.a.test", .extendedUsage = "clientAuth"},
         "h.a.test",
         {},
         Rejected,
         SSLProblem::NotForServers},
        {"client usage, unchecked",
         {.commonName = "h.a.test", .extendedUsage = "clientAuth"},
         "h.a.test",
         SSLVerifyOption::SkipUsageCheck,
         Trusted},
        {"server usage", {.commonName = "h.a.test", .extendedUsage = "serverAuth,clientAuth"}, "h.a.test", {}, Trusted},
        {"any server",
         {.commonName = "h.a.test", .expired = true},
         "h.a.test",
         SSLVerifyOption::AcceptAnyServer,
         AcceptedByOption,
         SSLProblem::NotTimeValid},
    };
    for (const VerifyCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Certificate certificate = SignedByAuthority(c.request);
        bool accepted = false;
        const SSLVerifyParam param = Handshake(certificate, {c.host, "", c.option}, &accepted);
        // AcceptedByOption counts as accepted too, so only Rejected may come back as false.
        EXPECT_EQ(accepted, c.result != Rejected);
        EXPECT_EQ(param.result, c.result);
        // Holds for the refused cases as well, since the authority signed every one of these
        // certificates.
        EXPECT_FALSE(param.selfSigned);
        if (c.result == Trusted) {
            EXPECT_TRUE(param.trusted);
            EXPECT_EQ(param.problemText, "");
        } else {
            EXPECT_THAT(param.problemText, StartsWith(kHeader));
            // Reached also by the "any server" case: the connection is accepted, but the expired
            // certificate's problem stays on record.
            EXPECT_TRUE(param.problems.HasAll(c.problems)) << param.problemText;
        }
    }
}

TEST_F(VerifyTest, ThumbprintOverridesEveryOtherProblem) {
    // Three things are wrong at once: the certificate is expired, it is of version 1, and the host
    // asked for below is not its name.
    const Certificate certificate = SignedByAuthority({.commonName = "h.a.test", .expired = true, .version1 = true});
    bool accepted = false;
    const SSLVerifyParam param = Handshake(certificate, {"elsewhere.test", certificate.Thumbprint()}, &accepted);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(param.result, SSLVerifyResult::AcceptedByThumbprint);
    EXPECT_FALSE(param.trusted);
    EXPECT_EQ(param.problemText, "");

    // A wrong thumbprint takes nothing from a good certificate.
    const Certificate good = SignedByAuthority({.commonName = "h.a.test"});
    // The thumbprint given is that of the spoiled certificate above. It does not fit, so the
    // judgement falls back on name and chain, and those are in order.
    EXPECT_EQ(Handshake(good, {"h.a.test", certificate.Thumbprint()}, &accepted).result, SSLVerifyResult::Trusted);
    EXPECT_TRUE(accepted);
}

TEST_F(VerifyTest, LongProblemTextIsCutButKeepsEveryBit) {
    SSLVerifyParam param;
    SSLVerifyParamAddProblems(param, SSLProblem::ChainPolicyConstraints | SSLProblem::ChainBasicConstraints |
                                         SSLProblem::ChainUnsupportedNameConstraint | SSLProblem::KeyTooShort);
    // The text is filled exactly to its limit, so the cut may fall in the middle of a sentence.
    EXPECT_EQ(param.problemText.size(), kSSLMaxProblemTextLength);
    EXPECT_THAT(param.problemText, StartsWith(std::string(kHeader) + "\n\n* The certificate or one"));
    EXPECT_THAT(param.problemText, Not(HasSubstr("too short")));
    // The words for KeyTooShort fell beyond the cut, but its bit is there. Code that has to know
    // every problem must therefore read the bits and not the text.
    EXPECT_EQ(param.problems, SSLProblem::ChainPolicyConstraints | SSLProblem::ChainBasicConstraints |
                                  SSLProblem::ChainUnsupportedNameConstraint | SSLProblem::KeyTooShort);

    SSLVerifyParam other;
    // Bits{1} gives the shifted value the full width of the mask; a plain int could not be shifted
    // by 50. A bit without words of its own is recorded as Other and not under its own position.
    SSLVerifyParamAddProblems(other, SSLProblems::FromBits(SSLProblems::Bits{1} << 50));
    EXPECT_EQ(other.problemText, std::string(kHeader) + "\n\n* Other certificate trust error.");
    EXPECT_EQ(other.problems, SSLProblem::Other);
}

TEST(HostNameMatchTest, PatternsCoverExactlyTheirNames) {
    struct Case {
        std::string_view pattern;
        std::string_view host;
        bool matches;
    };
    // The asterisk must be the whole first label and needs a non-empty label to stand for, so "*",
    // "*a.test" and "*." match nothing here. An underscore or a space in the host spoils even an
    // exact match, and so does a trailing dot on one side only. "127.1" and "0x7f.0.0.1" count as
    // addresses and get no wildcard, whereas "h.0.0.1" is an ordinary name and does.
    const Case cases[] = {
        {"h.a.test", "h.a.test", true},
        {"H.A.Test", "h.a.test", true},
        {"h.a.test", "h.a.test.", false},
        {"*.a.test", "h.a.test", true},
        {"*.a.test", "a.test", false},
        {"*.a.test", "x.h.a.test", false},
        {"*.", "localhost", false},
        {"*.", "h.", false},
        {"*", "h", false},
        {"*a.test", "ba.test", false},
        {"*.a.test", "h_1.a.test", false},
        {"h_1.a.test", "h_1.a.test", false},
        {"h a.test", "h a.test", false},
        {"", "", false},
        {"::1", "::1", true},
        // A wildcard stands for a label of a name, never for part of an address.
        {"*.0.0.1", "127.0.0.1", false},
        {"*.2.3.4", "::ffff:1.2.3.4", false},
        {"*.0.0.1", "h.0.0.1", true},
        {"*.0.0.1", "0x7f.0.0.1", false},
        {"*.1", "127.1", false},
        {"127.0.0.1", "127.0.0.1", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SSLMatchHostname(c.pattern, c.host), c.matches) << c.pattern << " for " << c.host;
    }
}

}  // namespace
}  // namespace morvantile::test
