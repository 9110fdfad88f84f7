#include "base/preference.h"

#include "base/log.h"

namespace morvantile {

std::string Preference_GetString(std::string_view defaultValue, std::string_view name) {
    // Reporting a dictionary's own errors must not add to the log.
    if (!name.starts_with("msg.dictionary.error")) {
        Log("PREF early PreferenceGet(%s), using default\n", name);
    }
    return std::string(defaultValue);
}

}  // namespace morvantile
