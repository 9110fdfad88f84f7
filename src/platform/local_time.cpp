#include "platform/local_time.h"

#include <chrono>
#include <ctime>

namespace morvantile::platform {

LocalTime CurrentLocalTime() {
    using namespace std::chrono;
    constexpr int kYearZero = 1900;

    const auto now = floor<milliseconds>(system_clock::now());
    const time_t wholeSeconds = system_clock::to_time_t(now);
    tm local{};
    localtime_r(&wholeSeconds, &local);
    return {
        .year = kYearZero + local.tm_year,
        .month = local.tm_mon + 1,
        .day = local.tm_mday,
        .hour = local.tm_hour,
        .minute = local.tm_min,
        .second = local.tm_sec,
        .millisecond = static_cast<int>((now - floor<seconds>(now)).count()),
        .minutesAheadOfUtc = static_cast<int>(duration_cast<minutes>(seconds(local.tm_gmtoff)).count()),
    };
}

}  // namespace morvantile::platform
