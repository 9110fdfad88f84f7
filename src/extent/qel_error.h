// The error values of the automation interface, in which plug-ins report.
#pragma once

#include <cstdint>

namespace morvantile {

// A code in the low 16 bits; 0 is success.
using QelError = uint64_t;

// The text of the code, with its catalogue id and without; "Unknown error" for a code that has none. It lives as long
// as the process.
const char* Qel_Err2MsgString(QelError error);
const char* Qel_GetErrorText(QelError error);

}  // namespace morvantile
