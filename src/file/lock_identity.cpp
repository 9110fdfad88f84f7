#include "file/lock_identity.h"

#include <algorithm>
#include <atomic>

#include "base/base64.h"
#include "base/hostinfo.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "file/path.h"
#include "platform/process.h"

namespace morvantile {
namespace {

constexpr uint32_t kChecksumSeed = 5381;
constexpr uint32_t kChecksumFactor = 33;

struct LegacyMachineRecord {
    LittleEndian<uint32_t> hostNameHash;
    LittleEndian<uint64_t> hardwareId;
};
static_assert(sizeof(LegacyMachineRecord) == 12);

std::string LegacyMachineID() {
    const MachineID machine = Hostinfo_MachineID();
    std::string id = Base64_EncodeAlloc(BytesOf(LegacyMachineRecord{machine.hostNameHash, machine.hardwareId}));
    std::ranges::replace(id, '/', '-');
    return id;
}

std::string ComputeMachineID() {
    std::optional<std::string> uuid = UUID_GetProcessIdDomainUUID();
    if (!uuid) {
        return LegacyMachineID();
    }
    std::ranges::replace_if(*uuid, IsAsciiSpace, '-');
    return "uuid=" + *uuid;
}

}  // namespace

const std::string& FileLockGetMachineID() {
    static const auto& id = *new std::string(ComputeMachineID());
    return id;
}

bool FileLockIsOurMachine(std::string_view machineId) {
    return machineId == FileLockGetMachineID() || (!machineId.starts_with("uuid=") && machineId == LegacyMachineID());
}

uint64_t FileLockGetCreationTime() {
    const std::optional<uint64_t> time = platform::ProcessStartTime(platform::CurrentProcessId());
    static constinit std::atomic_flag reported;
    if (!reported.test_and_set()) {
        Log("FILE: %s: Further process validation tools are: %s\n", "FileLockDynaLink",
            time ? "available" : "unavailable");
    }
    return time.value_or(0);
}

std::string FileLockGetExecutionID() {
    std::string id = Str_Format("%d-%I64u", platform::CurrentProcessId(), FileLockGetCreationTime());
    std::string program = File_SplitPath(Hostinfo_GetModulePath().value_or("")).base;
    std::ranges::replace(program, ' ', '_');
    return program.empty() ? id : id + "(" + program + ")";
}

bool FileLockValidExecutionID(std::string_view executionId) {
    const ParsedNumber<int32_t> processId = StrUtil_ParseNumber<int32_t>(executionId);
    if (processId.length == 0) {
        return true;
    }
    const ProcessExistence existence = Hostinfo_QueryProcessExistence(processId.value);
    const std::string_view rest = executionId.substr(processId.length);
    if (existence != ProcessExistence::Exists || !rest.starts_with('-')) {
        return existence != ProcessExistence::Gone;
    }
    // A locker that could not read its own creation time wrote 0, which says nothing about a reused process id.
    const uint64_t recorded = StrUtil_ParseNumber<uint64_t>(rest.substr(1)).value;
    return recorded == 0 || platform::ProcessStartTime(processId.value).value_or(recorded) == recorded;
}

std::string FileLockLocationChecksum(std::string_view lockDirectory) {
    uint32_t hash = kChecksumSeed;
    for (const char c : lockDirectory) {
        hash = hash * kChecksumFactor + static_cast<uint32_t>(static_cast<int8_t>(ToAsciiLower(c)));
    }
    return std::to_string(hash);
}

}  // namespace morvantile
