// Small numbers and names for the threads that call the library.
#pragma once

#include <cstdint>

namespace morvantile {

// The calling thread's number, from 4 up. A later thread gets it again once this one has ended.
uint32_t VThreadBase_CurID();

// "vthread-" and that number; valid until the thread ends. It never waits: a thread that has no number yet while
// another is being given one is called "host-" and its system thread id.
const char* VThreadBase_CurName();

}  // namespace morvantile
