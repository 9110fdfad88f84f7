// A second reader of VHD and VHDX files, from another source than the library, so that a mistake in how the library
// lays out or reads a file cannot hide behind the same mistake in a fixture. Only programs that link libvhdi use it.
#pragma once

#include <gtest/gtest.h>
#include <libvhdi.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace morvantile::test {

class VhdiReader {
public:
    // `parent` is the reader of a differencing file's parent, which must outlive this one.
    explicit VhdiReader(const std::string& path, VhdiReader* parent = nullptr) {
        if (libvhdi_file_initialize(&file_, nullptr) != 1) {
            return;
        }
        opened_ = libvhdi_file_open(file_, path.c_str(), LIBVHDI_OPEN_READ, nullptr) == 1;
        if (opened_ && parent != nullptr) {
            opened_ = parent->opened_ && libvhdi_file_set_parent_file(file_, parent->file_, nullptr) == 1;
        }
    }
    VhdiReader(const VhdiReader&) = delete;
    VhdiReader& operator=(const VhdiReader&) = delete;
    ~VhdiReader() {
        if (opened_) {
            libvhdi_file_close(file_, nullptr);
        }
        libvhdi_file_free(&file_, nullptr);
    }

    bool opened() const { return opened_; }

    std::optional<uint64_t> Size() const {
        size64_t size = 0;
        return opened_ && libvhdi_file_get_media_size(file_, &size, nullptr) == 1 ? std::optional<uint64_t>(size)
                                                                                  : std::nullopt;
    }

    // Fills `buffer` from `offset` on.
    bool Read(uint64_t offset, MutableByteView buffer) const {
        return opened_ &&
               libvhdi_file_read_buffer_at_offset(file_, buffer.data(), buffer.size(), static_cast<off64_t>(offset),
                                                  nullptr) == static_cast<ssize_t>(buffer.size());
    }

    // The whole disk; nothing when any of it cannot be read.
    std::optional<Bytes> Content() const {
        const std::optional<uint64_t> size = Size();
        if (!size) {
            return std::nullopt;
        }
        // Reads that cross many runs of a block's bitmap come back with zeros in places, so it is asked in pieces.
        constexpr uint64_t kPiece = 64 * 1024;
        Bytes content(*size);
        for (uint64_t offset = 0; offset < *size;) {
            const size_t chunk = static_cast<size_t>(std::min(*size - offset, kPiece));
            if (!Read(offset, MutableByteView(content).subspan(offset, chunk))) {
                return std::nullopt;
            }
            offset += chunk;
        }
        return content;
    }

private:
    libvhdi_file_t* file_ = nullptr;
    bool opened_ = false;
};

// Whether the second reader sees `content` in the file at `path`, whose parent, if any, `parent` reads.
inline testing::AssertionResult VhdiReadsAs(const std::string& path, const Bytes& content,
                                            VhdiReader* parent = nullptr) {
    const VhdiReader reader(path, parent);
    if (!reader.opened()) {
        return testing::AssertionFailure() << "the second reader cannot open " << path;
    }
    const std::optional<Bytes> read = reader.Content();
    if (!read) {
        return testing::AssertionFailure() << "the second reader cannot read all of " << path;
    }
    if (read->size() != content.size()) {
        return testing::AssertionFailure() << path << " holds " << read->size() << " bytes, not " << content.size();
    }
    const auto [differs, expected] = std::ranges::mismatch(*read, content);
    if (differs != read->end()) {
        return testing::AssertionFailure() << path << " differs from byte " << (differs - read->begin());
    }
    return testing::AssertionSuccess();
}

}  // namespace morvantile::test
