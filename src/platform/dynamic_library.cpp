#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include "platform/error.h"

namespace morvantile::platform {

std::optional<DynamicLibrary> DynamicLibrary::Load(const std::string& path, std::string* reason) {
    // The loader takes an empty name for the program itself.
    const bool isBareName = !path.empty() && path.find('/') == std::string::npos;
    const bool allowed = isBareName || path.starts_with('/');
    if (void* handle = allowed ? dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr) {
        return DynamicLibrary(handle);
    }
    const char* explanation = allowed ? dlerror() : "neither a full path nor a bare file name";
    if (reason != nullptr) {
        *reason = explanation != nullptr ? explanation : "";
    }
    SetLastError(SystemError::ModuleNotFound);
    return std::nullopt;
}

void* DynamicLibrary::FindAddress(const char* name) const {
    void* address = dlsym(handle_.get(), name);
    if (address == nullptr) {
        SetLastError(SystemError::ProcedureNotFound);
    }
    return address;
}

void DynamicLibrary::Unloader::operator()(void* handle) const {
    dlclose(handle);
}

}  // namespace morvantile::platform
