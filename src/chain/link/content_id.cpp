/*
 * Builds content IDs from three random 32-bit words, and converts them to and from eight
 * hexadecimal digits.
 */
#include "chain/link/content_id.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "chain/descriptor/info.h"
#include "platform/clock.h"

namespace morvantile {
namespace {

using RandomWords = std::array<uint32_t, 3>;

// An ID need only differ from others, so the clock will do when the system has no random bytes.
RandomWords DrawWords() {
    RandomWords words{};
    if (!Random_Crypto(MutableBytesOf(words))) {
        Warning("DiskLibGenerateLongContentID: Random_Crypto() failed\n");
        RandomTT800State generator(static_cast<uint32_t>(platform::WallClockTime().count()));
        std::ranges::generate(words, [&] { return generator.Next(); });
    }
    return words;
}

}  // namespace

uint32_t DiskLibGenerateContentID(uint32_t previous) {
    uint32_t cid = DrawWords()[0];
    // Stepping on by one ends after at most three steps, as three values are barred. If `previous`
    // is 0x12 and 0x12 is drawn, the result is 0x13.
    while (cid == previous || cid == kNoParentCid || cid == kNewDiskCid) {
        ++cid;
    }
    return cid;
}

std::string DiskLibGenerateLongContentID(uint32_t cid) {
    const RandomWords words = DrawWords();
    // The short ID comes last: for 0x1a the text ends in "0000001a".
    return Str_Format("%08x%08x%08x%08x", words[0], words[1], words[2], cid);
}

std::string DiskLibFormatContentID(uint32_t cid) {
    return Str_Format("%08x", cid);
}

uint32_t DiskLibParseContentID(std::string_view text) {
    constexpr size_t kDigits = 8;
    constexpr int kHexadecimal = 16;
    // Digits after the eighth are ignored, so "123456789a" reads as 0x12345678.
    return StrUtil_ParseNumber<uint32_t>(StrUtil_TrimWhitespace(text).substr(0, kDigits), kHexadecimal).value;
}

}  // namespace morvantile
