// The exports for start-up, shut-down and releasing memory, and the bridge from the log to the host.
#include "morvantile/base.h"

#include <cstdarg>
#include <cstdlib>

#include "api/guard.h"
#include "api/zevk_start.h"
#include "base/log_output.h"
#include "base/product_state.h"
#include "base/unicode.h"
#include "disklib/handle/library.h"
#include "extent/settings.h"
#include "file/temp_directory.h"

namespace morvantile {
namespace {

// Not locked: the host starts and stops the library from one thread, before and after all other use.
struct LibraryState {
    uint32_t initCount = 0;
    MorvantileLogFunc log = nullptr;
    MorvantileLogFunc warning = nullptr;
    LogOutput* bridge = nullptr;  // owned by the log
};

constinit LibraryState library;

// Variadic, since nothing else can make the `va_list` that the host is given.
void MorvantileLogToHost(LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    (level == LogLevel::Warning ? library.warning : library.log)(format, args);
    va_end(args);
}

void MorvantileLogCallback(LogLevel level, const char* line) {
    MorvantileLogToHost(level, "%s", line);
}

void OpenBridge(MorvantileLogFunc log, MorvantileLogFunc warning) {
    library.log = log;
    library.warning = warning;
    Log_SetProductInfo({std::string(ProductState_GetName()), std::string(ProductState_GetVersion()),
                        std::string(ProductState_GetBuildNumberString()), std::string(ProductState_GetBuildType())});
    library.bridge = Log_InitWithCustomOutput(MorvantileLogCallback, LogLevel::Info).get();
}

void CloseBridge() {
    if (library.bridge != nullptr) {
        Log_ReplaceOutput(*library.bridge, nullptr);
        library.bridge = nullptr;
    }
}

}  // namespace
}  // namespace morvantile

using namespace morvantile;

bool Morvantile_Init(MorvantileLogFunc log, MorvantileLogFunc warning, bool initZevk, const char* sslDirectory,
                     MorvantileZevkTunables tunables, uint32_t zevkLogLevel) {
    return RunExport([&] {
        if (log == nullptr || warning == nullptr) {
            return false;
        }
        if (library.initCount++ != 0) {
            return true;
        }
        OpenBridge(log, warning);
        CoreDump_SetHooks(kFileCoreDumpHooks);
        Unicode_Init();
        if (!DiskLib_Init()) {
            --library.initCount;
            CloseBridge();
            return false;
        }
        (void)DiskLib_SetDataCacheMaxSize(0, 0);
        if (!initZevk) {
            Log("Skipping ZEVK initialization during Morvantile_Init!\n");
        }
        if (!MorvantileStartZevk(initZevk, sslDirectory, tunables, zevkLogLevel)) {
            DiskLib_Exit();
            --library.initCount;
            CloseBridge();
            return false;
        }
        return true;
    });
}

void Morvantile_Exit() {
    RunExport([] {
        if (library.initCount == 0) {
            Warning("Call Morvantile_Init before Morvantile_Exit!\n");
        } else if (--library.initCount == 0) {
            DiskLib_Exit();
            CloseBridge();
        }
    });
}

void Morvantile_Free(void* memory) {
    std::free(memory);
}

void Morvantile_FreeString(char* text) {
    std::free(text);
}
