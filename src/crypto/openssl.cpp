#include "crypto/openssl.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "base/hostinfo.h"
#include "base/panic.h"
#include "platform/dynamic_library.h"
#include "platform/error.h"

namespace morvantile {
namespace {

using platform::DynamicLibrary;

constexpr const char* kCryptoLibrary = "libcrypto.so.3";
constexpr const char* kSslLibrary = "libssl.so.3";
constexpr unsigned long kOldestVersion = 0x30000000;
constexpr MXUserRank kStateLockRank = 0xF0007085;
constexpr size_t kErrorTextSize = 256;

// Where a pair may lie under the host's directory; the arguments are that directory and the file's name.
constexpr const char* kDirectoryPatterns[] = {"%1$s/lib/%2$s-i386/%2$s", "%1$s/lib/%2$s/%2$s", "%1$s/lib/%2$s",
                                              "%1$s/%2$s"};

struct LibraryPair {
    DynamicLibrary crypto;
    DynamicLibrary ssl;

    // Every function is looked up from libssl, which leads to the libcrypto that it is bound to. That is not `crypto`
    // when the host had loaded another before, and objects of two copies must never meet.
    template <typename Function>
    Function* Resolve(const char* name) const {
        Function* function = ssl.Find<Function>(name);
        if (function == nullptr) {
            Panic("GetProcAddress: Failed to resolve %s: %d\n", name, platform::LastError());
        }
        return function;
    }

    template <typename Function>
    void Resolve(const char* name, Function*& slot) const {
        slot = Resolve<Function>(name);
    }
};

constinit OpenSslFunctions functions = {};
constinit std::atomic<bool> loaded = false;

std::optional<LibraryPair> SSLOpenLibrariesByPath(const std::string& cryptoPath, const std::string& sslPath) {
    std::optional<DynamicLibrary> crypto = DynamicLibrary::Load(cryptoPath);
    std::optional<DynamicLibrary> ssl = crypto ? DynamicLibrary::Load(sslPath) : std::nullopt;
    if (!ssl) {
        return std::nullopt;
    }
    LibraryPair pair = {std::move(*crypto), std::move(*ssl)};
    if (pair.Resolve<decltype(OpenSSL_version_num)>("OpenSSL_version_num")() < kOldestVersion) {
        return std::nullopt;
    }
    return pair;
}

// The pair that lies beside `modulePath`.
std::optional<LibraryPair> SSLOpenLibrariesDerived(const std::string& modulePath) {
    const size_t separator = modulePath.rfind('/');
    if (separator == std::string::npos) {
        Log("%s: Valid path not specified (%s).\n", "SSLOpenLibrariesDerived", modulePath);
        return std::nullopt;
    }
    const std::string directory = modulePath.substr(0, separator + 1);
    return SSLOpenLibrariesByPath(directory + kCryptoLibrary, directory + kSslLibrary);
}

std::optional<LibraryPair> SSLOpenLibraries(std::optional<std::string_view> directory) {
    for (const std::optional<std::string>& module :
         {Hostinfo_GetModulePathByAddress(&functions), Hostinfo_GetModulePath()}) {
        if (std::optional<LibraryPair> pair = module ? SSLOpenLibrariesDerived(*module) : std::nullopt) {
            return pair;
        }
    }
    if (directory && !directory->empty()) {
        for (const char* pattern : kDirectoryPatterns) {
            if (std::optional<LibraryPair> pair = SSLOpenLibrariesByPath(
                    Str_Format(pattern, *directory, kCryptoLibrary), Str_Format(pattern, *directory, kSslLibrary))) {
                return pair;
            }
        }
    }
    return SSLOpenLibrariesByPath(kCryptoLibrary, kSslLibrary);
}

}  // namespace

MXUserRecLock& SSLStateLock() {
    static auto& lock = *new MXUserRecLock("sslStateLock", kStateLockRank);
    return lock;
}

void SSLLoadSharedLibraries(std::optional<std::string_view> directory) {
    const std::lock_guard guard(SSLStateLock());
    if (loaded) {
        return;
    }
    std::optional<LibraryPair> found = SSLOpenLibraries(directory);
    if (!found) {
        Panic("%s: Failed to load OpenSSL libraries. libdir is %s\n", "SSLLoadSharedLibraries",
              directory.value_or("(null)"));
    }
    static const auto& libraries = *new LibraryPair(std::move(*found));
#define MORVANTILE_RESOLVE(name) libraries.Resolve(#name, functions.name);
    MORVANTILE_OPENSSL_FUNCTIONS(MORVANTILE_RESOLVE)
#undef MORVANTILE_RESOLVE
    loaded = true;
}

const OpenSslFunctions& OpenSsl() {
    if (!loaded) {
        SSLLoadSharedLibraries(std::nullopt);
    }
    return functions;
}

void SSLPrintErrors(LogLevel level) {
    while (const unsigned long error = OpenSsl().ERR_get_error()) {
        char text[kErrorTextSize];
        OpenSsl().ERR_error_string_n(error, text, sizeof text);
        LogV(level == LogLevel::Warning ? level : LogLevel::Info, "SSL Error: %s\n", {text});
    }
}

int SSLPasswordCallback(char* buffer, int size, int /*writing*/, void* password) {
    const std::string_view text = password != nullptr ? *static_cast<const std::string_view*>(password) : "";
    if (std::ssize(text) > size) {
        return -1;
    }
    std::ranges::copy(text, buffer);
    return static_cast<int>(text.size());
}

}  // namespace morvantile
