// System errors, and the calling thread's last one. They carry the Win32 numbers, because error values that reach the
// host and its peers embed them; a raw `errno` never leaves this layer.
#pragma once

#include <cstdint>

namespace morvantile::platform {

enum class [[nodiscard]] SystemError : uint32_t;
enum class SystemError : uint32_t {
    Success = 0,
    InvalidFunction = 1,
    FileNotFound = 2,
    PathNotFound = 3,
    TooManyOpenFiles = 4,
    AccessDenied = 5,
    InvalidHandle = 6,
    NotEnoughMemory = 8,
    InvalidBlock = 9,
    InvalidData = 13,
    OutOfMemory = 14,
    InvalidDrive = 15,
    NotSameDevice = 17,
    NoMoreFiles = 18,
    WriteProtect = 19,
    NotReady = 21,
    Crc = 23,
    Seek = 25,
    WriteFault = 29,
    ReadFault = 30,
    GeneralFailure = 31,
    SharingViolation = 32,
    LockViolation = 33,
    HandleEof = 38,
    HandleDiskFull = 39,
    NotSupported = 50,
    DeviceDoesNotExist = 55,
    NetNameDeleted = 64,
    FileExists = 80,
    InvalidParameter = 87,
    BrokenPipe = 109,
    BufferOverflow = 111,
    DiskFull = 112,
    CallNotImplemented = 120,
    SemaphoreTimeout = 121,
    InsufficientBuffer = 122,
    InvalidName = 123,
    ModuleNotFound = 126,
    ProcedureNotFound = 127,
    NegativeSeek = 131,
    DirectoryNotEmpty = 145,
    Busy = 170,
    AlreadyExists = 183,
    BadExecutableFormat = 193,
    FileNameTooLong = 206,
    FileTooLarge = 223,
    PipeBusy = 231,
    NoData = 232,
    MoreData = 234,
    WaitTimeout = 258,
    NotADirectory = 267,
    InvalidAddress = 487,
    ArithmeticOverflow = 534,
    OperationAborted = 995,
    IoPending = 997,
    NoAccess = 998,
    NoUnicodeTranslation = 1113,
    IoDevice = 1117,
    PossibleDeadlock = 1131,
    TooManyLinks = 1142,
    NotFound = 1168,
    Retry = 1237,
    DiskQuotaExceeded = 1295,
    FileCorrupt = 1392,
    NoSystemResources = 1450,
    CannotResolveFileName = 1921,

    SocketInterrupted = 10004,
    SocketBadHandle = 10009,
    SocketAccessDenied = 10013,
    SocketBadAddress = 10014,
    SocketInvalidArgument = 10022,
    TooManySockets = 10024,
    WouldBlock = 10035,
    InProgress = 10036,
    AlreadyInProgress = 10037,
    NotASocket = 10038,
    MessageTooLong = 10040,
    BadProtocolOption = 10042,
    ProtocolNotSupported = 10043,
    SocketOperationNotSupported = 10045,
    AddressFamilyNotSupported = 10047,
    AddressInUse = 10048,
    AddressNotAvailable = 10049,
    NetworkDown = 10050,
    NetworkUnreachable = 10051,
    NetworkReset = 10052,
    ConnectionAborted = 10053,
    ConnectionReset = 10054,
    NoBufferSpace = 10055,
    AlreadyConnected = 10056,
    NotConnected = 10057,
    SocketShutDown = 10058,
    TimedOut = 10060,
    ConnectionRefused = 10061,
    HostDown = 10064,
    HostUnreachable = 10065,
    HostNotFound = 11001,
    TryAgain = 11002,
    NoRecovery = 11003,
    NoAddress = 11004,
};

SystemError LastError();
void SetLastError(SystemError error);

// The system's English text for `error`, without a final full stop; null for a number that has none.
const char* ErrorText(SystemError error);

// Puts the thread's last error and `errno` back as they were when the scope began.
class PreserveLastError {
public:
    PreserveLastError();
    PreserveLastError(const PreserveLastError&) = delete;
    PreserveLastError& operator=(const PreserveLastError&) = delete;
    ~PreserveLastError();

private:
    SystemError error_;
    int errno_;
};

// The rest is for this layer's own use.

// The error that an `errno` value stands for; GeneralFailure for one without a counterpart.
SystemError FromErrno(int number);

// The same after a socket call, where EINTR, EAGAIN, EPIPE and a few others have numbers of their own.
SystemError FromSocketErrno(int number);

// Makes the present `errno` the thread's last error, and returns that.
SystemError RecordErrno();

}  // namespace morvantile::platform

namespace morvantile {
using platform::SystemError;
}
