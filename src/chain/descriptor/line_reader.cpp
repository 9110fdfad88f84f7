/*
 * Serves descriptor text line by line from memory or from an object, and holds the helpers that
 * pick words and numbers out of a line. Next hands out views into window_, which for an object is
 * the tail of buffer_ that was not yet handed out. ReadChunk refills both, so the buffer stays
 * small whatever the size of the object. A failed read is kept in error_ and ends the lines.
 */
#include "chain/descriptor/line_reader.h"

#include <algorithm>

#include "base/strings.h"
#include "extent/error_conversion.h"

namespace morvantile {
namespace {

constexpr size_t kChunkSize = 16 * kKiB;
constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kCrLf = "\r\n";

}  // namespace

DescriptorLineReader::DescriptorLineReader(const ObjLibHandle& object, DescriptorArea area)
    : maxLineLength_(kMaxDescriptorLineLength),
      object_(&object),
      offset_(area.offset),
      unread_(area.IsEmbedded() ? area.size : UINT64_MAX) {}

std::optional<std::string_view> DescriptorLineReader::Next() {
    // The two extra characters let a CR LF behind a line of full length be seen whole; cut in two,
    // it would count as two endings and yield an empty line. Text in memory has unread_ at 0 and
    // skips the loop.
    while (unread_ > 0 && window_.size() < maxLineLength_ + kCrLf.size()) {
        ReadChunk();
    }
    if (window_.empty() || Failed(error_)) {
        return std::nullopt;
    }

    const std::string_view line = window_.substr(0, std::min(window_.find_first_of(kCrLf), maxLineLength_));
    window_.remove_prefix(line.size());
    if (window_.starts_with(kCrLf)) {
        ending_ = window_.substr(0, kCrLf.size());
    } else {
        ending_ = window_.substr(0, window_.starts_with('\r') || window_.starts_with('\n') ? 1 : 0);
    }
    window_.remove_prefix(ending_.size());
    return line;
}

void DescriptorLineReader::ReadChunk() {
    const size_t kept = window_.size();
    const size_t wanted = std::min<uint64_t>(unread_, kChunkSize);
    // window_ is the tail of buffer_, so this moves the kept text to the front. Lines handed out
    // earlier become invalid here.
    buffer_.erase(0, buffer_.size() - kept);
    buffer_.resize(kept + wanted);

    uint64_t transferred = 0;
    const MutableByteView chunk(reinterpret_cast<uint8_t*>(buffer_.data()) + kept, wanted);
    if (const ObjLibError error = ObjLib_Read(*object_, chunk, offset_, &transferred); Failed(error)) {
        transferred = 0;
        if (error.errorClass() != ObjLibErrorClass::ReadPastEnd) {
            error_ = DiskLib_MakeErrorFromObjLib(error);
        }
    }

    const size_t length = UpToNul(AsText(chunk.first(transferred))).size();
    offset_ += length;
    // A short read or a NUL within the chunk ends the text. From a 20 KiB area the first read
    // takes 16 KiB and leaves 4 KiB.
    unread_ = length < wanted ? 0 : unread_ - length;
    buffer_.resize(kept + length);
    window_ = buffer_;
}

std::string_view SkipBlanks(std::string_view text) {
    // Text of blanks alone gives npos, on which substr would throw without the min.
    return text.substr(std::min(text.find_first_not_of(kBlanks), text.size()));
}

std::string_view DropTrailingBlanks(std::string_view text) {
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

std::string_view TakeWord(std::string_view* text) {
    const std::string_view word = text->substr(0, text->find_first_of(kBlanks));
    *text = SkipBlanks(text->substr(word.size()));
    return word;
}

std::optional<uint64_t> ParseSectorNumber(std::string_view word) {
    if (word.empty() || !std::ranges::all_of(word, IsAsciiDigit)) {
        return std::nullopt;
    }
    const auto number = StrUtil_ParseNumber<uint64_t>(word);
    return number.overflowed ? std::nullopt : std::optional(number.value);
}

std::optional<int32_t> NumberAfter(std::string_view prefix, std::string_view line) {
    if (!line.starts_with(prefix)) {
        return std::nullopt;
    }
    const auto number = StrUtil_ParseNumber<int32_t>(line.substr(prefix.size()));
    return number.length == 0 ? std::nullopt : std::optional(number.value);
}

}  // namespace morvantile
