#include "platform/error.h"

#include <algorithm>
#include <cerrno>
#include <span>

namespace morvantile::platform {
namespace {

using enum SystemError;

struct Row {
    SystemError error;
    const char* text;
    int numbers[3];  // the `errno` values that mean it
};

constexpr Row kErrors[] = {
    {Success, "The operation completed successfully"},
    {InvalidFunction, "Incorrect function", {ENOTTY}},
    {FileNotFound, "The system cannot find the file specified", {ENOENT}},
    {PathNotFound, "The system cannot find the path specified", {ENOTDIR}},
    {TooManyOpenFiles, "The system cannot open the file", {EMFILE, ENFILE}},
    {AccessDenied, "Access is denied", {EACCES, EPERM, EISDIR}},
    {InvalidHandle, "The handle is invalid", {EBADF, ESTALE}},
    {NotEnoughMemory, "Not enough storage is available to process this command", {ENOMEM}},
    {InvalidBlock, "The storage control block address is invalid"},
    {InvalidData, "The data is invalid"},
    {OutOfMemory, "Not enough storage is available to complete this operation"},
    {InvalidDrive, "The system cannot find the drive specified"},
    {NotSameDevice, "The system cannot move the file to a different disk drive", {EXDEV}},
    {NoMoreFiles, "There are no more files"},
    {WriteProtect, "The media is write protected", {EROFS}},
    {NotReady, "The device is not ready", {ENOMEDIUM}},
    {Crc, "Data error (cyclic redundancy check)", {EBADMSG}},
    {Seek, "The drive cannot locate a specific area or track on the disk", {ESPIPE}},
    {WriteFault, "The system cannot write to the specified device"},
    {ReadFault, "The system cannot read from the specified device"},
    {GeneralFailure, "A device attached to the system is not functioning"},
    {SharingViolation,
     "The process cannot access the file because it is being used by another process",
     {EBUSY, ETXTBSY}},
    {LockViolation,
     "The process cannot access the file because another process has locked a portion of the file",
     {EAGAIN}},
    {HandleEof, "Reached the end of the file"},
    {HandleDiskFull, "The disk is full"},
    {NotSupported, "The request is not supported", {EOPNOTSUPP}},
    {DeviceDoesNotExist, "The specified network resource or device is no longer available", {ENODEV, ENXIO}},
    {NetNameDeleted, "The specified network name is no longer available", {ENOLINK}},
    {FileExists, "The file exists", {EEXIST}},
    {InvalidParameter, "The parameter is incorrect", {EINVAL}},
    {BrokenPipe, "The pipe has been ended", {EPIPE}},
    {BufferOverflow, "The file name is too long"},
    {DiskFull, "There is not enough space on the disk", {ENOSPC, EDQUOT}},
    {CallNotImplemented, "This function is not supported on this system", {ENOSYS}},
    {SemaphoreTimeout, "The semaphore timeout period has expired", {ETIME}},
    {InsufficientBuffer, "The data area passed to a system call is too small", {ERANGE, E2BIG}},
    {InvalidName, "The filename, directory name, or volume label syntax is incorrect"},
    {ModuleNotFound, "The specified module could not be found"},
    {ProcedureNotFound, "The specified procedure could not be found"},
    {NegativeSeek, "An attempt was made to move the file pointer before the beginning of the file"},
    {DirectoryNotEmpty, "The directory is not empty", {ENOTEMPTY}},
    {Busy, "The requested resource is in use"},
    {AlreadyExists, "Cannot create a file when that file already exists"},
    {BadExecutableFormat, "The file is not a valid application", {ENOEXEC}},
    {FileNameTooLong, "The filename or extension is too long", {ENAMETOOLONG}},
    {FileTooLarge, "The file size exceeds the limit allowed and cannot be saved", {EFBIG}},
    {PipeBusy, "All pipe instances are busy"},
    {NoData, "The pipe is being closed"},
    {MoreData, "More data is available"},
    {WaitTimeout, "The wait operation timed out"},
    {NotADirectory, "The directory name is invalid"},
    {InvalidAddress, "Attempt to access invalid address"},
    {ArithmeticOverflow, "Arithmetic result exceeded 32 bits", {EOVERFLOW}},
    {OperationAborted,
     "The I/O operation has been aborted because of either a thread exit or an application request",
     {ECANCELED, EINTR}},
    {IoPending, "Overlapped I/O operation is in progress"},
    {NoAccess, "Invalid access to memory location", {EFAULT}},
    {NoUnicodeTranslation, "No mapping for the Unicode character exists in the target multi-byte code page", {EILSEQ}},
    {IoDevice, "The request could not be performed because of an I/O device error", {EIO, EREMOTEIO}},
    {PossibleDeadlock, "A potential deadlock condition has been detected", {EDEADLK}},
    {TooManyLinks, "An attempt was made to create more links on a file than the file system supports", {EMLINK}},
    {NotFound, "Element not found", {ESRCH, ENODATA}},
    {Retry, "The operation could not be completed. A retry should be performed"},
    {DiskQuotaExceeded, "The requested file operation failed because the storage quota was exceeded"},
    {FileCorrupt, "The file or directory is corrupted and unreadable", {EUCLEAN}},
    {NoSystemResources, "Insufficient system resources exist to complete the requested service", {ENOLCK}},
    {CannotResolveFileName, "The name of the file cannot be resolved by the system", {ELOOP}},
};

constexpr Row kSocketErrors[] = {
    {SocketInterrupted, "A blocking operation was interrupted", {EINTR}},
    {SocketBadHandle, "The file handle supplied is not valid"},
    {SocketAccessDenied,
     "An attempt was made to access a socket in a way forbidden by its access permissions",
     {EACCES, EPERM}},
    {SocketBadAddress, "The system detected an invalid pointer address", {EFAULT}},
    {SocketInvalidArgument, "An invalid argument was supplied", {EINVAL}},
    {TooManySockets, "Too many open sockets", {EMFILE, ENFILE}},
    {WouldBlock, "A non-blocking socket operation could not be completed immediately", {EAGAIN}},
    {InProgress, "A blocking operation is currently executing", {EINPROGRESS}},
    {AlreadyInProgress,
     "An operation was attempted on a non-blocking socket that already had an operation in progress",
     {EALREADY}},
    {NotASocket, "An operation was attempted on something that is not a socket", {ENOTSOCK, EBADF}},
    {MessageTooLong, "The message was larger than the socket allows", {EMSGSIZE}},
    {BadProtocolOption, "An unknown, invalid, or unsupported socket option was specified", {ENOPROTOOPT}},
    {ProtocolNotSupported,
     "The requested protocol has not been configured into the system",
     {EPROTONOSUPPORT, EPROTOTYPE}},
    {SocketOperationNotSupported,
     "The attempted operation is not supported for the type of object referenced",
     {EOPNOTSUPP}},
    {AddressFamilyNotSupported, "An address incompatible with the requested protocol was used", {EAFNOSUPPORT}},
    {AddressInUse,
     "Only one usage of each socket address (protocol/network address/port) is normally permitted",
     {EADDRINUSE}},
    {AddressNotAvailable, "The requested address is not valid in its context", {EADDRNOTAVAIL}},
    {NetworkDown, "A socket operation encountered a dead network", {ENETDOWN}},
    {NetworkUnreachable, "A socket operation was attempted to an unreachable network", {ENETUNREACH}},
    {NetworkReset, "The connection has been broken due to keep-alive activity detecting a failure", {ENETRESET}},
    {ConnectionAborted, "An established connection was aborted by the software in your host machine", {ECONNABORTED}},
    {ConnectionReset, "An existing connection was forcibly closed by the remote host", {ECONNRESET, EPIPE}},
    {NoBufferSpace,
     "An operation on a socket could not be performed because the system lacked sufficient buffer space",
     {ENOBUFS, ENOMEM}},
    {AlreadyConnected, "A connect request was made on an already connected socket", {EISCONN}},
    {NotConnected, "A request to send or receive data was disallowed because the socket is not connected", {ENOTCONN}},
    {SocketShutDown,
     "A request to send or receive data was disallowed because the socket had already been shut down",
     {ESHUTDOWN}},
    {TimedOut,
     "A connection attempt failed because the connected party did not properly respond after a period of time",
     {ETIMEDOUT}},
    {ConnectionRefused, "No connection could be made because the target machine actively refused it", {ECONNREFUSED}},
    {HostDown, "A socket operation failed because the destination host was down", {EHOSTDOWN}},
    {HostUnreachable, "A socket operation was attempted to an unreachable host", {EHOSTUNREACH}},
    {HostNotFound, "No such host is known"},
    {TryAgain, "The name server did not answer; this is usually a temporary error"},
    {NoRecovery, "A non-recoverable error occurred during a database lookup"},
    {NoAddress, "The requested name is valid, but no data of the requested type was found"},
};

constinit thread_local SystemError lastError = Success;

SystemError Translate(int number, std::span<const Row> preferred, std::span<const Row> others) {
    if (number == 0) {
        return Success;
    }
    for (const std::span<const Row> rows : {preferred, others}) {
        for (const Row& row : rows) {
            if (std::ranges::count(row.numbers, number) != 0) {
                return row.error;
            }
        }
    }
    return GeneralFailure;
}

}  // namespace

SystemError LastError() {
    return lastError;
}

void SetLastError(SystemError error) {
    lastError = error;
}

const char* ErrorText(SystemError error) {
    const std::span<const Row> rows = error < SocketInterrupted ? std::span<const Row>(kErrors) : kSocketErrors;
    const auto row = std::ranges::find(rows, error, &Row::error);
    return row == rows.end() ? nullptr : row->text;
}

PreserveLastError::PreserveLastError() : error_(lastError), errno_(errno) {}

PreserveLastError::~PreserveLastError() {
    lastError = error_;
    errno = errno_;
}

SystemError FromErrno(int number) {
    return Translate(number, kErrors, kSocketErrors);
}

SystemError FromSocketErrno(int number) {
    return Translate(number, kSocketErrors, kErrors);
}

SystemError RecordErrno() {
    lastError = FromErrno(errno);
    return lastError;
}

}  // namespace morvantile::platform
