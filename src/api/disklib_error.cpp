// The exports that take a disk error apart.
#include "api/guard.h"
#include "extent/error_conversion.h"
#include "morvantile/disklib.h"

namespace morvantile {
namespace {

// The last result that a host can be told; the library itself never makes it.
constexpr MorvantileFileIOResult kLastFileIOResult = 12;

// The detail of a zlib error is a negative number in 24 bits.
constexpr int kDetailShift = 8;

}  // namespace
}  // namespace morvantile

using namespace morvantile;

const char* Morvantile_DiskLib_Err2String(MorvantileDiskLibError error) {
    return RunExport([&] { return DiskLib_Err2String(DiskLibError::FromValue(error)); });
}

uint32_t Morvantile_DiskLib_GetErrorType(MorvantileDiskLibError error) {
    return static_cast<uint32_t>(DiskLibError::FromValue(error).type());
}

bool Morvantile_DiskLib_IsSuccess(MorvantileDiskLibError error) {
    return DiskLibError::FromValue(error).ok();
}

bool Morvantile_DiskLib_IsAsync(MorvantileDiskLibError error) {
    return DiskLibError::FromValue(error) == DiskLibError::Async;
}

uint32_t Morvantile_DiskLib_ExtractExtInfo(MorvantileDiskLibError error) {
    return DiskLibError::FromValue(error).detail();
}

MorvantileFileIOResult Morvantile_DiskLib_ExtractFileIOErr(MorvantileDiskLibError error) {
    const auto result = static_cast<MorvantileFileIOResult>(DiskLib_ExtractFileIOErr(DiskLibError::FromValue(error)));
    return result <= kLastFileIOResult ? result : MorvantileFileIOResult{MORVANTILE_FILEIO_GENERIC};
}

MorvantileKeySafeError Morvantile_DiskLib_ExtractKeySafeErr(MorvantileDiskLibError error) {
    const uint32_t detail = DiskLibError::FromValue(error).detail();
    return detail <= MORVANTILE_KEYSAFE_BAD_PARAMETER ? detail : MorvantileKeySafeError{MORVANTILE_KEYSAFE_UNKNOWN};
}

uint32_t Morvantile_DiskLib_ExtractSystemErr(MorvantileDiskLibError error) {
    return static_cast<uint32_t>(DiskLib_ExtractSystemErr(DiskLibError::FromValue(error)));
}

int32_t Morvantile_DiskLib_ExtractZlibErr(MorvantileDiskLibError error) {
    return static_cast<int32_t>(error) >> kDetailShift;
}
