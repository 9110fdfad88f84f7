#include "extent/error_conversion.h"

#include "base/panic.h"

namespace morvantile {
namespace {

// Where these two codes lie within the detail.
constexpr int kFileIOShift = 4;
constexpr uint32_t kFileIOMask = 0xF;
constexpr int kSystemShift = 8;

// No call of this platform gives it, but a peer may report it.
constexpr SystemError kInvalidAccess{12};

template <typename Code>
DiskLibError Wrap(DiskLibErrorType type, Code code) {
    return code == Code{} ? kSuccess : DiskLibError(type, static_cast<uint32_t>(code));
}

DiskLibError WrapFileIO(FileIOResult result) {
    return {DiskLibError::FileIO, (static_cast<uint32_t>(result) & kFileIOMask) << kFileIOShift};
}

}  // namespace

DiskLibError DiskLib_MakeErrorFromSystem(SystemError error) {
    if (error == kInvalidAccess) {
        return DiskLibError::FileNoPermission;
    }
    switch (error) {
        case SystemError::Success: return kSuccess;
        case SystemError::FileNotFound: return DiskLibError::FileNotFound;
        case SystemError::TooManyOpenFiles: return DiskLibError::TooManyOpenFiles;
        case SystemError::FileExists: return DiskLibError::FileExists;
        case SystemError::DiskFull: return DiskLibError::NoSpace;
        case SystemError::FileNameTooLong: return DiskLibError::NameTooLong;
        default: return {DiskLibError::System, static_cast<uint32_t>(error) << kSystemShift};
    }
}

DiskLibError DiskLib_LastFailure() {
    const SystemError error = platform::LastError();
    return Failed(error) ? DiskLib_MakeErrorFromSystem(error) : WrapFileIO(FileIOResult::Generic);
}

DiskLibError DiskLib_MakeErrorFromFileIO(FileIOResult result) {
    switch (result) {
        case FileIOResult::Success: return kSuccess;
        case FileIOResult::Generic: return DiskLib_LastFailure();
        case FileIOResult::Exists: return DiskLibError::FileExists;
        case FileIOResult::NotFound: return DiskLibError::FileNotFound;
        case FileIOResult::NoPermission: return DiskLibError::FileNoPermission;
        case FileIOResult::NameTooLong: return DiskLibError::NameTooLong;
        case FileIOResult::NoSpace:
        case FileIOResult::QuotaExceeded: return DiskLibError::NoSpace;
        default: return WrapFileIO(result);
    }
}

DiskLibError DiskLib_MakeErrorFromAIOMgr(AIOMgrError error) {
    switch (error.kind()) {
        case AIOMgrErrorKind::Success: return kSuccess;
        case AIOMgrErrorKind::System: return DiskLib_MakeErrorFromSystem(static_cast<SystemError>(error.code()));
        case AIOMgrErrorKind::FileIO: return DiskLib_MakeErrorFromFileIO(static_cast<FileIOResult>(error.code()));
        case AIOMgrErrorKind::ReadOnly: return DiskLibError::ReadOnly;
        default: return Wrap(DiskLibError::IOMgr, error.value());
    }
}

DiskLibError DiskLib_MakeErrorFromObjLib(ObjLibError error) {
    switch (error.errorClass()) {
        case ObjLibErrorClass::Success: return kSuccess;
        case ObjLibErrorClass::AIOMgr: return DiskLib_MakeErrorFromAIOMgr(AIOMgrError::FromValue(error.code()));
        case ObjLibErrorClass::FileIO: return DiskLib_MakeErrorFromFileIO(static_cast<FileIOResult>(error.code()));
        case ObjLibErrorClass::System: return DiskLib_MakeErrorFromSystem(static_cast<SystemError>(error.code()));
        case ObjLibErrorClass::ReadOnly: return DiskLibError::ReadOnly;
        case ObjLibErrorClass::Invalid: return DiskLibError::Inval;
        case ObjLibErrorClass::Unsupported: return DiskLibError::UnsupportedFeature;
        case ObjLibErrorClass::InProgress: return DiskLibError::Async;
        case ObjLibErrorClass::TooManySnapshots: return Wrap(DiskLibError::Snapshot, SnapshotLimit::TooManySnapshots);
        case ObjLibErrorClass::IncompatibleObject: return DiskLibError::UnsupportedDevice;
        case ObjLibErrorClass::InvalidPolicy: return DiskLibError::InvalidPolicy;
        default: return Wrap(DiskLibError::ObjLib, error.value());
    }
}

DiskLibError DiskLib_MakeErrorFromCrypto(CryptoError error) {
    return Wrap(DiskLibError::Crypto, error);
}

DiskLibError DiskLib_MakeErrorFromKeySafe(KeySafeError error) {
    return Wrap(DiskLibError::KeySafe, error);
}

DiskLibError DiskLib_MakeErrorFromFiltLib(FiltLibResult result) {
    VERIFY(result <= FiltLibResult::StunError);
    switch (result) {
        case FiltLibResult::BadParam: return DiskLibError::Inval;
        case FiltLibResult::Async: return DiskLibError::Async;
        case FiltLibResult::NoIO: return DiskLibError::NoIO;
        case FiltLibResult::ReadOnly: return DiskLibError::ReadOnly;
        case FiltLibResult::NoSpace: return DiskLibError::NoSpace;
        case FiltLibResult::OutOfRange: return DiskLibError::OutOfRange;
        case FiltLibResult::InvalidDisk: return DiskLibError::InvalidDisk;
        case FiltLibResult::NotSupported: return DiskLibError::UnsupportedFeature;
        case FiltLibResult::Cancelled: return DiskLibError::Cancelled;
        case FiltLibResult::AlreadyExists: return DiskLibError::FileExists;
        case FiltLibResult::Busy: return DiskLibError::Busy;
        case FiltLibResult::NoAccess: return DiskLibError::NoPermission;
        default: return Wrap(DiskLibError::FiltLib, result);
    }
}

DiskLibError DiskLib_MakeErrorFromChangeTracker(ChangeTrackerError error) {
    return Wrap(DiskLibError::ChangeTrack, error);
}

DiskLibError DiskLib_MakeErrorFromNBD(NBDError error) {
    return Wrap(DiskLibError::Nbd, error);
}

DiskLibError DiskLib_MakeErrorFromThirdParty(V2iUtilError error) {
    return Wrap(DiskLibError::ThirdParty, error);
}

DiskLibError DiskLib_MakeErrorFromPlugin(QelError error) {
    return error == 0 ? kSuccess : DiskLibError(DiskLibError::Plugin, static_cast<uint16_t>(error));
}

DiskLibError DiskLib_MakeError(DiskLibErrorType type, uint64_t detail) {
    switch (type) {
        case DiskLibError::IOMgr: return DiskLib_MakeErrorFromAIOMgr(AIOMgrError::FromValue(detail));
        case DiskLibError::FileIO: return DiskLib_MakeErrorFromFileIO(static_cast<FileIOResult>(detail));
        case DiskLibError::System: return DiskLib_MakeErrorFromSystem(static_cast<SystemError>(detail));
        case DiskLibError::ObjLib: return DiskLib_MakeErrorFromObjLib(ObjLibError::FromValue(detail));
        case DiskLibError::FiltLib: return DiskLib_MakeErrorFromFiltLib(static_cast<FiltLibResult>(detail));
        default: return {type, static_cast<uint32_t>(detail)};
    }
}

FileIOResult DiskLib_ExtractFileIOErr(DiskLibError error) {
    return FileIOResult{error.detail() >> kFileIOShift & kFileIOMask};
}

SystemError DiskLib_ExtractSystemErr(DiskLibError error) {
    return SystemError{error.detail() >> kSystemShift};
}

}  // namespace morvantile
