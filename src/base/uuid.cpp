#include "base/uuid.h"

#include <algorithm>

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

// Not cached: the child of a fork may be in another namespace of process ids, and must not pass for its parent's host.
std::optional<std::string> UUID_GetHostUUID() {
    const std::optional<UUID> uuid = ComputeHostUUID();
    if (!uuid) {
        Log("UUID: Failed to obtain host UUID\n");
        return std::nullopt;
    }
    return UUID_FormatText(*uuid);
}

}  // namespace morvantile
