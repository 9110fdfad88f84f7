#include "base/core_dump.h"

#include "base/err.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/status.h"
#include "base/thread_identity.h"
#include "base/unicode.h"
#include "platform/crash.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace morvantile {
namespace {

constexpr size_t kMaxFrames = 32;
constexpr int kOldDumpsKept = 4;
constexpr uint32_t kOwnerOnly = 0600;

constinit CoreDumpHooks fileHooks{};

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

std::optional<std::string> DumpPath() {
    const std::optional<std::string> directory = fileHooks.directory != nullptr ? fileHooks.directory() : std::nullopt;
    if (!directory) {
        return std::nullopt;
    }
    const std::string program = platform::ExecutablePath().value_or("unknown");
    const std::string_view name = BaseName(program);
    return Str_Format("%s/%s.dmp", *directory, Unicode_FoldCase(name.substr(0, name.rfind('.'))));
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

}  // namespace

void CoreDump_SetHooks(CoreDumpHooks hooks) {
    fileHooks = hooks;
}

void CoreDump_Backtrace(FunctionRef<void(std::string_view line)> onLine) {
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
    const std::optional<std::string> path = DumpPath();
    if (!path) {
        Log("CoreDump: unable to determine app data path\n");
        return false;
    }
    platform::File file;
    if (!CreateDumpFile(*path, &file)) {
        return false;
    }
    Log("CoreDump: Writing minidump to %s\n", *path);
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

}  // namespace morvantile
