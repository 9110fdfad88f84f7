#include "base/core_dump.h"

#include <algorithm>
#include <atomic>

#include "base/config.h"
#include "base/err.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/status.h"
#include "base/thread_identity.h"
#include "base/unicode.h"
#include "platform/core_file.h"
#include "platform/crash.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace morvantile {
namespace {

constexpr size_t kMaxFrames = 32;
constexpr int kOldDumpsKept = 4;
constexpr uint32_t kOwnerOnly = 0600;
constexpr int64_t kDefaultReserveKiB = 6144;
constexpr int64_t kMaxReserveKiB = 20480;
constexpr size_t kKiB = 1024;

constinit CoreDumpHooks fileHooks{};

// Address space held back for the dump, so that a panic over exhausted memory can still make one.
constinit std::atomic<const void*> reserve = nullptr;
constinit size_t reserveSize = 0;

void SetUp() {
    static constinit std::atomic_flag done;
    if (done.test_and_set()) {
        return;
    }
    const int64_t kilobytes =
        std::clamp<int64_t>(Config_GetInt64(kDefaultReserveKiB, "panic.addrSpaceReservedKB"), 0, kMaxReserveKiB);
    const bool commit = Config_GetBool(false, "panic.commitAddrSpaceReserved");
    reserveSize = static_cast<size_t>(kilobytes) * kKiB;
    const void* address = reserveSize != 0 ? platform::ReserveAddressSpace(reserveSize, commit) : nullptr;
    reserve = address;
    if (address != nullptr && kilobytes != kDefaultReserveKiB) {
        Log("Reserved virtual address space for CoreDump(addr:%p, size:%IuKB)\n", address, kilobytes);
    }
}

void ReleaseReserve() {
    platform::UnmapPages(reserve.exchange(nullptr), reserveSize);
}

std::string_view BaseName(std::string_view path) {
    return path.substr(path.rfind('/') + 1);
}

std::string DescribePlace(uintptr_t address) {
    for (const platform::Module& module : platform::LoadedModules()) {
        for (size_t i = 0; i < module.segments.size(); ++i) {
            if (const uintptr_t offset = address - module.segments[i].start; offset < module.segments[i].size) {
                return Str_Format("[%s base %#010I64x %#06x:%#010x]", BaseName(module.path), module.base, i + 1,
                                  offset);
            }
        }
    }
    return "[no module data]";
}

// The dump's path without its extension.
std::optional<std::string> DumpStem() {
    const std::optional<std::string> directory = fileHooks.directory != nullptr ? fileHooks.directory() : std::nullopt;
    if (!directory) {
        return std::nullopt;
    }
    const std::string program = platform::ExecutablePath().value_or("unknown");
    const std::string_view name = BaseName(program);
    return Str_Format("%s/%s", *directory, Unicode_FoldCase(name.substr(0, name.rfind('.'))));
}

bool CreateDumpFile(const std::string& path, platform::File* file) {
    constexpr platform::OpenOptions kOptions{.write = true, .create = true, .mustBeNew = true, .mode = kOwnerOnly};
    SystemError error = platform::File::Open(path, kOptions, file);
    if (error == SystemError::FileExists) {
        Log("CoreDump: Minidump file %s exists. Rotating ...\n", path);
        fileHooks.rotate(path, kOldDumpsKept);
        error = platform::File::Open(path, kOptions, file);
        if (Failed(error)) {
            Log("CoreDump: Cannot rotate/open minidump file %s: %s.\n", path, Err_Errno2String(error));
        }
    } else if (Failed(error)) {
        Log("CoreDump: Cannot open minidump file %s: %s.\n", path, Err_Errno2String(error));
    }
    return !Failed(error);
}

std::string DescribeContents() {
    std::string text = Str_Format("CoreDump: Including thread %d\n", platform::CurrentThreadId());
    for (const platform::Module& module : platform::LoadedModules()) {
        if (!module.segments.empty()) {
            const uintptr_t end = module.segments.back().start + module.segments.back().size;
            text += Str_Format("CoreDump: including module base 0x%010I64x size 0x%010x\n", module.base,
                               end - module.segments.front().start);
            text += Str_Format("  image file %s\n", module.path);
        }
    }
    return text;
}

SystemError WriteAndClose(platform::File* file, std::string text) {
    for (IOVecEntry rest{reinterpret_cast<uint8_t*>(text.data()), text.size()}; rest.length != 0;) {
        size_t written = 0;
        RETURN_IF_ERROR(file->Transfer(platform::Direction::Write, {&rest, 1}, std::nullopt, &written));
        if (written == 0) {
            return SystemError::WriteFault;
        }
        rest = {rest.base + written, rest.length - written};
    }
    return file->Close();
}

// The text beside the core: the reason, the stack and the modules, for a reader without a debugger.
bool WriteReport(const std::string& path, std::string_view reason) {
    platform::File file;
    if (!CreateDumpFile(path, &file)) {
        return false;
    }
    const std::string contents = DescribeContents();
    Log("%s", contents);
    std::string text = Str_Format("%s\nProcess %d, thread %s\n\nBacktrace:\n", reason, platform::CurrentProcessId(),
                                  VThreadBase_CurName());
    CoreDump_Backtrace([&text](std::string_view line) { text += line; });
    const SystemError error = WriteAndClose(&file, text + "\n" + contents);
    if (Failed(error)) {
        Log("Minidump failed: %s\n", Err_Errno2String(error));
    }
    return !Failed(error);
}

bool WriteCore(const std::string& path) {
    platform::File file;
    if (!CreateDumpFile(path, &file)) {
        return false;
    }
    Log("CoreDump: Writing minidump to %s\n", path);
    SystemError error = platform::WriteCoreOfProcess(file);
    if (const SystemError closed = file.Close(); !Failed(error)) {
        error = closed;
    }
    if (Failed(error)) {
        Log("Minidump failed: %s\n", Err_Errno2String(error));
    }
    return !Failed(error);
}

}  // namespace

void CoreDump_SetHooks(CoreDumpHooks hooks) {
    fileHooks = hooks;
    SetUp();
}

void CoreDump_Backtrace(FunctionRef<void(std::string_view line)> onLine) {
    SetUp();
    platform::StackFrame room[kMaxFrames];
    int number = 0;
    for (const platform::StackFrame& frame : platform::CaptureStack(room)) {
        onLine(Str_Format("backtrace[%02d] frame %#010I64x IP %#010I64x %s\n", number++, frame.frame, frame.instruction,
                          CoreDump_SymbolName(frame.instruction)));
    }
}

std::string CoreDump_SymbolName(uintptr_t address) {
    const std::optional<platform::Symbol> symbol = platform::FindSymbol(address);
    const std::string name = symbol ? Str_Format("%s + %#06I64x", symbol->name, address - symbol->address) : "???";
    return Str_Format("%s %s", name, DescribePlace(address));
}

bool CoreDump_CoreDump(std::string_view reason) {
    SetUp();
    const std::optional<std::string> stem = DumpStem();
    if (!stem) {
        Log("CoreDump: unable to determine app data path\n");
        return false;
    }
    ReleaseReserve();
    const bool reported = WriteReport(*stem + ".txt", reason);
    return WriteCore(*stem + ".dmp") && reported;
}

}  // namespace morvantile
