// The plug-in libraries that the tests build, and a look at their counters.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace morvantile::test {

inline std::string FixturePath(int variant) {
    return std::string(FIXTURE_PLUGIN_DIR) + "/libfixture_plugin_" + std::to_string(variant) + ".so";
}

// Holds a fixture library loaded on its own, so that its counters outlive the library's unloading.
class FixtureCounters {
public:
    explicit FixtureCounters(int variant) : handle_(dlopen(FixturePath(variant).c_str(), RTLD_NOW | RTLD_LOCAL)) {
        EXPECT_NE(handle_, nullptr) << dlerror();
    }
    FixtureCounters(const FixtureCounters&) = delete;
    FixtureCounters& operator=(const FixtureCounters&) = delete;
    ~FixtureCounters() { dlclose(handle_); }

    template <typename T>
    T& Get(const char* name) const {
        return *static_cast<T*>(dlsym(handle_, name));
    }
    int& Int(const char* name) const { return Get<int>(name); }

private:
    void* handle_;
};

}  // namespace morvantile::test
