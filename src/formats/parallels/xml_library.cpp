/*
 * Finds the libxml2 functions at run time and keeps their addresses in one table for the process.
 * A caller that sees `loaded` set takes the table without a lock; the others queue on the lock,
 * and the first of them loads the library and fills the table. A failed attempt leaves `loaded`
 * unset.
 */
#include "formats/parallels/xml_library.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "base/lock.h"
#include "platform/dynamic_library.h"

namespace morvantile {
namespace {

using platform::DynamicLibrary;

constexpr const char* kXmlLibrary = "libxml2.so.2";
constexpr MXUserRank kInitLockRank = 0xF0005070;

constinit XmlFunctions functions = {};
constinit std::atomic<bool> loaded = false;

MXUserExclLock& InitLock() {
    static auto& lock = *new MXUserExclLock("parInitLock", kInitLockRank);
    return lock;
}

template <typename Function>
bool Resolve(const DynamicLibrary& library, const char* name, Function*& slot) {
    slot = library.Find<Function>(name);
    return slot != nullptr;
}

bool ResolveAll(const DynamicLibrary& library, XmlFunctions* found) {
    return Resolve(library, "xmlReadMemory", found->readMemory) &&
           Resolve(library, "xmlXPathNewContext", found->newContext) && Resolve(library, "xmlXPathEval", found->eval) &&
           Resolve(library, "xmlXPathFreeContext", found->freeContext) &&
           Resolve(library, "xmlXPathFreeObject", found->freeObject) &&
           Resolve(library, "xmlFreeDoc", found->freeDoc) && Resolve(library, "xmlStrEqual", found->strEqual);
}

}  // namespace

const XmlFunctions* ParallelsLoadXmlLibrary() {
    if (loaded.load(std::memory_order_acquire)) {
        return &functions;
    }
    const std::lock_guard guard(InitLock());
    if (!loaded.load(std::memory_order_relaxed)) {
        std::optional<DynamicLibrary> library = DynamicLibrary::Load(kXmlLibrary);
        // Filled apart from `functions`, so a library that lacks one function leaves the shared
        // table untouched.
        XmlFunctions found;
        if (!library || !ResolveAll(*library, &found)) {
            return nullptr;
        }
        // Kept for the life of the process, as the functions point into it.
        static auto& kept = *new DynamicLibrary(std::move(*library));
        (void)kept;
        functions = found;
        // Set last: this release pairs with the acquire above, so a thread that sees true also
        // sees the filled table.
        loaded.store(true, std::memory_order_release);
    }
    return &functions;
}

}  // namespace morvantile
