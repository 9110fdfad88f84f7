// The settings that all ZEVK sessions share. They are written at start-up, before any session is used, and so need no
// lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "morvantile/base.h"

namespace morvantile {

using ZevkTunables = MorvantileZevkTunables;

// A write gives up after this many waits in which the peer took nothing.
inline constexpr int32_t kZevkWriteWaitSteps = 100;

struct ZevkPathTranslators {
    using Function = std::string (*)(std::string_view path);

    static std::string Unchanged(std::string_view path) { return std::string(path); }

    Function toLocal = Unchanged;
    Function fromLocal = Unchanged;  // only kept
};

struct ZevkSettings {
    uint32_t logLevel = 0;
    std::chrono::milliseconds clientTimeout{180'000};
    int32_t reserved = 180'000;
    std::chrono::milliseconds readTimeout{60'000};  // 0 is no limit
    std::chrono::milliseconds writeWaitStep{6'000};
    uint32_t openOption1 = 0;
    uint32_t openOption2 = 0;
    uint32_t pingRetries = 1;
    ZevkPathTranslators pathTranslators;
};

const ZevkSettings& ZevkGetSettings();

// A negative tunable leaves its setting as it is, and so does a count of ping retries of 0.
void ZevkApplySettings(uint32_t logLevel, const ZevkTunables& tunables, ZevkPathTranslators pathTranslators = {});

}  // namespace morvantile
