// Raw memory: views of bytes, and integers that carry their byte order, for records on disk and on the wire.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace morvantile {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using MutableByteView = std::span<uint8_t>;

inline ByteView AsBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline std::string_view AsText(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The part of `text` before its first NUL.
inline std::string_view UpToNul(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

// The text in a field of fixed size: up to the first NUL, or all of it when it has none.
inline std::string_view FieldText(std::span<const char> field) {
    return {field.begin(), std::find(field.begin(), field.end(), '\0')};
}

// A type whose bytes are all its own, so that it can be stored and sent as it lies in memory.
template <typename T>
concept Record = std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T>;

template <Record T>
ByteView BytesOf(const T& record) {
    return {reinterpret_cast<const uint8_t*>(&record), sizeof record};
}

template <Record T>
MutableByteView MutableBytesOf(T& record) {
    return {reinterpret_cast<uint8_t*>(&record), sizeof record};
}

// The record at `offset`. The caller has checked that it lies within `bytes`.
template <Record T>
T LoadRecord(ByteView bytes, size_t offset = 0) {
    T record;
    std::memcpy(&record, bytes.subspan(offset, sizeof record).data(), sizeof record);
    return record;
}

// Puts `record` at `offset`. The caller has checked that it fits.
template <Record T>
void StoreRecord(MutableByteView bytes, size_t offset, const T& record) {
    std::memcpy(bytes.subspan(offset, sizeof record).data(), &record, sizeof record);
}

// An integer or enumeration stored in a fixed byte order. It needs no alignment, so a record of these has no padding.
template <typename T, std::endian Order>
class EndianValue {
public:
    EndianValue() = default;
    constexpr EndianValue(T value) : bytes_(Reordered(std::bit_cast<Storage>(value))) {}

    constexpr T get() const { return std::bit_cast<T>(Reordered(bytes_)); }
    constexpr operator T() const { return get(); }

private:
    using Storage = std::array<uint8_t, sizeof(T)>;

    static constexpr Storage Reordered(Storage bytes) {
        if constexpr (Order != std::endian::native) {
            std::reverse(bytes.begin(), bytes.end());
        }
        return bytes;
    }

    Storage bytes_;
};

template <typename T>
using LittleEndian = EndianValue<T, std::endian::little>;
template <typename T>
using BigEndian = EndianValue<T, std::endian::big>;

}  // namespace morvantile
