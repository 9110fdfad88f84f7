/*
 * Reads sparse headers from an object or from memory and recognises them by their magic alone,
 * leaving version, flags and sizes unchecked. The two predicates are built on the readers, so a
 * failed read counts as a "no".
 */
#include "formats/sparse/header.h"

#include "extent/error_conversion.h"

namespace morvantile {

DiskLibError SparseExtentReadHeader(const ObjLibHandle& object, uint64_t offset, SparseExtentHeader* header) {
    alignas(kSectorSize) std::array<uint8_t, sizeof(SparseExtentHeader)> bytes;
    RETURN_IF_ERROR(DiskLib_MakeErrorFromObjLib(ObjLib_ReadExact(object, bytes, offset)));
    return SparseExtentReadHeader(bytes, header);
}

DiskLibError SparseExtentReadHeader(ByteView bytes, SparseExtentHeader* header) {
    // The size is tested first, so the magic is not loaded from a view too short to hold it.
    if (bytes.size() < sizeof *header || LoadRecord<SparseMagic>(bytes) != kSparseMagic) {
        return DiskLibError::Inval;
    }
    *header = LoadRecord<SparseExtentHeader>(bytes);
    return kSuccess;
}

DiskLibError SparseExtentReadLegacyHeader(const ObjLibHandle& object, std::optional<LegacySparseHeader>* header) {
    header->reset();
    uint64_t size = 0;
    RETURN_IF_ERROR(DiskLib_MakeErrorFromObjLib(ObjLib_GetSize(object, &size)));
    // No legacy header fits in under 2048 bytes. That is success with an empty `header`, so a
    // caller must test both results.
    if (size < sizeof(LegacySparseHeader)) {
        return kSuccess;
    }
    alignas(kSectorSize) LegacySparseHeader stored;
    RETURN_IF_ERROR(DiskLib_MakeErrorFromObjLib(ObjLib_ReadExact(object, MutableBytesOf(stored), 0)));
    if (stored.magicNumber == kLegacySparseMagic) {
        *header = stored;
    }
    return kSuccess;
}

bool SparseExtentIsSparseExtent(const ObjLibHandle& object) {
    SparseExtentHeader header;
    return SparseExtentReadHeader(object, 0, &header).ok();
}

bool SparseExtentIsLegacySparseExtent(const ObjLibHandle& object) {
    std::optional<LegacySparseHeader> header;
    return SparseExtentReadLegacyHeader(object, &header).ok() && header.has_value();
}

}  // namespace morvantile
