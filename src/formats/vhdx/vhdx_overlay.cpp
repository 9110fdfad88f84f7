/*
 * Keeps byte ranges laid over an object and serves reads that see them in place of what the object
 * holds. `Add` clears its span before it inserts, so stored ranges never overlap and the latest
 * write wins; entries must therefore be added in log order. `Read` depends on that, walking the
 * ranges and the gaps between them in one forward pass. A range without data stands for zeros.
 */
#include "formats/vhdx/vhdx_overlay.h"

#include <algorithm>

#include "extent/error_conversion.h"

namespace morvantile {

void VhdxOverlay::Clear(uint64_t offset, uint64_t end) {
    // The range that starts at or before `offset` may reach into the span, so the walk begins one
    // back from the upper bound.
    auto range = ranges_.upper_bound(offset);
    if (range != ranges_.begin()) {
        --range;
    }
    while (range != ranges_.end() && range->first < end) {
        const uint64_t start = range->first;
        const uint64_t stop = start + range->second.length;
        if (stop <= offset) {
            ++range;
            continue;
        }
        Range old = std::move(range->second);
        range = ranges_.erase(range);
        // Zero ranges stay without data when cut, so a large one costs no memory.
        const auto part = [&old, start](uint64_t from, uint64_t to) {
            Range kept{.length = to - from};
            if (!old.data.empty()) {
                const auto first = old.data.begin() + static_cast<ptrdiff_t>(from - start);
                kept.data.assign(first, first + static_cast<ptrdiff_t>(to - from));
            }
            return kept;
        };
        if (start < offset) {
            ranges_.emplace(start, part(start, offset));
        }
        // Clearing 4 to 8 out of a range from 0 to 16 leaves 0 to 4 and 8 to 16.
        if (stop > end) {
            range = ranges_.emplace(end, part(end, stop)).first;
            ++range;
        }
    }
}

void VhdxOverlay::Add(uint64_t offset, uint64_t length, ByteView data) {
    if (length == 0) {
        return;
    }
    // The sum must not wrap; the log's check of each descriptor rules that out for replayed
    // writes.
    Clear(offset, offset + length);
    ranges_.emplace(offset, Range{.length = length, .data = Bytes(data.begin(), data.end())});
}

DiskLibError VhdxOverlay::Read(const ObjLibHandle& object, uint64_t offset, MutableByteView buffer) const {
    const uint64_t stop = offset + buffer.size();
    auto range = ranges_.upper_bound(offset);
    if (range != ranges_.begin() && std::prev(range)->first + std::prev(range)->second.length > offset) {
        --range;
    }
    for (uint64_t position = offset; position < stop;) {
        const MutableByteView out = buffer.subspan(position - offset);
        if (range != ranges_.end() && range->first <= position) {
            const uint64_t end = std::min(stop, range->first + range->second.length);
            const uint64_t count = end - position;
            if (range->second.data.empty()) {
                std::fill_n(out.begin(), count, 0);
            } else {
                std::copy_n(range->second.data.begin() + static_cast<ptrdiff_t>(position - range->first), count,
                            out.begin());
            }
            position = end;
            ++range;
            continue;
        }
        // With a window from 100 to 200, a gap from 80 to 120 takes 20 bytes from the object and
        // 20 zeros.
        const uint64_t end = std::min(stop, range != ranges_.end() ? range->first : stop);
        // What the file holds, then what the log would have added to it.
        const uint64_t fileEnd = windowStart_ == windowEnd_ ? end : std::clamp(windowStart_, position, end);
        if (fileEnd > position) {
            RETURN_IF_ERROR(
                DiskLib_MakeErrorFromObjLib(ObjLib_ReadExact(object, out.first(fileEnd - position), position)));
        }
        if (end > fileEnd) {
            // Only gaps are held to the window's end; a stored range beyond it is still served.
            if (end > windowEnd_) {
                return DiskLib_MakeErrorFromObjLib(ObjLibErrorClass::ReadPastEnd);
            }
            std::fill_n(out.begin() + static_cast<ptrdiff_t>(fileEnd - position), end - fileEnd, 0);
        }
        position = end;
    }
    return kSuccess;
}

}  // namespace morvantile
