// Finding OpenSSL, and what start-up makes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/tls_context.h"

#include <filesystem>

#include "crypto/helpers.h"
#include "platform/dynamic_library.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

// Start-up happens once in a process, so these run in a new one.
class OpenSslSearchDeathTest : public testing::Test {
protected:
    // This style starts the test program again for the death test, so the child has not run
    // SSL_Init for another test.
    OpenSslSearchDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    [[noreturn]] static void StartWith(const char* library, const std::string& subdirectory) {
        {
            // The inner scope removes the directory before _exit, which runs no destructors.
            const TempDir directory;
            std::filesystem::create_directories(directory / subdirectory);
            for (const char* name : {"/libcrypto.so.3", "/libssl.so.3"}) {
                std::filesystem::create_symlink(library, directory / (subdirectory + name));
            }
            SSL_Init(directory.path());
        }
        _exit(SSL_GetState().defaultContext ? 0 : 2);
    }
};

TEST_F(OpenSslSearchDeathTest, PassesOverAnOldPairForTheSystems) {
    EXPECT_EXIT(StartWith(OLD_OPENSSL, "."), testing::ExitedWithCode(0), "");
}

TEST_F(OpenSslSearchDeathTest, PrefersTheHostsPairAndStopsAtAMissingFunction) {
    // Exit code 255 is neither of the two that StartWith gives, so the process has to end inside
    // SSL_Init.
    EXPECT_EXIT(StartWith(HOLLOW_OPENSSL, "lib"), testing::ExitedWithCode(255), "Failed to resolve [A-Za-z0-9_]+: 127");
}

TEST(DynamicLibrary, IsNeverLoadedFromTheWorkingDirectory) {
    const std::filesystem::path library = OLD_OPENSSL;
    // Loading by the path as given works, so the refusal of the relative form is due to the path
    // and not to the file.
    EXPECT_TRUE(platform::DynamicLibrary::Load(library));
    EXPECT_FALSE(platform::DynamicLibrary::Load("./" + std::filesystem::relative(library).string()));
    EXPECT_FALSE(platform::DynamicLibrary::Load(""));
}

TEST(TlsContext, StopsAtTls12AndIsMadeOnce) {
    SSL_Init();
    SSL_CTX* context = SSL_GetState().defaultContext.get();
    SSL_Init("/nowhere");
    EXPECT_EQ(SSL_GetState().defaultContext.get(), context);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(context), TLS1_2_VERSION);
    EXPECT_NE(SSL_CTX_get_options(context) & SSL_OP_NO_TICKET, 0U);
}

TEST(TlsContext, FallsBackOnBuiltInDhParametersAndTriesEachFileOnce) {
    LogCapture log;
    // The size asked for is rounded up to the next one there is, such as 1025 to 2048, and 8192
    // gets the largest, 4096.
    for (const auto& [asked, given] : {std::pair(512, 1024), {1025, 2048}, {3072, 4096}, {8192, 4096}}) {
        EXPECT_EQ(DH_bits(SSLTmpDHCallback(nullptr, 0, asked)), given);
    }
    EXPECT_THAT(log.Take(), testing::HasSubstr("/dh2048.pem\"."));
    // The 2048-bit file was already tried for 1025, so asking again must not log a second failure.
    EXPECT_EQ(DH_bits(SSLTmpDHCallback(nullptr, 0, 2048)), 2048);
    EXPECT_EQ(log.Take(), "");
}

}  // namespace
}  // namespace morvantile::test
