/*
 * Moves data between a caller's scattered buffers and an object, through a data key if there is
 * one. Without a key the request goes straight to the object. With one, a short-lived transfer
 * object either reads into the caller's buffers and decrypts there, or goes piece by piece through
 * an aligned bounce buffer. The first error ends the transfer, and earlier pieces of a write stay
 * written.
 */
#include "extent/encryption.h"

#include <algorithm>

#include "base/memory.h"
#include "extent/error_conversion.h"

namespace morvantile {
namespace {

// The most that goes through the bounce buffer at a time, so that its size does not grow with the request's.
constexpr uint64_t kMaxBounceBytes = kMiB;

DiskLibError TransferPlain(const ObjLibHandle& object, IOVecEntries entries, bool write, uint64_t offset) {
    return DiskLib_MakeErrorFromObjLib(ObjLib_TransferExact(object, entries, write, offset));
}

// One transfer through a key. Positions are in bytes from its start.
class EncryptedTransfer {
public:
    EncryptedTransfer(const CryptoDataKey& key, const ObjLibHandle& object, const ExtentTransfer& transfer)
        : key_(key), object_(object), transfer_(transfer), cursor_(transfer.entries) {}

    DiskLibError Run() {
        // Decryption in place needs each entry to hold whole sectors. Writes always bounce,
        // because encrypting in place would change the caller's data.
        const bool wholeSectors = std::ranges::all_of(
            transfer_.entries, [](const IOVecEntry& entry) { return entry.length % kSectorSize == 0; });
        return wholeSectors && !transfer_.write ? ReadInPlace() : Bounce();
    }

private:
    DiskLibError ReadInPlace() {
        RETURN_IF_ERROR(TransferPlain(object_, transfer_.entries, /*write=*/false, transfer_.offset));
        uint64_t position = 0;
        for (const IOVecEntry& entry : transfer_.entries) {
            RETURN_IF_ERROR(Decrypt(position, {entry.base, entry.length}));
            position += entry.length;
        }
        return kSuccess;
    }

    DiskLibError Bounce() {
        const uint64_t length = IOV_TotalLength(transfer_.entries);
        // With sectors of 512 bytes, a request of 1300 gets a buffer of 1536. Larger requests
        // reuse one buffer of `kMaxBounceBytes`, and the cursor carries on where the last pass
        // stopped.
        auto bounce = AlignedBuffer::Uninitialized(std::min(RoundUp(length, kSectorSize), kMaxBounceBytes));
        for (uint64_t position = 0; position < length; position += bounce.size()) {
            const size_t bytes = std::min(length - position, bounce.size());
            const MutableByteView sectors = bounce.view().first(RoundUp(bytes, kSectorSize));
            if (transfer_.write) {
                RETURN_IF_ERROR(WriteSectors(position, sectors, bytes));
            } else {
                RETURN_IF_ERROR(ReadSectors(position, sectors));
                cursor_.Scatter(sectors.first(bytes));
            }
        }
        return kSuccess;
    }

    DiskLibError ReadSectors(uint64_t position, MutableByteView sectors) {
        RETURN_IF_ERROR(DiskLib_MakeErrorFromObjLib(ObjLib_ReadExact(object_, sectors, transfer_.offset + position)));
        return Decrypt(position, sectors);
    }

    // Writes the caller's next `bytes`, using `sectors` as the room for it.
    DiskLibError WriteSectors(uint64_t position, MutableByteView sectors, size_t bytes) {
        if (bytes < sectors.size()) {
            // Must come before the gather: it fetches and decrypts the old last sector, of which
            // the gather then replaces only the front. For 1300 bytes that is the sector at 1024,
            // whose last 236 bytes survive.
            RETURN_IF_ERROR(ReadSectors(position + RoundDown(bytes, kSectorSize), sectors.last(kSectorSize)));
        }
        cursor_.Gather(sectors.first(bytes));
        RETURN_IF_ERROR(DiskLib_MakeErrorFromCrypto(key_.EncryptSectors(SectorAt(position), sectors, sectors)));
        return DiskLib_MakeErrorFromObjLib(ObjLib_Write(object_, sectors, transfer_.offset + position));
    }

    DiskLibError Decrypt(uint64_t position, MutableByteView sectors) const {
        return DiskLib_MakeErrorFromCrypto(key_.DecryptSectors(SectorAt(position), sectors, sectors));
    }

    // `position` must be a multiple of the sector size, or the wrong number would be used for the
    // key. With a first sector of 100, position 1024 is sector 102.
    uint64_t SectorAt(uint64_t position) const { return transfer_.firstSector + position / kSectorSize; }

    const CryptoDataKey& key_;
    const ObjLibHandle& object_;
    const ExtentTransfer& transfer_;
    IOVecCursor cursor_;
};

}  // namespace

DiskLibError DiskLibEncryptedRWv(const CryptoDataKey* key, const ObjLibHandle& object, const ExtentTransfer& transfer) {
    if (key == nullptr) {
        return TransferPlain(object, transfer.entries, transfer.write, transfer.offset);
    }
    return EncryptedTransfer(*key, object, transfer).Run();
}

}  // namespace morvantile
