// The bytes that a VHDX log would have written to its file, kept in memory over the file as it is, so that a file left
// behind by an unclean close is read as it would be after replay without being changed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "base/bytes.h"
#include "extent/error.h"
#include "storage/objlib/objlib.h"

namespace morvantile {

class VhdxOverlay {
public:
    // Bytes from `fileSize` on that lie below `end` read as zeros: the log would have grown the file that far.
    void SetZeroWindow(uint64_t fileSize, uint64_t end) {
        windowStart_ = fileSize;
        windowEnd_ = std::max(fileSize, end);
    }
    uint64_t windowStart() const { return windowStart_; }
    uint64_t windowEnd() const { return windowEnd_; }
    bool InZeroWindow(uint64_t offset) const { return offset >= windowStart_ && offset < windowEnd_; }

    // Lays `data`, or zeros when it is empty, over `length` bytes at `offset`. A later range wins where two overlap.
    void Add(uint64_t offset, uint64_t length, ByteView data);

    bool empty() const { return ranges_.empty(); }
    size_t size() const { return ranges_.size(); }

    // Reads the file as the overlay shows it. Outside the ranges and the zero window the file must hold the bytes.
    DiskLibError Read(const ObjLibHandle& object, uint64_t offset, MutableByteView buffer) const;

private:
    struct Range {
        uint64_t length = 0;
        Bytes data;  // empty for zeros
    };

    // Removes what lies in [offset, end), keeping the parts of ranges outside it.
    void Clear(uint64_t offset, uint64_t end);

    std::map<uint64_t, Range> ranges_;  // by file offset; they never overlap
    uint64_t windowStart_ = 0;
    uint64_t windowEnd_ = 0;
};

}  // namespace morvantile
