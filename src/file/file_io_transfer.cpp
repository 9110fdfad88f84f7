// Reads and writes that go on until everything is moved.
#include <algorithm>

#include "base/status.h"
#include "file/file_io.h"

namespace morvantile {
namespace {

using platform::Direction;

// The place that a transfer has reached in its list.
class Cursor {
public:
    // Advancing by 0 drops empty entries at the front. From then on, either the list is used up or
    // its first entry has bytes left to move, and a list of nothing but empty entries is at its
    // end at once.
    explicit Cursor(IOVecEntries entries) : entries_(entries) { Advance(0); }

    bool AtEnd() const { return entries_.empty(); }
    uint64_t moved() const { return moved_; }

    // What to move next: the rest of an entry that is partly done, or else as many whole ones as one call takes.
    IOVecEntries Next() {
        // The list is cut to kMaxSegments, so a longer one takes several calls.
        if (within_ == 0) {
            return entries_.first(std::min(entries_.size(), platform::File::kMaxSegments));
        }
        // The returned view points at the member `rest_`, so it holds only until the next call of
        // Next or Rest.
        rest_ = {entries_.front().base + within_, entries_.front().length - within_};
        return {&rest_, 1};
    }

    void Advance(size_t count) {
        moved_ += count;
        within_ += count;
        // Comparing with >= drops finished entries and empty ones alike. With lengths 4, 0 and 8,
        // Advance(6) passes the first two and stops 2 bytes into the third. `count` must not
        // exceed what is left in the list.
        while (!entries_.empty() && within_ >= entries_.front().length) {
            within_ -= entries_.front().length;
            entries_ = entries_.subspan(1);
        }
    }

    // The unmoved part of the entry that is under way.
    const IOVecEntry& Rest() {
        // Needs an entry under way, as front() of an empty list is undefined.
        rest_ = {entries_.front().base + within_, entries_.front().length - within_};
        return rest_;
    }

    bool IsInsideLastEntry() const {
        const auto isEmpty = [](const IOVecEntry& entry) { return entry.length == 0; };
        // At least one byte of the entry must have been moved; empty entries after it do not
        // count. With two entries of 512 bytes, a read that ends after 700 is inside the last one,
        // but one that ends after 300 or exactly 512 is not.
        return within_ != 0 && std::ranges::all_of(entries_.subspan(1), isEmpty);
    }

private:
    IOVecEntries entries_;
    size_t within_ = 0;
    uint64_t moved_ = 0;
    IOVecEntry rest_ = {};
};

// Whether a call that moved `count` bytes lets the transfer go on; a call that moves nothing ends it.
FileIOResult CheckProgress(Direction direction, size_t count) {
    // Without this check, a call that succeeds but moves nothing would make TransferAll loop for
    // ever. Such a call reports no error of its own, so one is set here.
    if (count != 0) {
        return FileIOResult::Success;
    }
    const bool isRead = direction == Direction::Read;
    platform::SetLastError(isRead ? SystemError::HandleEof : SystemError::WriteFault);
    return isRead ? FileIOResult::Eof : FileIOResult::Generic;
}

FileIOResult TransferAll(const FileIODescriptor& fd, Direction direction, std::optional<uint64_t> start,
                         Cursor& cursor) {
    while (!cursor.AtEnd()) {
        // Each call gets the start plus all that has been moved: from 4096, after 300 bytes, the
        // next goes to 4396. Without a start, the file's own position moves along instead.
        const std::optional<uint64_t> offset = start ? std::optional(*start + cursor.moved()) : std::nullopt;
        size_t count = 0;
        // The count of a failed call is not added, so `actual` covers the successful calls only.
        if (Failed(fd.handle.Transfer(direction, cursor.Next(), offset, &count))) {
            return FileIOResult::Generic;
        }
        RETURN_IF_ERROR(CheckProgress(direction, count));
        cursor.Advance(count);
    }
    return FileIOResult::Success;
}

FileIOResult Finish(FileIOResult result, std::optional<uint64_t> offset, Cursor& cursor, uint64_t* actual) {
    // Stored before the zeros are filled in, so the count covers only bytes that came from the
    // file.
    if (actual != nullptr) {
        *actual = cursor.moved();
    }
    // Only reads produce Eof, so a write never gets here. A read at the current position keeps its
    // Eof and its buffer is not filled.
    if (result == FileIOResult::Eof && offset) {
        if (!cursor.IsInsideLastEntry()) {
            return FileIOResult::Generic;
        }
        const IOVecEntry& unread = cursor.Rest();
        // If 188 bytes of a 512-byte entry were read, the other 324 become zeros, and `actual`
        // stays at 188.
        std::fill_n(unread.base, unread.length, 0);
        result = FileIOResult::Success;
    }
    return result;
}

// A write only reads the entry's memory.
IOVecEntry EntryOf(ByteView buffer) {
    return {const_cast<uint8_t*>(buffer.data()), buffer.size()};
}

}  // namespace

FileIOResult FileIO_FinishTransfer(const FileIODescriptor& fd, Direction direction, IOVecEntries entries,
                                   std::optional<uint64_t> offset, std::optional<FileIOFirstCall> first,
                                   uint64_t* actual) {
    Cursor cursor(entries);
    // The inline first call has already moved its bytes, so the cursor steps over them; starting
    // anew would transfer them twice, and at the current position would put them in the wrong
    // place.
    if (first) {
        if (first->failed) {
            return Finish(FileIOResult::Generic, offset, cursor, actual);
        }
        if (const FileIOResult result = CheckProgress(direction, first->count); Failed(result)) {
            return Finish(result, offset, cursor, actual);
        }
        cursor.Advance(first->count);
    }
    // TransferAll runs before the body of Finish and advances the same cursor, which is how Finish
    // knows the progress.
    return Finish(TransferAll(fd, direction, offset, cursor), offset, cursor, actual);
}

FileIOResult FileIO_Read(const FileIODescriptor& fd, MutableByteView buffer, uint64_t* actual) {
    const IOVecEntry entry = EntryOf(buffer);
    return FileIO_Readv(fd, {&entry, 1}, actual);
}

FileIOResult FileIO_Write(const FileIODescriptor& fd, ByteView buffer, uint64_t* actual) {
    const IOVecEntry entry = EntryOf(buffer);
    return FileIO_Writev(fd, {&entry, 1}, actual);
}

std::optional<std::string> FileIO_ReadStart(const std::string& path, size_t count, FileIOOpenFlags flags) {
    FileIODescriptor fd;
    if (FileIO_Open(path, FileIOOpenFlag::Read | flags, FileIOOpenAction::OpenExisting, &fd) != FileIOResult::Success) {
        return std::nullopt;
    }
    std::string start(count, '\0');
    uint64_t read = 0;
    const FileIOResult result =
        FileIO_Read(fd, std::span(reinterpret_cast<uint8_t*>(start.data()), start.size()), &read);
    (void)FileIO_Close(fd);
    // Eof is an ordinary outcome here, as the file may be shorter than `count`. Asked for 16 bytes
    // of a 5-byte file, the function returns a string of 5.
    if (result != FileIOResult::Success && result != FileIOResult::Eof) {
        return std::nullopt;
    }
    start.resize(read);
    return start;
}

FileIOResult FileIO_Readv(const FileIODescriptor& fd, IOVecEntries entries, uint64_t* actual) {
    return FileIO_Transfer(fd, Direction::Read, entries, std::nullopt, actual);
}

FileIOResult FileIO_Writev(const FileIODescriptor& fd, IOVecEntries entries, uint64_t* actual) {
    return FileIO_Transfer(fd, Direction::Write, entries, std::nullopt, actual);
}

FileIOResult FileIO_Preadv(const FileIODescriptor& fd, IOVecEntries entries, uint64_t offset, uint64_t* actual) {
    return FileIO_Transfer(fd, Direction::Read, entries, offset, actual);
}

FileIOResult FileIO_Pwritev(const FileIODescriptor& fd, IOVecEntries entries, uint64_t offset, uint64_t* actual) {
    return FileIO_Transfer(fd, Direction::Write, entries, offset, actual);
}

FileIOResult FileIO_Pread(const FileIODescriptor& fd, MutableByteView buffer, uint64_t offset) {
    const IOVecEntry entry = EntryOf(buffer);
    uint64_t actual = 0;
    RETURN_IF_ERROR(FileIO_Preadv(fd, {&entry, 1}, offset, &actual));
    // FileIO_Preadv reports a zero-filled tail as success, so only the count shows that the file
    // ended early. The buffer keeps those zeros along with the Eof. An empty buffer compares 0
    // with 0 and succeeds.
    return actual == buffer.size() ? FileIOResult::Success : FileIOResult::Eof;
}

FileIOResult FileIO_Pwrite(const FileIODescriptor& fd, ByteView buffer, uint64_t offset) {
    const IOVecEntry entry = EntryOf(buffer);
    return FileIO_Pwritev(fd, {&entry, 1}, offset);
}

}  // namespace morvantile
