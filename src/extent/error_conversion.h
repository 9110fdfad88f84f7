// Turns the errors of other modules into disk errors. Success stays success and a failure stays a failure. What has a
// kind of its own gets it, whichever module met it; the rest is wrapped in the module's kind.
#pragma once

#include <cstdint>

#include "crypto/crypto_error.h"
#include "crypto/key_safe_error.h"
#include "extent/error.h"
#include "extent/error_details.h"
#include "extent/qel_error.h"
#include "file/file_io.h"
#include "platform/error.h"
#include "storage/aiomgr/error.h"
#include "storage/objlib/error.h"

namespace morvantile {

DiskLibError DiskLib_MakeErrorFromSystem(SystemError error);
// A generic failure becomes the thread's last system error, when there is one.
DiskLibError DiskLib_MakeErrorFromFileIO(FileIOResult result);
DiskLibError DiskLib_MakeErrorFromAIOMgr(AIOMgrError error);
DiskLibError DiskLib_MakeErrorFromObjLib(ObjLibError error);
DiskLibError DiskLib_MakeErrorFromCrypto(CryptoError error);
DiskLibError DiskLib_MakeErrorFromKeySafe(KeySafeError error);
DiskLibError DiskLib_MakeErrorFromFiltLib(FiltLibResult result);
DiskLibError DiskLib_MakeErrorFromChangeTracker(ChangeTrackerError error);
DiskLibError DiskLib_MakeErrorFromNBD(NBDError error);
DiskLibError DiskLib_MakeErrorFromThirdParty(V2iUtilError error);
DiskLibError DiskLib_MakeErrorFromPlugin(QelError error);

// Why the call that just failed did so: the thread's last system error, else a generic file failure.
DiskLibError DiskLib_LastFailure();

// For a kind and a detail that come as numbers: picks the converter of the kind, where that unwraps anything.
DiskLibError DiskLib_MakeError(DiskLibErrorType type, uint64_t detail = 0);

// The details of the kinds `FileIO` and `System`.
FileIOResult DiskLib_ExtractFileIOErr(DiskLibError error);
SystemError DiskLib_ExtractSystemErr(DiskLibError error);

}  // namespace morvantile
