#include "base/uuid.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/format.h"
#include "base/hostinfo.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/random.h"
#include "base/sha1.h"
#include "base/strings.h"
#include "platform/host.h"
#include "platform/process.h"

namespace morvantile {
namespace {

constexpr size_t kFirstByteAfterDash = 8;
constexpr uint8_t kRandomUUIDFirstByte = 0x52;

// The installation's id is confidential and lock files are not, so only a digest of it leaves this function.
std::optional<UUID> ComputeHostUUID() {
    const std::optional<std::string> installation = platform::InstallationId();
    if (!installation) {
        return std::nullopt;
    }
    const std::string identity = "Morvantile " + *installation + " " + platform::ProcessIdNamespace().value_or("");
    return LoadRecord<UUID>(SHA1Hash(AsBytes(identity)));
}

// The firmware writes its UUID as a GUID: the first three fields are numbers, whose bytes are stored least significant
// first, and the last eight are bytes. The stored bytes are the identity.
std::optional<UUID> ParseGuidText(std::string_view text) {
    constexpr std::array<size_t, 4> kDashes = {8, 13, 18, 23};
    constexpr size_t kGuidLength = 36;
    if (text.size() != kGuidLength || std::ranges::any_of(kDashes, [&](size_t i) { return text[i] != '-'; })) {
        return std::nullopt;
    }
    std::string digits(text);
    std::erase(digits, '-');
    UUID uuid;
    for (size_t i = 0; i < uuid.size(); ++i) {
        const std::string_view pair = std::string_view(digits).substr(2 * i, 2);
        const auto number = StrUtil_ParseNumber<uint32_t>(pair, 16);
        if (number.length != pair.size()) {
            return std::nullopt;
        }
        uuid[i] = static_cast<uint8_t>(number.value);
    }
    std::reverse(uuid.begin(), uuid.begin() + 4);
    std::reverse(uuid.begin() + 4, uuid.begin() + 6);
    std::reverse(uuid.begin() + 6, uuid.begin() + 8);
    return uuid;
}

// None when the firmware gives no UUID, or one whose bytes are all alike, which firmware writes when it has none.
std::optional<std::string> FirmwareHostUUID() {
    const std::optional<std::string> text = platform::FirmwareUUID();
    const std::optional<UUID> uuid = text ? ParseGuidText(*text) : std::nullopt;
    const bool usable = uuid && std::ranges::count(*uuid, uuid->front()) != std::ssize(*uuid);
    static constinit std::atomic_flag reportedFound;
    static constinit std::atomic_flag reportedMissing;
    if (!usable) {
        if (!reportedMissing.test_and_set()) {
            Log("UUID: SMBIOS UUID could not be located.\n");
        }
        return std::nullopt;
    }
    std::string found = UUID_FormatText(*uuid);
    if (!reportedFound.test_and_set()) {
        Log("UUID: SMBIOS UUID is reported as '%s'.\n", found);
    }
    return found;
}

}  // namespace

std::string UUID_FormatText(const UUID& uuid) {
    std::string text;
    for (size_t i = 0; i < uuid.size(); ++i) {
        if (i > 0) {
            text += i == kFirstByteAfterDash ? '-' : ' ';
        }
        text += Str_Format("%02x", uuid[i]);
    }
    return text;
}

std::optional<UUID> UUID_ParseText(std::string_view text) {
    constexpr int kHexadecimal = 16;
    UUID uuid;
    for (size_t i = 0; i < uuid.size(); ++i) {
        if (i == kFirstByteAfterDash) {
            if (!text.starts_with('-')) {
                return std::nullopt;
            }
            text.remove_prefix(1);
        }
        const auto number = StrUtil_ParseNumber<uint32_t>(text, kHexadecimal);
        if (number.length == 0 || number.value > UINT8_MAX) {
            return std::nullopt;
        }
        uuid[i] = static_cast<uint8_t>(number.value);
        text.remove_prefix(number.length);
    }
    return uuid;
}

std::string UUID_CreateRandomText() {
    SHA1Digest digest;
    CreateRandomUnstylizedString(digest);
    digest[0] = kRandomUUIDFirstByte;
    return UUID_FormatText(LoadRecord<UUID>(digest));
}

void CreateRandomUnstylizedString(MutableByteView buffer) {
    if (buffer.size() < kSHA1DigestSize) {
        Panic("%s: incorrect length %d\n", "CreateRandomUnstylizedString", buffer.size());
    }
    UUID random;
    if (!Random_Crypto(random)) {
        Panic("%s: Random_Crypto failure!\n", "CreateRandomUnstylizedString");
    }
    SHA1Context context;
    SHA1Init(context);
    SHA1Update(context, AsBytes(UUID_GetHostUUID().value_or("")));
    SHA1Update(context, BytesOf(LittleEndian<uint64_t>(Hostinfo_TimeOfDayUS())));
    SHA1Update(context, random);
    std::ranges::copy(SHA1Final(context), buffer.begin());
}

std::optional<std::string> UUID_GetHostUUID() {
    // Never freed, so that it outlives every caller.
    static constinit std::mutex mutex;
    static constinit const std::string* kept = nullptr;
    {
        const std::scoped_lock lock(mutex);
        if (kept == nullptr) {
            if (std::optional<std::string> found = FirmwareHostUUID()) {
                kept = new std::string(std::move(*found));
            }
        }
        if (kept != nullptr) {
            return *kept;
        }
    }
    return UUID_GetProcessIdDomainUUID();
}

// Not kept: the child of a fork may be in another namespace of process ids, and must not pass for its parent's host.
std::optional<std::string> UUID_GetProcessIdDomainUUID() {
    const std::optional<UUID> uuid = ComputeHostUUID();
    if (!uuid) {
        Log("UUID: Failed to obtain host UUID\n");
        return std::nullopt;
    }
    return UUID_FormatText(*uuid);
}

}  // namespace morvantile
