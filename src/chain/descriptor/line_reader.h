// Cuts a descriptor's text into lines, and a line into words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chain/descriptor/info.h"
#include "extent/error.h"
#include "storage/objlib/objlib.h"

namespace morvantile {

inline constexpr size_t kMaxDescriptorLineLength = 8192;

// A line ends at LF, CR or CR LF, and the text at its first NUL.
class DescriptorLineReader {
public:
    // Borrows the text and copies none of it.
    explicit DescriptorLineReader(std::string_view text) : window_(UpToNul(text)) {}

    // Reads an embedded area, or else all of the object, a chunk at a time. What a line has beyond
    // `kMaxDescriptorLineLength` becomes the next line, so that a file which is no text takes no memory.
    explicit DescriptorLineReader(const ObjLibHandle& object, DescriptorArea area = {});

    DescriptorLineReader(const DescriptorLineReader&) = delete;
    DescriptorLineReader& operator=(const DescriptorLineReader&) = delete;

    // The next line without its ending, valid until the next call. None at the end of the text and after a failed read.
    std::optional<std::string_view> Next();

    // What ended the last line; empty when the text did, or when the line was cut.
    std::string_view ending() const { return ending_; }

    // To be asked once there is no further line: success means that the whole text was seen.
    DiskLibError error() const { return error_; }

private:
    void ReadChunk();

    std::string_view window_;  // the text that is at hand and was not yet handed out
    std::string_view ending_;
    size_t maxLineLength_ = SIZE_MAX;
    DiskLibError error_;

    const ObjLibHandle* object_ = nullptr;
    uint64_t offset_ = 0;
    uint64_t unread_ = 0;
    std::string buffer_;
};

// Blanks are spaces and tabs.
std::string_view SkipBlanks(std::string_view text);
std::string_view DropTrailingBlanks(std::string_view text);

// Takes what lies before the first blank off `text`, and the blanks after it.
std::string_view TakeWord(std::string_view* text);

// The value of a word that is all decimal digits and fits.
std::optional<uint64_t> ParseSectorNumber(std::string_view word);

// The number with which `line` goes on after `prefix` and any white space.
std::optional<int32_t> NumberAfter(std::string_view prefix, std::string_view line);

}  // namespace morvantile
