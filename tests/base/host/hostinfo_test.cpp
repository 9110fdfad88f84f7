#include "base/hostinfo.h"

#include <gmock/gmock.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/uuid.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "support/log_capture.h"
#include "support/own_mounts.h"
#include "support/short_sleeps.h"
#include "support/temp_dir.h"

namespace morvantile {
namespace {

using namespace std::chrono_literals;

int ExitStatusOf(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool IsZombie(pid_t process) {
    std::string line;
    std::getline(std::ifstream("/proc/" + std::to_string(process) + "/stat"), line);
    return line[line.rfind(')') + 2] == 'Z';
}

TEST(Hostinfo, AProcessExistsUntilItsLastThreadEnds) {
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_NAME, "a) Z 1 (b");
        std::thread([] { sleep(60); }).detach();
        syscall(SYS_exit, 0);
    }
    while (!IsZombie(child)) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(Hostinfo_QueryProcessExistence(child), ProcessExistence::Exists);
    EXPECT_GE(platform::ProcessStartTime(child), platform::ProcessStartTime(getpid()));
    EXPECT_GT(platform::ProcessStartTime(getpid()), 0U);

    kill(child, SIGKILL);
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    EXPECT_EQ(Hostinfo_QueryProcessExistence(child), ProcessExistence::Gone);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(Hostinfo_QueryProcessExistence(child), ProcessExistence::Gone);
    EXPECT_EQ(platform::ProcessStartTime(child), std::nullopt);
}

TEST(Hostinfo, NoProcessIsDeclaredGoneOnAGuess) {
    EXPECT_EQ(Hostinfo_QueryProcessExistence(1), ProcessExistence::Exists);
    EXPECT_EQ(Hostinfo_QueryProcessExistence(0), ProcessExistence::Unknown);
    EXPECT_EQ(Hostinfo_QueryProcessExistence(-99999), ProcessExistence::Unknown);
}

TEST(Hostinfo, NamesTheFileThatHoldsAnAddress) {
    const std::string program = std::filesystem::canonical("/proc/self/exe");
    EXPECT_EQ(Hostinfo_GetModulePath(), program);
    EXPECT_EQ(Hostinfo_GetModulePath(ModulePrivilege{2}), std::nullopt);
    EXPECT_EQ(Hostinfo_GetModulePathByAddress(reinterpret_cast<void*>(&IsZombie)), program);
    EXPECT_THAT(Hostinfo_GetModulePathByAddress(stdout).value(), testing::MatchesRegex("/.*/libc\\.so.*"));
    EXPECT_EQ(Hostinfo_GetModulePathByAddress(&program), std::nullopt);
}

TEST(Hostinfo, TheClocksShowTheWholeOfAShortenedSleep) {
    const test::ShortSleeps shortSleeps(1'000'000);
    const uint64_t timer = Hostinfo_SystemTimerNS();
    const uint64_t upTime = Hostinfo_SystemUpTime();
    platform::Sleep(1h);
    EXPECT_EQ(std::chrono::nanoseconds(Hostinfo_SystemTimerNS() - timer) / 1h, 1);
    EXPECT_EQ(std::chrono::microseconds(Hostinfo_SystemUpTime() - upTime) / 1h, 1);
}

TEST(Hostinfo, TheMachineIdHashesTheHostName) {
    constexpr int kNotPermitted = 77;
    const int status = ExitStatusOf([] {
        if (unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0 || sethostname("a", 1) != 0) {
            return kNotPermitted;
        }
        return Hostinfo_MachineID().hostNameHash == 177670 ? 0 : 1;
    });
    if (status == kNotPermitted) {
        GTEST_SKIP() << "this process may not make namespaces";
    }
    EXPECT_EQ(status, 0);
}

TEST(Hostinfo, TheHostNameIsTheOneThatTheResolverQualifies) {
    constexpr int kNotPermitted = 77;
    const struct {
        const char* hosts;
        const char* name;
        bool warned;
    } cases[] = {
        {"127.0.0.1 node7.example.test node7\n", "node7.example.test", false},
        // The resolver reads only this file, so a name that it lacks asks no name server.
        {"127.0.0.1 localhost\n", "node7", true},
    };
    const test::TempDir dir;
    const std::string nsswitch = dir / "nsswitch.conf";
    std::ofstream(nsswitch) << "hosts: files\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hosts);
        const std::string hosts = dir / "hosts";
        std::ofstream(hosts) << c.hosts;
        const int status = ExitStatusOf([&] {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWUTS) != 0 || sethostname("node7", 5) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
                mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
                return kNotPermitted;
            }
            const test::LogCapture log;
            const bool named = Hostinfo_HostName() == c.name;
            return named && log.Contains("Hostinfo_HostName gethostbyname failed.\n") == c.warned ? 0 : 1;
        });
        if (status == kNotPermitted) {
            GTEST_SKIP() << "this process may not make namespaces";
        }
        EXPECT_EQ(status, 0);
    }
}

TEST(UUID, TheProcessIdDomainsIsSharedByAllUsersButNotWithAContainer) {
    constexpr int kNotPermitted = 77;
    constexpr uid_t kNobody = 65534;
    const std::optional<std::string> ours = UUID_GetProcessIdDomainUUID();
    ASSERT_EQ(ours.has_value(), platform::InstallationId().has_value());
    const auto differs = [&] { return UUID_GetProcessIdDomainUUID() != ours ? 1 : 0; };
    EXPECT_EQ(ExitStatusOf([&] { return geteuid() == 0 && setuid(kNobody) != 0 ? kNotPermitted : differs(); }), 0);

    const int status = ExitStatusOf(
        [&] { return unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0 ? ExitStatusOf(differs) : kNotPermitted; });
    if (!ours || status == kNotPermitted) {
        GTEST_SKIP() << "the host has no identity, or this process may not make namespaces";
    }
    EXPECT_EQ(status, 1);
}

// The child lays its own firmware file over the system's. Each failed step exits with a number of its own.
TEST(UUID, TheHostsComesFromTheFirmwareAndIsKept) {
    constexpr int kNotPermitted = 77;
    const int status = ExitStatusOf([] {
        const std::filesystem::path file = "/sys/class/dmi/id/product_uuid";
        if (!test::EnterOwnMountNamespace() || mount("none", "/sys/class", "tmpfs", 0, nullptr) != 0 ||
            !std::filesystem::create_directories(file.parent_path())) {
            return kNotPermitted;
        }
        const test::LogCapture log;
        // A firmware without a UUID of its own reports all bytes alike.
        std::ofstream(file) << "ffffffff-ffff-ffff-ffff-ffffffffffff\n";
        if (UUID_GetHostUUID() != UUID_GetProcessIdDomainUUID()) {
            return 1;
        }
        std::ofstream(file) << "00112233-4455-6677-8899-AABBCCDDEEFF\n";
        const std::optional<std::string> found = UUID_GetHostUUID();
        if (found != "33 22 11 00 55 44 77 66-88 99 aa bb cc dd ee ff") {
            return 2;
        }
        std::filesystem::remove(file);
        if (UUID_GetHostUUID() != found) {
            return 3;
        }
        const bool loggedOnce =
            log.Contains("UUID: SMBIOS UUID is reported as '" + *found + "'.\n") &&
            log.text().find("SMBIOS UUID is reported") == log.text().rfind("SMBIOS UUID is reported");
        return loggedOnce ? 0 : 4;
    });
    if (status == kNotPermitted) {
        GTEST_SKIP() << "this process may not make namespaces";
    }
    EXPECT_EQ(status, 0);
}

TEST(UUID, TextIsParsedInItsOwnLayoutOnly) {
    const UUID uuid = {0, 1, 2, 3, 4, 5, 6, 7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};
    EXPECT_EQ(UUID_FormatText(uuid), "00 01 02 03 04 05 06 07-f8 f9 fa fb fc fd fe ff");
    EXPECT_EQ(UUID_ParseText(UUID_FormatText(uuid)), uuid);
    EXPECT_EQ(UUID_ParseText(" 0 1  2 3 4 5 6 7- F8 f9 fa fb fc fd fe ff and more"), uuid);
    for (const char* text : {"", "0 1 2 3 4 5 6 7-8 9 a b c d e", "0 1 2 3 4 5 6 7-8 9 a b c d e 100",
                             "0 1 2 3 4 5 6 7 8 9 a b c d e f"}) {
        EXPECT_EQ(UUID_ParseText(text), std::nullopt) << text;
    }
}

TEST(UUID, RandomOnesDiffer) {
    const std::string first = UUID_CreateRandomText();
    EXPECT_THAT(first, testing::StartsWith("52 "));
    EXPECT_TRUE(UUID_ParseText(first));
    EXPECT_NE(UUID_CreateRandomText(), first);
}

}  // namespace
}  // namespace morvantile
