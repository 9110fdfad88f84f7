#include "net/zevk/settings.h"

namespace morvantile {
namespace {

constinit ZevkSettings settings;

template <typename Setting>
void SetUnlessNegative(Setting& setting, int32_t value) {
    if (value >= 0) {
        setting = static_cast<Setting>(value);
    }
}

}  // namespace

const ZevkSettings& ZevkGetSettings() {
    return settings;
}

void ZevkApplySettings(uint32_t logLevel, const ZevkTunables& tunables, ZevkPathTranslators pathTranslators) {
    settings.logLevel = logLevel;
    settings.pathTranslators = pathTranslators;
    SetUnlessNegative(settings.clientTimeout, tunables.clientTimeoutMs);
    SetUnlessNegative(settings.reserved, tunables.reserved);
    SetUnlessNegative(settings.readTimeout, tunables.readTimeoutMs);
    SetUnlessNegative(settings.openOption1, tunables.openOption1);
    SetUnlessNegative(settings.openOption2, tunables.openOption2);
    if (tunables.writeTimeoutMs >= 0) {
        settings.writeWaitStep = std::chrono::milliseconds(tunables.writeTimeoutMs / kZevkWriteWaitSteps);
    }
    if (tunables.pingRetries > 0) {
        settings.pingRetries = static_cast<uint32_t>(tunables.pingRetries);
    }
}

}  // namespace morvantile
