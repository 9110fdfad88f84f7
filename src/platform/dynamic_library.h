// Shared libraries loaded at run time.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace morvantile::platform {

// A loaded library. It is unloaded with the object, and nothing found in it may be used afterwards.
class DynamicLibrary {
public:
    // Loads a full path, or a bare file name by the system's own search. Any other path would depend on the working
    // directory and is refused. All of the library's references are bound at once, and its symbols stay private to it.
    // A failure sets the last error, and `reason`, when given, to the loader's explanation.
    static std::optional<DynamicLibrary> Load(const std::string& path, std::string* reason = nullptr);

    // The function or object of that name in the library or in one it depends on, as in `Find<decltype(inflate)>`.
    // Null, with the last error set, when there is none.
    template <typename Symbol>
    Symbol* Find(const char* name) const {
        return reinterpret_cast<Symbol*>(FindAddress(name));
    }

private:
    struct Unloader {
        void operator()(void* handle) const;
    };

    explicit DynamicLibrary(void* handle) : handle_(handle) {}
    void* FindAddress(const char* name) const;

    std::unique_ptr<void, Unloader> handle_;
};

}  // namespace morvantile::platform
