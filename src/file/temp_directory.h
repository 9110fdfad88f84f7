// The user's private temporary directory, which holds the locks of drives and the dumps of the panic routine.
#pragma once

#include <optional>
#include <string>

#include "base/panic.h"

namespace morvantile {

// Finds or makes the directory: under the preference "tmpDirectory" if `useConfiguration`, else $TMPDIR, else /tmp.
// The answer stays the same for as long as the directory stays safe. Any thread may call it.
std::optional<std::string> File_GetSafeTmpDir(bool useConfiguration);

// For CoreDump_SetHooks: dumps go to that directory and are rotated by renaming.
extern const CoreDumpHooks kFileCoreDumpHooks;

}  // namespace morvantile
