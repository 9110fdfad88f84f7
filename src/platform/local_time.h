// The date and time in the host's time zone.
#pragma once

namespace morvantile::platform {

struct LocalTime {
    int year;
    int month;  // from 1
    int day;    // from 1
    int hour;
    int minute;
    int second;
    int millisecond;
    int minutesAheadOfUtc;
};

LocalTime CurrentLocalTime();

}  // namespace morvantile::platform
