/*
 * Keeps a digest disk beside a data disk: a second disk that holds a header, a journal bitmap, a
 * hash bitmap and an area of hashes for the data disk's content. DiskLibDigestAttach finds the
 * digest by its name in the data disk's database and opens it through DigestLib_FileOpen, which
 * then replays the journal or makes the header anew when it does not match the data.
 * DiskLibDigestDetach takes it off the handle and closes it. For a child disk,
 * DiskLibDigestCreateChild makes the digest child first, DiskLibDigestPostCreateChild fills and
 * names it once the data child exists, and DiskLibDigestRollback undoes it. These steps share the
 * database entries and the thread's openingDigest flag, which stops a digest from looking for a
 * digest of its own.
 */
#include "disklib/features/digest_file.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/arithmetic.h"
#include "base/log.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "chain/link/ddb_keys.h"
#include "crypto/hash.h"
#include "disklib/create/child.h"
#include "disklib/create/create.h"
#include "disklib/features/own_files.h"
#include "disklib/handle/allocation.h"
#include "disklib/handle/database.h"
#include "disklib/handle/handle.h"
#include "disklib/handle/info.h"
#include "disklib/handle/open.h"
#include "disklib/maintenance/rename.h"
#include "disklib/maintenance/reparent.h"
#include "disklib/maintenance/unlink.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "file/file.h"
#include "file/path.h"
#include "storage/objlib/objlib.h"

namespace morvantile {
namespace {

// The first two entries are stored in the data disk's database and point to its digest; the third
// is stored in the digest disk and marks it as one. Attaching also looks for the third on the disk
// being opened, so that a digest opened as a plain disk gets no digest.
constexpr std::string_view kDigestFileNameKey = "digestFilename";
constexpr std::string_view kDigestTypeKey = "digestType";
constexpr std::string_view kIsDigestKey = "isDigest";

constexpr uint8_t kHashSha1 = 1;
constexpr uint8_t kSha1Bytes = 20;
constexpr uint8_t kSha256Bytes = 32;
constexpr uint8_t kExtendedEntryBytes = 52;
constexpr uint32_t kIoBlockSectors = 1280;
constexpr uint32_t kExtendedIoBlockSectors = 8320;
// In sectors. The hash area starts at a multiple of this, both in the layout that InitHeader
// writes and in the size that DigestLib_FileGetSizeNeeded works out, so the two have to change
// together.
constexpr uint64_t kHashAreaAlignment = 128;
// The smallest unit size that a stored header may claim. It also keeps zero out of the divisions
// by unit size in the size calculation and in ClearHashBits.
constexpr uint64_t kMinUnitBytes = 512;
constexpr uint64_t kJournalZeroPiece = 512;  // sectors
constexpr uint64_t kHashZeroPiece = 1024;    // sectors
constexpr uint64_t kJournalReadPiece = 512;  // sectors
constexpr uint64_t kBitmapPieceBytes = 4 * kMiB;
// The number of units whose bits fit into one sector of a bitmap; with 512-byte sectors it is
// 4096. The bitmap code uses it to turn a unit number into a sector and back.
constexpr uint64_t kBitsPerSector = kSectorSize * 8;
// Multiplied in and then divided by 100, which adds one percent to the size of a digest disk
// before it is rounded up to kSizeAlignment sectors.
constexpr uint64_t kSizeSlackPercent = 101;
constexpr uint64_t kSizeAlignment = 2048;
constexpr uint64_t kDefaultDigestGrain = 128;

// Set while a digest disk is being opened: a digest has no digest of its own, so that a disk that names itself, or a
// digest that names another, is not followed.
thread_local bool openingDigest = false;

// The extended form wins over the hash type. Without it, type 1 gives 20 bytes and every other
// value gives 32, so an unknown type counts as the longer hash.
uint8_t EntrySize(uint8_t hashType, bool extended) {
    return extended ? kExtendedEntryBytes : hashType == kHashSha1 ? kSha1Bytes : kSha256Bytes;
}

// Bits are numbered from the lowest bit of each byte: index 10 is bit 2 of byte 1. ClearBit and
// SetBit use the same order, which is the order on disk. The index has to lie inside `bits`, as
// none of the three checks it.
bool TestBit(ByteView bits, uint64_t index) {
    return (bits[index / 8] >> (index % 8) & 1) != 0;
}

void ClearBit(MutableByteView bits, uint64_t index) {
    bits[index / 8] = static_cast<uint8_t>(bits[index / 8] & ~(1u << (index % 8)));
}

void SetBit(MutableByteView bits, uint64_t index) {
    bits[index / 8] = static_cast<uint8_t>(bits[index / 8] | (1u << (index % 8)));
}

DiskLibError ContentIdAndCapacity(const DiskLibHandle& disk, uint32_t* cid, uint64_t* capacity) {
    // When the content ID cannot be read, the function returns here and `*capacity` keeps its old
    // value, so a caller may use the outputs only after success.
    RETURN_IF_ERROR(DiskLib_GetContentID(disk, cid));
    *capacity = disk.chain().capacity();
    return kSuccess;
}

}  // namespace

const char* DigestLib_Err2String(DigestLibError code) {
    // The texts are looked up by the numeric value of the code, so their order has to follow the
    // values of DigestLibError. A new code needs its text at the matching place.
    static constexpr std::array<const char*, 11> kTexts = {
        "The operation completed successfully",
        "Memory exhausted",
        "I/O error",
        "Cryptography error",
        "Operation failed",
        "Operation cancelled",
        "File not found",
        "DiskLib failed",
        "Invalid parameter",
        "The disk is too large",
        "Unknown error",
    };
    // The conversion to an unsigned number turns a negative code into a very large index, so one
    // comparison catches codes on both sides of the table and gives them the fallback text.
    const auto index = static_cast<uint32_t>(code);
    return index < kTexts.size() ? kTexts[index] : "Unknown digest error";
}

DigestLibFile::~DigestLibFile() = default;

DiskLibHandle* DigestLib_FileGetDiskHandle(const DigestLibFile& file) {
    return file.digestDisk();
}

// Tests the numbers of a stored header against each other and against the disk that holds it,
// before they are used as divisors, allocation sizes or sector ranges. Each bitmap needs a bit for
// every unit, enough sectors for its bytes, and a place inside the disk. The magic number, the
// content ID and the clean flag are not looked at here; HeaderNeedsReinit and the other callers
// compare what they need of those.
bool DigestLibHeaderIsSound(const DigestLibHeader& header, uint64_t digestCapacity) {
    if (header.hashUnitBytes < kMinUnitBytes || header.journalUnitBytes < kMinUnitBytes) {
        return false;
    }
    // Subtracts instead of adding, since `start + sectors` could wrap around for large stored
    // values. With a capacity of 100, a start of 90 and 20 sectors, the test is 20 <= 10, which
    // fails.
    const auto fits = [digestCapacity](uint64_t start, uint64_t sectors) {
        return start <= digestCapacity && sectors <= digestCapacity - start;
    };
    // Taken into 64 bits first, so that multiplying by 8 below cannot wrap for a large stored byte
    // count.
    const uint64_t hashBytes = header.hashBitmapBytes;
    const uint64_t journalBytes = header.journalBitmapBytes;
    return hashBytes * 8 >= header.numHashUnits && journalBytes * 8 >= header.numJournalUnits &&
           header.hashBitmapSectors * kSectorSize >= hashBytes &&
           header.journalBitmapSectors * kSectorSize >= journalBytes && header.hashBitmapSectors <= digestCapacity &&
           header.journalBitmapSectors <= digestCapacity &&
           fits(header.journalBitmapSector, header.journalBitmapSectors) &&
           fits(header.hashBitmapSector, header.hashBitmapSectors) && header.hashAreaSector < digestCapacity;
}

// Works out how many sectors a digest disk needs for a data disk of `capacity` sectors. Take
// 2097152 sectors of 512 bytes, hash units of 4096 bytes, journal units of 65536 bytes, 20-byte
// entries and a header area of at most 56 sectors. That makes 262144 hashes in 10240 sectors, and
// 128 sectors of metadata after rounding. The sum of 10368 grows to 10471 with the extra percent
// and is rounded up to 12288.
uint64_t DigestLib_FileGetSizeNeeded(const DigestLibHeader* header, uint64_t capacity) {
    uint64_t hashUnit = kDigestHashUnitBytes;
    uint64_t journalUnit = kDigestJournalUnitBytes;
    uint8_t entry = EntrySize(kHashSha1, false);
    // A header with a unit below the minimum is treated like a missing one: the default units and
    // the 20-byte entry stay in use, and the divisions below never see a zero.
    if (header != nullptr && header->hashUnitBytes >= kMinUnitBytes && header->journalUnitBytes >= kMinUnitBytes) {
        hashUnit = header->hashUnitBytes;
        journalUnit = header->journalUnitBytes;
        entry = EntrySize(header->hashType, header->extendedEntries != 0);
    }
    const uint64_t bytes = capacity * kSectorSize;
    const uint64_t hashUnits = DivideRoundingUp(bytes, hashUnit);
    const uint64_t journalUnits = DivideRoundingUp(bytes, journalUnit);
    // Counts the journal bitmap twice, so the result is at least as large as the start of the hash
    // area in the layout that InitHeader makes.
    const uint64_t metadata = RoundUp(kDigestHeaderSectors + 2 * DivideRoundingUp(journalUnits, kBitsPerSector) +
                                          DivideRoundingUp(hashUnits, kBitsPerSector),
                                      kHashAreaAlignment);
    const uint64_t total = DivideRoundingUp(hashUnits * entry, kSectorSize) + metadata;
    return RoundUp(total * kSizeSlackPercent / 100, kSizeAlignment);
}

namespace {

// Does the disk work for one DigestLibFile: header, bitmaps and journal. The file supplies the
// state (header, loaded bitmaps, flags, path) and the disk is where the sectors are read and
// written. It holds references to both and owns neither, so an object has to be dropped when the
// file's digest disk is closed or replaced. It is cheap to make, and the functions below create
// one for each job.
class DigestIO {
public:
    // The file's digest disk has to be open already, since the pointer to it is dereferenced here.
    explicit DigestIO(DigestLibFile& file) : DigestIO(file, *file.digestDisk()) {}
    // Writes to `disk` in place of the file's digest disk.
    DigestIO(DigestLibFile& file, DiskLibHandle& disk) : file_(file), disk_(disk) {}

    DigestLibFile& file() { return file_; }
    DigestLibHeader& header() { return file_.header(); }
    const std::string& path() const { return file_.path(); }
    DiskLibHandle& digest() { return disk_; }
    // Decided by the flags of the file, not by the disk that is written to. An object made with
    // the second constructor therefore follows the flags of the file it was given.
    bool readOnly() const { return file_.openFlags().Has(OpenFlag::ReadOnly); }

    DigestLibError Flush(uint8_t clean, DigestParts parts = DigestPart::Header);
    DigestLibError ReadBitmap(uint64_t sector, MutableByteView bits);
    DigestLibError WriteBitmap(uint64_t sector, ByteView bits);
    DigestLibError InitHeader(DiskLibHandle& data, uint64_t capacity, uint32_t cid, bool copySectorZero);
    DigestLibError ZeroBitmaps();
    DigestLibError ProcessJournal(DiskLibHandle* mergeFrom);
    DigestLibError ReadHeader(AlignedBuffer* into);

private:
    DigestLibError ZeroRange(uint64_t start, uint64_t sectors, uint64_t piece, const char* failure,
                             const char* noMemory);
    DigestLibError ClearHashBits(uint64_t firstJournal, uint64_t endJournal);

    DigestLibFile& file_;
    DiskLibHandle& disk_;
};

// Replaces `*into` even when the read then fails. The callers read into a local buffer and move it
// into the file afterwards, so a failed read leaves the header in use untouched.
DigestLibError DigestIO::ReadHeader(AlignedBuffer* into) {
    *into = AlignedBuffer(sizeof(DigestLibHeader));
    return digest().Read(0, into->view()).ok() ? DigestLibError::Success : DigestLibError::Io;
}

// Reads through a buffer of whole sectors, because the bitmap's length need not be a multiple of
// the sector size. A bitmap of 1000 bytes with 512-byte sectors is read as 1024 bytes, of which
// 1000 are copied out. An empty bitmap reads nothing and succeeds. After a failure, the pieces
// read before it are already in `bits`.
DigestLibError DigestIO::ReadBitmap(uint64_t sector, MutableByteView bits) {
    for (uint64_t offset = 0; offset < bits.size(); offset += kBitmapPieceBytes) {
        const uint64_t length = std::min<uint64_t>(kBitmapPieceBytes, bits.size() - offset);
        AlignedBuffer piece(RoundUp(length, kSectorSize));
        // The division is exact: each offset is a multiple of the 4 MiB piece, which is a whole
        // number of sectors.
        if (const DiskLibError error = digest().Read(sector + offset / kSectorSize, piece.view()); Failed(error)) {
            Log("DIGESTLIB-FILE : %s: could not read the bitmap: %s (%d).\n", path(), DiskLib_Err2String(error), error);
            return DigestLibError::Io;
        }
        std::copy_n(piece.data(), length, bits.data() + offset);
    }
    return DigestLibError::Success;
}

// Goes through the bitmap in the same pieces as ReadBitmap. A failure part-way leaves the earlier
// pieces written, so the caller must not treat the bitmap on disk as either the old or the new
// one.
DigestLibError DigestIO::WriteBitmap(uint64_t sector, ByteView bits) {
    for (uint64_t offset = 0; offset < bits.size(); offset += kBitmapPieceBytes) {
        const uint64_t length = std::min<uint64_t>(kBitmapPieceBytes, bits.size() - offset);
        AlignedBuffer piece(RoundUp(length, kSectorSize));
        std::copy_n(bits.data() + offset, length, piece.data());
        if (const DiskLibError error = digest().Write(sector + offset / kSectorSize, piece.view()); Failed(error)) {
            Log("DIGESTLIB-FILE : %s: could not write the bitmap: %s (%d).\n", path(), DiskLib_Err2String(error),
                error);
            return DigestLibError::Io;
        }
    }
    return DigestLibError::Success;
}

// Writes the chosen parts in a fixed order: journal bitmap, hash bitmap, header. The header comes
// last because it carries the clean flag, so a failed bitmap write ends the call before a new flag
// reaches the disk. A bitmap that was not loaded is skipped without an error, and a read-only file
// succeeds without any write.
DigestLibError DigestIO::Flush(uint8_t clean, DigestParts parts) {
    if (readOnly()) {
        return DigestLibError::Success;
    }
    // A loaded bitmap has the bits of its count; the bytes past them on disk stay as they are.
    const auto bitmapBytes = [](const BitVector& bits, uint64_t limit) {
        return bits.bytes().first(std::min<uint64_t>(limit, bits.bytes().size()));
    };
    if (parts.Has(DigestPart::JournalBitmap) && file_.journalBitmap_ &&
        WriteBitmap(header().journalBitmapSector, bitmapBytes(*file_.journalBitmap_, header().journalBitmapBytes)) !=
            DigestLibError::Success) {
        Log("DIGESTLIB-FILE : %s: could not write the journal bitmap.\n", path());
        return DigestLibError::Io;
    }
    if (parts.Has(DigestPart::HashBitmap) && file_.hashBitmap_ &&
        WriteBitmap(header().hashBitmapSector, bitmapBytes(*file_.hashBitmap_, header().hashBitmapBytes)) !=
            DigestLibError::Success) {
        Log("DIGESTLIB-FILE : %s: could not write the hash bitmap.\n", path());
        return DigestLibError::Io;
    }
    // `clean` counts only when the header is among the parts; a call for the bitmaps alone leaves
    // the flag as it was, in memory and on disk.
    if (!parts.Has(DigestPart::Header)) {
        return DigestLibError::Success;
    }
    // Set in memory before the write, so after a failed write the loaded header already has the
    // new flag while the disk may still have the old one.
    header().clean = clean;
    if (const DiskLibError error = digest().Write(0, BytesOf(header())); Failed(error)) {
        Log("DIGESTLIB-FILE : %s: could not write digest header: %s (%d).\n", path(), DiskLib_Err2String(error), error);
        return DigestLibError::Io;
    }
    return DigestLibError::Success;
}

// Writes zeros over a run of sectors, using one buffer again and again. With 1300 sectors and a
// piece of 512 it writes 512, 512 and 276. Both texts are log formats: `failure` takes the path
// and the sector, `noMemory` takes the path alone.
DigestLibError DigestIO::ZeroRange(uint64_t start, uint64_t sectors, uint64_t piece, const char* failure,
                                   const char* noMemory) {
    // The buffer is no larger than the run itself, so a small bitmap does not cost a full piece of
    // memory.
    std::optional<AlignedBuffer> zeros = AlignedBuffer::TryAllocate(std::min(sectors, piece) * kSectorSize);
    if (!zeros) {
        Log(noMemory, path());
        return DigestLibError::Mem;
    }
    std::fill(zeros->begin(), zeros->end(), uint8_t{0});
    for (uint64_t done = 0; done < sectors;) {
        const uint64_t count = std::min(piece, sectors - done);
        if (Failed(digest().Write(start + done, zeros->view().first(count * kSectorSize)))) {
            Log(failure, path(), start + done);
            return DigestLibError::Io;
        }
        done += count;
    }
    return DigestLibError::Success;
}

// Takes the places and lengths from the loaded header, so the layout fields have to be set before
// this is called. The hash bitmap is left alone when the journal bitmap fails.
DigestLibError DigestIO::ZeroBitmaps() {
    DigestLibError result = ZeroRange(header().journalBitmapSector, header().journalBitmapSectors, kJournalZeroPiece,
                                      "DIGESTLIB-FILE : %s: could not write journal bitmap at             offset "
                                      "%I64x.\n",
                                      "DIGESTLIB-FILE : %s: failed to allocate memory for journal bitmap.\n");
    if (result == DigestLibError::Success) {
        result = ZeroRange(header().hashBitmapSector, header().hashBitmapSectors, kHashZeroPiece,
                           "DIGESTLIB-FILE : %s: could not write hash bitmap at              offset %I64x.\n",
                           "DIGESTLIB-FILE : %s: failed to allocate memory for hash bitmap.\n");
    }
    if (result != DigestLibError::Success) {
        Log("DIGESTLIB-FILE : %s: could not zero bitmaps for digest\n", path());
    }
    return result;
}

// Builds a header from the default units and the capacity, clears both bitmaps on disk and then
// stores the header. The hash area is not touched: with every hash bit at zero, its old content
// counts for nothing. `data` is read only when `copySectorZero` is set, so a caller that passes
// false may hand in any open disk. A capacity above 32 bits is refused before the old header is
// changed.
DigestLibError DigestIO::InitHeader(DiskLibHandle& data, uint64_t capacity, uint32_t cid, bool copySectorZero) {
    // The header counts sectors in 32 bits.
    if (capacity > UINT32_MAX) {
        return DigestLibError::TooLarge;
    }
    DigestLibHeader& h = header();
    h = {};
    h.magic = kDigestMagic;
    h.hashUnitBytes = kDigestHashUnitBytes;
    h.journalUnitBytes = kDigestJournalUnitBytes;
    h.hashType = kHashSha1;
    h.entrySize = EntrySize(kHashSha1, false);
    h.skippedSectors = 0;
    const uint64_t covered = capacity - h.skippedSectors;
    h.coveredSectors = static_cast<uint32_t>(covered);
    // Rounded up, so that a last unit which the disk fills only partly still has its own hash.
    // With units of 8 sectors, 1001 sectors give 126 units.
    h.numHashUnits = static_cast<uint32_t>(DivideRoundingUp(covered, kDigestHashUnitBytes / kSectorSize));
    h.cid = cid;
    if (copySectorZero) {
        if (const DiskLibError error = data.Read(0, MutableByteView(h.sectorZero)); Failed(error)) {
            Log("DIGESTLIB-FILE : %s: read failed with: %s (%d).\n", path(), DiskLib_Err2String(error), error);
            return DigestLibError::Io;
        }
        h.hasSectorZero = 1;
    }
    h.numJournalUnits = static_cast<uint32_t>(DivideRoundingUp(covered * kSectorSize, kDigestJournalUnitBytes));
    // From units to bytes at eight units a byte, then from bytes to sectors, each time rounded up.
    // DigestLibHeaderIsSound later expects these very relations between the fields.
    h.hashBitmapBytes = static_cast<uint32_t>(DivideRoundingUp(h.numHashUnits, 8));
    h.journalBitmapBytes = static_cast<uint32_t>(DivideRoundingUp(h.numJournalUnits, 8));
    h.hashBitmapSectors = DivideRoundingUp(h.hashBitmapBytes, kSectorSize);
    h.journalBitmapSectors = DivideRoundingUp(h.journalBitmapBytes, kSectorSize);
    // The order on disk is header, journal bitmap, hash bitmap, hash area. The bitmaps follow each
    // other without a gap, and the hash area starts at the next multiple of 128: a hash bitmap
    // that ends before sector 130 puts it at sector 256.
    h.journalBitmapSector = kDigestHeaderSectors;
    h.hashBitmapSector = kDigestHeaderSectors + h.journalBitmapSectors;
    h.hashAreaSector = RoundUp(h.hashBitmapSector + h.hashBitmapSectors, kHashAreaAlignment);
    h.one = 1;
    h.ioBlockSectors = h.extendedEntries != 0 ? kExtendedIoBlockSectors : kIoBlockSectors;
    // The sectors that the hashes of one journal unit take up. With 20-byte entries, a journal
    // unit of 1 MiB, hash units of 4 KiB and 512-byte sectors, that is 256 hashes or 5120 bytes,
    // which is 10 sectors. The multiplication is done first, so that the division loses as little
    // as possible.
    h.hashSectorsPerJournalUnit =
        uint64_t{h.entrySize} * kDigestJournalUnitBytes / (uint64_t{kDigestHashUnitBytes} * kSectorSize);
    // The bitmaps have to be zero before the header is stored: a header that matches the data,
    // over old bitmaps, would make stale hash bits count as current ones.
    if (const DigestLibError error = ZeroBitmaps(); error != DigestLibError::Success) {
        return error;
    }
    return Flush(1);
}

// Clears the hash bits of the journal units from `firstJournal` up to, but not including,
// `endJournal`. With 256 hash units in a journal unit, units 2 and 3 become bits 512 to 1023,
// which lie in the first sector of the bitmap. It works on the disk's copy alone; a bitmap that
// was loaded into memory earlier does not follow. The header has to be sound, since its hash unit
// size is a divisor here.
DigestLibError DigestIO::ClearHashBits(uint64_t firstJournal, uint64_t endJournal) {
    const uint64_t perJournal = header().journalUnitBytes / header().hashUnitBytes;
    // The last journal unit can stand for more hash units than the disk has. Cutting both ends to
    // the bits of the bitmap keeps the run inside it, and a run that lies wholly beyond it becomes
    // empty.
    const uint64_t limit = uint64_t{header().hashBitmapBytes} * 8;
    const uint64_t first = std::min(firstJournal * perJournal, limit);
    const uint64_t end = std::min(endJournal * perJournal, limit);
    if (first >= end) {
        return DigestLibError::Success;
    }
    const uint64_t firstSector = first / kBitsPerSector;
    const uint64_t endSector = DivideRoundingUp(end, kBitsPerSector);
    for (uint64_t sector = firstSector; sector < endSector;) {
        const uint64_t count = std::min(kHashZeroPiece, endSector - sector);
        AlignedBuffer bits(count * kSectorSize);
        const uint64_t at = header().hashBitmapSector + sector;
        // Whole sectors are read first because the run may begin or end in the middle of one, and
        // the neighbouring bits there have to survive the write.
        if (Failed(digest().Read(at, bits.view()))) {
            Log("DIGESTLIB-FILE : %s: could not read hash bitmap for disk at             offset %I64x.\n",
                "DigestLibReconcileHashBitmap", at);
            return DigestLibError::Io;
        }
        const uint64_t base = sector * kBitsPerSector;
        // The bounds are cut to both the run and the piece in hand, so a run over several pieces
        // clears its own part in each. Subtracting `base` turns the number within the bitmap into
        // one within the buffer.
        for (uint64_t bit = std::max(first, base); bit < std::min(end, base + count * kBitsPerSector); ++bit) {
            ClearBit(bits.view(), bit - base);
        }
        if (Failed(digest().Write(at, bits.view()))) {
            Log("DIGESTLIB-FILE : %s: could not write hash bitmap for disk at             offset %I64x.\n",
                "DigestLibReconcileHashBitmap", at);
            return DigestLibError::Io;
        }
        sector += count;
    }
    return DigestLibError::Success;
}

// Forgets the hashes of each journal unit marked as changed, then clears the mark. With
// `mergeFrom`, the units in which that disk reports allocated chunks count as marked too. The
// bitmap is worked through in pieces of up to 512 sectors, directly on the disk, so bitmaps meant
// to show the result have to be loaded afterwards. A read-only file is left as it is and the call
// succeeds.
DigestLibError DigestIO::ProcessJournal(DiskLibHandle* mergeFrom) {
    if (readOnly()) {
        return DigestLibError::Success;
    }
    const uint64_t units = header().numJournalUnits;
    // The smaller of the sectors that the header gives the bitmap and those that its units need,
    // so trailing sectors without any unit are not read.
    const uint64_t sectors = std::min<uint64_t>(header().journalBitmapSectors, DivideRoundingUp(units, kBitsPerSector));
    const uint64_t journalSectors = header().journalUnitBytes / kSectorSize;
    bool found = false;
    for (uint64_t sector = 0; sector < sectors;) {
        const uint64_t count = std::min(kJournalReadPiece, sectors - sector);
        AlignedBuffer bits(count * kSectorSize);
        const uint64_t at = header().journalBitmapSector + sector;
        if (Failed(digest().Read(at, bits.view()))) {
            Log("DIGESTLIB-FILE : %s: could not read journal bitmap for disk at             offset %I64x.\n", path(),
                at);
            return DigestLibError::Io;
        }
        const uint64_t base = sector * kBitsPerSector;
        // The last sector usually has more bits than there are units left; the bits past the last
        // unit are not looked at.
        const uint64_t end = std::min(units, base + count * kBitsPerSector);
        if (mergeFrom != nullptr) {
            BitVector allocated;
            // One chunk is one journal unit, so bit i of the answer belongs to unit `base + i`.
            // The count fits into 32 bits: a piece has at most 512 sectors, which is 2097152 bits
            // with 512-byte sectors.
            const AllocatedChunksRequest request{.links = {0, 1},
                                                 .chunkSize = journalSectors,
                                                 .startSector = base * journalSectors,
                                                 .maxChunks = static_cast<uint32_t>(end - base)};
            if (const DiskLibError error = DiskLib_GetAllocatedSectorChunksInRange(*mergeFrom, request, &allocated);
                Failed(error)) {
                Log("DIGESTLIB-FILE : %s: could not retrieve allocation bitmap: %s (%d).\n", path(),
                    DiskLib_Err2String(error), error);
                return DigestLibError::DiskLibError;
            }
            // Stops at the shorter of the answer and the piece, since the answer need not have
            // exactly one bit for each unit asked about.
            for (uint32_t i = 0; i < allocated.numBits() && base + i < end; ++i) {
                if (allocated.Test(i)) {
                    SetBit(bits.view(), i);
                }
            }
        }
        for (uint64_t unit = base; unit < end;) {
            if (!TestBit(bits.view(), unit - base)) {
                ++unit;
                continue;
            }
            // Collects neighbouring marked units into one run, so that the hash bitmap is read and
            // written once for the run and not once for each unit. With units 1, 2 and 4 marked,
            // the calls are ClearHashBits(1, 3) and ClearHashBits(4, 5).
            uint64_t runEnd = unit;
            while (runEnd < end && TestBit(bits.view(), runEnd - base)) {
                // Clears the mark in the buffer alone. The disk keeps its marks until the write
                // after this loop.
                ClearBit(bits.view(), runEnd - base);
                ++runEnd;
            }
            found = true;
            if (ClearHashBits(unit, runEnd) != DigestLibError::Success) {
                Log("DIGESTLIB-FILE : %s: hash bitmap reconcile error at journal                  offset %I64x.\n",
                    path(), unit);
                return DigestLibError::Io;
            }
            unit = runEnd;
        }
        // Comes after the hash bits of the whole piece are cleared on disk. If the work stops
        // before this write, the marks are still there and the next open does the piece again; the
        // other order could lose the marks and keep stale hashes.
        if (Failed(digest().Write(at, bits.view()))) {
            Log("DIGESTLIB-FILE : %s: could not write journal bitmap for disk at                 offset %I64x.\n",
                path(), at);
            return DigestLibError::Io;
        }
        sector += count;
    }
    // The header is written only when a marked unit was found, so opening a digest with an empty
    // journal leaves its header alone.
    return found ? Flush(1) : DigestLibError::Success;
}

}  // namespace

DigestLibError DigestLibFileFlush(DigestLibFile& file, uint8_t clean, DigestParts parts) {
    return DigestIO(file).Flush(clean, parts);
}

// Loads both bitmaps or neither: they are read into local vectors and moved into the file once
// both reads succeeded. After an error, the file keeps whatever bitmaps it had.
DigestLibError DigestLibFileLoadBitmaps(DigestLibFile& file) {
    DigestIO io(file);
    const DigestLibHeader& h = file.header();
    // Needed although the open checks the header too, since a read-only open succeeds with a
    // header that did not pass, and an open without the check reads none.
    if (!DigestLibHeaderIsSound(h, file.digestCapacity_)) {
        return DigestLibError::Invalid;
    }
    std::optional<BitVector> journal = BitVector::Alloc(h.numJournalUnits);
    std::optional<BitVector> hash = BitVector::Alloc(h.numHashUnits);
    if (!journal || !hash) {
        return DigestLibError::Mem;
    }
    const auto load = [&](BitVector& bits, uint64_t sector, uint64_t bytes) {
        // The vector's byte length and the byte count in the header need not be the same, so the
        // shorter one is read.
        return io.ReadBitmap(sector, bits.bytes().first(std::min<uint64_t>(bytes, bits.bytes().size())));
    };
    if (const DigestLibError error = load(*journal, h.journalBitmapSector, h.journalBitmapBytes);
        error != DigestLibError::Success) {
        return error;
    }
    if (const DigestLibError error = load(*hash, h.hashBitmapSector, h.hashBitmapBytes);
        error != DigestLibError::Success) {
        return error;
    }
    file.journalBitmap_ = std::move(journal);
    file.hashBitmap_ = std::move(hash);
    return DigestLibError::Success;
}

// Without `mergeAllocation` only the marks in the journal count; with it, so do the units
// allocated in the data disk that the file was opened for.
DigestLibError DigestLibFileProcessJournal(DigestLibFile& file, bool mergeAllocation) {
    return DigestIO(file).ProcessJournal(mergeAllocation ? file.data_ : nullptr);
}

namespace {

// Removes the entries of the data disk that name a digest disk that is gone.
void ForgetDigest(DiskLibHandle& data, const std::string& path) {
    if (const DiskLibError error = DiskLib_RemoveDBValue(data, kDigestFileNameKey); Failed(error)) {
        Log("DIGESTLIB-FILE : %s: could not remove DDB_DIGEST : %s (%d).\n", path, DiskLib_Err2String(error), error);
    }
    if (const DiskLibError error = DiskLib_RemoveDBValue(data, kDigestTypeKey); Failed(error)) {
        Log("DIGESTLIB-FILE : %s: could not remove DDB_DIGEST_TYPE : %s (%d).\n", path, DiskLib_Err2String(error),
            error);
    }
}

DigestLibError CheckDigestFlag(const DiskLibHandle& digest, const std::string& path) {
    std::optional<std::string> flag;
    (void)DiskLib_GetDBValue(digest, kIsDigestKey, &flag);
    if (flag && StrUtil_CaselessEquals(*flag, "true")) {
        return DigestLibError::Success;
    }
    if (flag) {
        Log("DIGESTLIB-FILE : %s: DDB_DIGEST_FLAG is not set to TRUE.\n", path);
    } else {
        Log("DIGESTLIB-FILE : %s: DDB_DIGEST_FLAG is likely not set.\n", path);
    }
    return DigestLibError::Failed;
}

}  // namespace

namespace {

// `what` is a log format that takes the path, the error's text and the error's number, in that
// order. The result is the same code for every disk error, so a caller can log and return in one
// statement.
DigestLibError LogDiskFailure(const char* what, const std::string& path, DiskLibError error) {
    Log(what, path, DiskLib_Err2String(error), error);
    return DigestLibError::DiskLibError;
}

// Makes a child digest anew over its parent digest: the parent's header with this disk's content ID, and the hashes
// of every journal unit in which the data disk holds data of its own forgotten.
DigestLibError RebuildChildDigest(DigestLibFile& f, DiskLibHandle& data, uint32_t cid) {
    const std::string& path = f.path_;
    const std::string parentPath = DiskLibMakePathRelativeToDisk(path, *f.parentDigest_);
    // The handle is destroyed before the result is looked at, so the old disk is no longer held
    // when its files are deleted and created again under the same path.
    const DiskLibError closed = f.digest_->Close();
    f.digest_.reset();
    if (Failed(closed)) {
        return LogDiskFailure("DIGESTLIB-FILE : %s: close failed: %s (%d).\n", path, closed);
    }
    if (const DiskLibError error = DiskLib_Unlink(path, nullptr); Failed(error)) {
        return LogDiskFailure("DIGESTLIB-FILE : %s: unlink failed: %s (%d).\n", path, error);
    }
    {
        // The block ends the parent's handle before the new child is opened, since that open takes
        // the parent as well and both ask for locks.
        DiskLibHandlePtr parent;
        if (const DiskLibError error = DiskLib_Open(parentPath, OpenFlag::ReadOnly | OpenFlag::Lock, nullptr, &parent);
            Failed(error)) {
            Log("DIGESTLIB-FILE : %s: open of '%s' failed: %s (%d).\n", path, parentPath, DiskLib_Err2String(error),
                error);
            return DigestLibError::DiskLibError;
        }
        DiskLibCreateParam request;
        if (const DiskLibError error = DiskLib_CreateChildCreateParam(*parent, path, &request); Failed(error)) {
            return LogDiskFailure("DIGESTLIB-FILE : %s: could not create child param: %s (%d).\n", path, error);
        }
        ObjLibExtParams objParams;
        if (const DiskLibError error =
                DiskLib_CreateObjExtParams(path, request.createType, ObjLibObjType::File, std::nullopt, 0, &objParams);
            Failed(error)) {
            return LogDiskFailure("DIGESTLIB-FILE : %s: could not create child param: %s (%d).\n", path, error);
        }
        request.objParams = objParams;
        if (const DiskLibError error = DiskLib_CreateChild(*parent, request); Failed(error)) {
            return LogDiskFailure("DIGESTLIB-FILE : %s: could not create child disk: %s (%d).\n", path, error);
        }
        if (const DiskLibError error = parent->Close(); Failed(error)) {
            return LogDiskFailure("DIGESTLIB-FILE : %s: close failed: %s (%d).\n", path, error);
        }
    }
    // The old value is kept and put back rather than set to false, so that an open nested inside
    // another digest's open does not switch the guard off for the outer one.
    const bool outer = std::exchange(openingDigest, true);
    const DiskLibError opened =
        DiskLib_Open(path, OpenFlag::Lock | OpenFlag::Parent | OpenFlag::KeepContentId, nullptr, &f.digest_);
    openingDigest = outer;
    if (Failed(opened)) {
        Log("DIGESTLIB-FILE : %s: open of '%s' failed: %s (%d).\n", path, path, DiskLib_Err2String(opened), opened);
        return DigestLibError::DiskLibError;
    }
    (void)DiskLib_SetDBValue(*f.digest_, kIsDigestKey, "true");
    // The disk under the path is a new one, so the capacity noted from the old disk has to be
    // replaced before the header is measured against it.
    f.digestCapacity_ = f.digest_->chain().capacity();

    // Made only now because it keeps a reference to the digest disk, which was just replaced.
    DigestIO io(f);
    AlignedBuffer stored;
    if (const DigestLibError error = io.ReadHeader(&stored); error != DigestLibError::Success) {
        Log("DIGESTLIB-FILE : %s: read of digest header failed: %s (%d).\n", path, DigestLib_Err2String(error), error);
        return DigestLibError::Io;
    }
    // Nothing has been written to the new child's sectors yet, so this is the parent digest's
    // header. It is judged again here, since its soundness depends on the disk that holds it.
    const auto header = LoadRecord<DigestLibHeader>(stored.view());
    if (header.magic != kDigestMagic || !DigestLibHeaderIsSound(header, f.digestCapacity_)) {
        Log("DIGESTLIB-FILE : %s: corrupted header 0x%x.\n", path, header.magic.get());
        return DigestLibError::Io;
    }
    f.header_ = std::move(stored);
    // Changed in memory first; it reaches the disk with the writes below. Without the data disk's
    // own content ID, the next open would find a mismatch and rebuild the digest again.
    f.header().cid = cid;
    if (const DiskLibError error = data.Read(0, MutableByteView(f.header().sectorZero)); Failed(error)) {
        Log("DIGESTLIB-FILE : %s: read failed with: %s (%d).\n", path, DiskLib_Err2String(error), error);
        return DigestLibError::Io;
    }
    f.header().hasSectorZero = 1;
    // The hashes taken over from the parent describe the parent's data. Units that the data disk
    // has written itself get their hash bits cleared here, so that those hashes are not used for
    // changed content.
    if (const DigestLibError error = io.ProcessJournal(&data); error != DigestLibError::Success) {
        return error;
    }
    // ProcessJournal stores the header only when it found a marked unit. This write makes sure
    // that the new content ID and sector zero are stored in the other case too.
    return io.Flush(1);
}

}  // namespace

namespace {

constexpr const char* kFileOpen = "DigestLib_FileOpen";
constexpr MXUserRank kDigestIoRank = 0xf0005004;
constexpr uint64_t kIoBlockSlackSectors = 8;

// Opens the digest disk of `f` and reads what the open needs of it: its capacity, its hashes and, for a child digest,
// its parent's file.
DigestLibError OpenDigestDisk(DigestLibFile& f, DiskLibHandle& data) {
    const std::string& path = f.path_;
    DiskLibInfo info;
    // The digest needs its content ID kept, because writing hashes is no change of the data that
    // the ID stands for. NoFilters is a wish about the data disk and is taken out for this open.
    const OpenFlags digestOpen = f.openFlags_.Without(OpenFlag::NoFilters) | OpenFlag::KeepContentId;
    const bool outer = std::exchange(openingDigest, true);
    const DiskLibError opened = DiskLib_OpenWithInfo(path, digestOpen, nullptr, &f.digest_, &info);
    openingDigest = outer;
    if (Failed(opened)) {
        Log("DIGESTLIB-FILE : %s: could not open digest disk '%s': %s (%d).\n", kFileOpen, path,
            DiskLib_Err2String(opened), opened);
        if (opened == DiskLibError::FileNotFound) {
            Log("DIGESTLIB-FILE :%s : digest disk '%s' not present.\n", kFileOpen, path);
            ForgetDigest(data, path);
            return DigestLibError::FileNotFound;
        }
        return DigestLibError::Failed;
    }
    if (const DigestLibError error = CheckDigestFlag(*f.digest_, path); error != DigestLibError::Success) {
        return error;
    }
    f.digestCapacity_ = info.capacity;
    // A missing hash is logged and does not stop the open.
    if (Failed(CryptoHash_FromString("SHA-1", &f.sha1_)) || Failed(CryptoHash_FromString("SHA-256", &f.sha256_))) {
        Log("DIGESTLIB-FILE : %s: crypto hash failure.\n", kFileOpen);
    }
    if (f.digest_->chain().numLinks() > 1) {
        DiskChainInfo chainInfo;
        if (f.digest_->chain().GetInfo(&chainInfo).ok()) {
            // Index 0 is the digest's own link, so index 1 is its direct parent. Whether this name
            // is set decides later if a bad header is rebuilt over the parent or made from
            // nothing; without chain information it stays unset.
            f.parentDigest_ = chainInfo.links[1].fileName;
        }
    }
    return DigestLibError::Success;
}

// Whether the stored header must be made anew: it is damaged, was left in a state that it cannot recover from, or
// belongs to other data than the disk's content ID says.
bool HeaderNeedsReinit(const DigestLibHeader& h, uint32_t cid, uint64_t digestCapacity) {
    if (h.magic != kDigestMagic) {
        Log("DIGESTLIB-FILE : %s: invalid magic 0x%x.\n", kFileOpen, h.magic.get());
        return true;
    }
    // An unset clean flag alone is no reason to start over, since the journal tells which hashes
    // to drop. Only together with a zero journal unit, which leaves nothing to replay by, is the
    // header given up.
    if (h.clean == 0 && h.journalUnitBytes == 0) {
        Log("DIGESTLIB-FILE : %s: header not valid.\n", kFileOpen);
        return true;
    }
    // The content ID of the data disk changes when its data is written without the digest taking
    // part, so a different ID means that the hashes describe other content.
    if (h.cid != cid) {
        Log("DIGESTLIB-FILE : %s: CID mismatch -> disk=0x%x, header=0x%x.\n", kFileOpen, cid, h.cid.get());
        return true;
    }
    if (!DigestLibHeaderIsSound(h, digestCapacity)) {
        Log("DIGESTLIB-FILE : %s: header not valid.\n", kFileOpen);
        return true;
    }
    return false;
}

// Reads the header and brings it in line with the data disk: a sound one recovers its journal, another is made anew
// (a base digest's from the data, a child digest's over its parent), unless the digest is read-only.
DigestLibError LoadHeader(DigestLibFile& f, DiskLibHandle& data) {
    DigestIO io(f);
    AlignedBuffer stored;
    if (const DigestLibError error = io.ReadHeader(&stored); error != DigestLibError::Success) {
        Log("DIGESTLIB-FILE : %s: could not read digest header for disk '%s': %s (%d).\n", kFileOpen, f.path_,
            DigestLib_Err2String(error), error);
        return DigestLibError::Failed;
    }
    // Stored before it is judged, since the read-only way keeps the header whatever it holds.
    f.header_ = std::move(stored);
    uint32_t cid = 0;
    uint64_t capacity = 0;
    if (const DiskLibError error = ContentIdAndCapacity(data, &cid, &capacity); Failed(error)) {
        Log("DIGESTLIB-FILE : %s: could not get disk info: %s (%d).\n", kFileOpen, DiskLib_Err2String(error), error);
        return DigestLibError::Failed;
    }
    if (!HeaderNeedsReinit(f.header(), cid, f.digestCapacity_)) {
        if (io.ProcessJournal(nullptr) != DigestLibError::Success) {
            Log("DIGESTLIB-FILE : %s: could not process journal for disk '%s'.\n", kFileOpen, f.path_);
            return DigestLibError::Failed;
        }
        return DigestLibError::Success;
    }
    // Succeeds with a header that did not pass. Code that uses its sizes afterwards has to test
    // them first, as DigestLibFileLoadBitmaps does.
    if (f.openFlags_.Has(OpenFlag::ReadOnly)) {
        Log("DIGESTLIB-FILE : %s: Digest opened read-only, skipping digest          header re-init 0x%x\n", kFileOpen,
            f.header().magic.get());
        return DigestLibError::Success;
    }
    // RebuildChildDigest replaces the disk that `io` refers to, so `io` must not be used after
    // this statement.
    const DigestLibError error =
        f.parentDigest_ ? RebuildChildDigest(f, data, cid) : io.InitHeader(data, capacity, cid, true);
    if (error != DigestLibError::Success) {
        Log("DIGESTLIB-FILE : %s: could not init digest header: %s (%d).\n", kFileOpen, DigestLib_Err2String(error),
            error);
        return DigestLibError::Failed;
    }
    return DigestLibError::Success;
}

}  // namespace

// Opens the digest and gives the file to `out`. Success with an empty `out` is possible: flags
// that ask for no filters, without keeping parent access, mean that no digest is wanted. A caller
// has to test the pointer as well as the result. On any error `out` stays empty.
DigestLibError DigestLib_FileOpen(const std::string& digestPath, DiskLibHandle& data, OpenFlags flags,
                                  uint32_t passThrough0, uint32_t passThrough1, DigestLibFilePtr* out) {
    out->reset();
    if (flags.Has(OpenFlag::NoFilters) && !flags.Has(OpenFlag::KeepParentAccess)) {
        return DigestLibError::Success;
    }
    auto file = std::make_unique<DigestLibFile>();
    DigestLibFile& f = *file;
    f.path_ = digestPath;
    f.data_ = &data;
    f.openFlags_ = flags;
    f.digestFlags_ = flags | OpenFlag::KeepContentId;
    f.passThrough_[0] = passThrough0;
    f.passThrough_[1] = passThrough1;
    if (const DigestLibError error = OpenDigestDisk(f, data); error != DigestLibError::Success) {
        return error;
    }
    // A digest opened for its entries alone, or without I/O, is not checked against the data.
    const bool checkHeader = !flags.Has(OpenFlag::NoFilters) && !flags.Has(OpenFlag::NoIO);
    // A file returned here has no checked header, no I/O semaphore and no buffer pool, so it
    // serves for reaching the digest disk and its entries, not for hash I/O.
    if (!checkHeader) {
        *out = std::move(file);
        return DigestLibError::Success;
    }
    if (const DigestLibError error = LoadHeader(f, data); error != DigestLibError::Success) {
        return error;
    }
    f.ioSemaphore_ = std::make_unique<MXUserSemaphore>("TUVO Digest IO Sema", kDigestIoRank);
    // Needs the loaded header, because the buffers are sized by its I/O block. With 1280 sectors
    // and the 8 extra ones, a buffer has 1288 sectors, or 659456 bytes at 512 bytes a sector.
    f.ioPool_ = std::make_unique<BlockPool>((uint64_t{f.header().ioBlockSectors} + kIoBlockSlackSectors) * kSectorSize);
    *out = std::move(file);
    return DigestLibError::Success;
}

namespace {

// Reads the header back from the digest disk; nothing is written. The clean flag found there is
// remembered for DigestLib_FileReattach, and the loaded header is replaced only by one with the
// right magic and a set clean flag. A detached file, or one without I/O, succeeds at once.
DigestLibError Sync(DigestLibFile& file) {
    DigestLibFile& f = file;
    if (f.openFlags_.Has(OpenFlag::NoIO) || f.detached_) {
        return DigestLibError::Success;
    }
    DigestIO io(f);
    AlignedBuffer stored;
    if (io.ReadHeader(&stored) != DigestLibError::Success) {
        return DigestLibError::Io;
    }
    const auto header = LoadRecord<DigestLibHeader>(stored.view());
    f.cleanAtSync_ = header.clean;
    if (header.magic == kDigestMagic && header.clean != 0) {
        f.header_ = std::move(stored);
    }
    return DigestLibError::Success;
}

}  // namespace

// Takes the file over, so it is gone after the call whatever the result. The digest disk is closed
// even when reading the header back failed, and the first error is the one returned. No file at
// all counts as success.
DigestLibError DigestLib_FileClose(DigestLibFilePtr file) {
    if (file == nullptr) {
        return DigestLibError::Success;
    }
    DigestLibFile& f = *file;
    DigestLibError result = DigestLibError::Success;
    // Files opened without I/O, or for their entries alone, had no header loaded on open, so none
    // is read back here.
    const bool sync = !f.openFlags_.Has(OpenFlag::NoIO) &&
                      !(f.openFlags_.Has(OpenFlag::NoFilters) && f.openFlags_.Has(OpenFlag::KeepParentAccess));
    if (sync) {
        result = Sync(f);
    }
    if (f.digest_ != nullptr) {
        if (const DiskLibError error = f.digest_->Close(); Failed(error)) {
            Log("DIGESTLIB-FILE : %s: error closing the digest disk: %s (%d).\n", f.path_, DiskLib_Err2String(error),
                error);
            // Keeps an earlier error from the header, which would otherwise be hidden by the later
            // one.
            if (result == DigestLibError::Success) {
                result = DigestLibError::Failed;
            }
        }
    }
    return result;
}

// Destroys the file without reading the header back and without closing the digest disk by a call
// whose result could be seen.
void DigestLib_FileFree(DigestLibFilePtr file) {
    file.reset();
}

// The mark is set after a successful header read, because the mark makes Sync return at once. That
// also makes a second detach succeed without touching the disk.
DigestLibError DigestLib_FileDetach(DigestLibFile& file) {
    const DigestLibError result = Sync(file);
    if (result == DigestLibError::Success) {
        file.detached_ = true;
    }
    return result;
}

DigestLibError DigestLib_FileReattach(DigestLibFile& file) {
    DigestLibFile& f = file;
    f.detached_ = false;
    if (f.openFlags_.Has(OpenFlag::NoIO) || f.digest_ == nullptr) {
        return DigestLibError::Success;
    }
    // Writes the header with the clean flag that the last Sync found on disk, so a detach and a
    // reattach leave the flag as it was. It relies on DigestLib_FileDetach having run before.
    return DigestIO(f).Flush(f.cleanAtSync_);
}

// Opens the disk to look at its flag, lets go of it and then deletes it. A disk that cannot be
// opened or that has no flag is left in place, and the call fails.
DigestLibError DigestLib_FileUnlink(const std::string& digestPath) {
    DiskLibError result;
    {
        // The handle lives in a block of its own, so it is gone before DiskLib_Unlink works on the
        // same path.
        DiskLibHandlePtr digest;
        // With its parents: the digest of a clone of one link has the flag only in the digest it was copied from.
        result = DiskLib_Open(digestPath, OpenFlag::NoIO | OpenFlag::Lock | OpenFlag::Parent, nullptr, &digest);
        if (result.ok() && CheckDigestFlag(*digest, digestPath) != DigestLibError::Success) {
            // Only a disk that says it is a digest is deleted as one, whatever names it.
            result = DiskLibError::Inval;
        }
        if (digest != nullptr) {
            (void)digest->Close();
        }
    }
    if (result.ok()) {
        result = DiskLib_Unlink(digestPath, nullptr);
    }
    if (Failed(result)) {
        Log("DIGESTLIB-FILE : %s: could not unlink digest disk '%s': %s (%d).\n", __func__, digestPath,
            DiskLib_Err2String(result), result);
        return DigestLibError::DiskLibError;
    }
    return DigestLibError::Success;
}

// Answers whether the digest at the path has a sound header for the given content ID. Each failure
// on the way, from the open to the read, gives false, so false does not prove that the digest
// belongs to another disk. Nothing is changed.
bool DigestLib_BelongsTo(const std::string& digestPath, uint32_t cid) {
    DiskLibHandlePtr digest;
    if (Failed(DiskLib_Open(digestPath, OpenFlag::ReadOnly | OpenFlag::Lock | OpenFlag::Parent, nullptr, &digest))) {
        return false;
    }
    AlignedBuffer stored(sizeof(DigestLibHeader));
    const bool read = digest->Read(0, stored.view()).ok();
    // Taken while the disk is open, since the header is measured against it after the close.
    const uint64_t capacity = digest->chain().capacity();
    (void)digest->Close();
    if (!read) {
        return false;
    }
    const auto header = LoadRecord<DigestLibHeader>(stored.view());
    return header.magic == kDigestMagic && header.cid == cid && DigestLibHeaderIsSound(header, capacity);
}

namespace {

constexpr const char* kFlushMetaData = "DigestLib_FlushMetaDataToDisk";

// A fresh header for the new digest, which then holds no hashes of the source's.
DigestLibError InitFreshDigest(const DigestLibFile& source, DiskLibHandle& digest, uint32_t newCid, uint64_t capacity) {
    DigestLibFile fresh;
    fresh.path_ = source.path_;
    const DigestLibError result = DigestIO(fresh, digest).InitHeader(digest, capacity, newCid, false);
    if (result != DigestLibError::Success) {
        Log("DIGESTLIB-FILE : %s: could not init digest header: %s (%d).\n", kFlushMetaData,
            DigestLib_Err2String(result), result);
    }
    return result;
}

// Opens the source's digest disk by its path, read-only. One that another user holds locked cannot be read: the new
// digest gets a fresh header in its place, and `*freshHeader` says so.
DigestLibError OpenSourceDigest(const DigestLibFile& source, DiskLibHandle& digest, uint32_t newCid, uint64_t capacity,
                                DiskLibHandlePtr* opened, bool* freshHeader) {
    const OpenFlags flags = OpenFlag::ReadOnly | OpenFlag::Lock;
    const DiskLibError error = DiskLib_Open(source.path_, flags, nullptr, opened);
    if (!Failed(error)) {
        return DigestLibError::Success;
    }
    if (error == DiskLib_MakeErrorFromFileIO(FileIOResult::Lock)) {
        Log("DIGESTLIB-FILE : %s: open (0x%x) failed with lock failure: %s (0x%x).\n", kFlushMetaData, flags.bits(),
            DiskLib_Err2String(error), error);
        if (InitFreshDigest(source, digest, newCid, capacity) == DigestLibError::Success) {
            *freshHeader = true;
            return DigestLibError::Success;
        }
    }
    Log("DIGESTLIB-FILE : %s: open (0x%x) failed: %s (0x%x).\n", kFlushMetaData, flags.bits(),
        DiskLib_Err2String(error), error);
    return DigestLibError::DiskLibError;
}

// The header of the source digest `from`, which must be sound for the disk that holds it.
DigestLibError ReadSourceHeader(DiskLibHandle& from, const std::string& path, DigestLibHeader* header) {
    AlignedBuffer stored(sizeof(DigestLibHeader));
    if (const DiskLibError error = from.Read(0, stored.view()); Failed(error)) {
        Log("DIGESTLIB-FILE : %s: could not read digest header for disk '%s': %s (%d).\n", kFlushMetaData, path,
            DiskLib_Err2String(error), error);
        return DigestLibError::Io;
    }
    *header = LoadRecord<DigestLibHeader>(stored.view());
    const DigestLibHeader& h = *header;
    // A zero start of the hash area is refused here because CopyMetadata takes it as the length to
    // copy, and nothing would be left to hold the header.
    if (h.magic != kDigestMagic || h.hashAreaSector == 0 || !DigestLibHeaderIsSound(h, from.chain().capacity())) {
        Log("DIGESTLIB-FILE : %s: digest header is corrupted (magic 0x%x, offset=%I64u).\n", kFlushMetaData,
            h.magic.get(), h.hashAreaSector.get());
        return DigestLibError::Invalid;
    }
    return DigestLibError::Success;
}

// Whether the source's data disk has changed since the hashes of its digest were made.
bool SourceDataChanged(const DigestLibFile& source, const DigestLibHeader& header) {
    uint32_t sourceCid = header.cid;
    return source.data_ != nullptr && DiskLib_GetContentID(*source.data_, &sourceCid).ok() && sourceCid != header.cid;
}

// The start of the new digest: the source digest's sectors before its hash area, in whole grains of the new digest,
// with the header saying the new content ID.
DigestLibError CopyMetadata(DiskLibHandle& from, DiskLibHandle& digest, DigestLibHeader header, uint32_t newCid) {
    header.cid = newCid;
    int32_t grain = 0;
    (void)DiskLibDBGetInt(digest, "grain", 0, &grain);
    // A missing, unreadable, zero or negative entry gives the default of 128 sectors, which also
    // keeps the rounding below from dividing by zero.
    const uint64_t grainSectors = grain > 0 ? static_cast<uint64_t>(grain) : kDefaultDigestGrain;
    // With a hash area at sector 384 and a grain of 256, 512 sectors are copied. The limit keeps
    // the read inside a source that ends before the next grain does.
    const uint64_t sectors = std::min(RoundUp(header.hashAreaSector.get(), grainSectors), from.chain().capacity());
    AlignedBuffer metadata(sectors * kSectorSize);
    if (const DiskLibError error = from.Read(0, metadata.view()); Failed(error)) {
        Log("DIGESTLIB-FILE : %s: read failed: %s (%d).\n", kFlushMetaData, DiskLib_Err2String(error), error);
        return DigestLibError::Io;
    }
    // Put over the start of the buffer, so that header and bitmaps go out in one write and the
    // source's content ID is not stored in the new digest first.
    StoreRecord(metadata.view(), 0, header);
    if (const DiskLibError error = digest.Write(0, metadata.view()); Failed(error)) {
        Log("DIGESTLIB-FILE : %s: write failed: %s (%d).\n", kFlushMetaData, DiskLib_Err2String(error), error);
        return DigestLibError::Io;
    }
    return DigestLibError::Success;
}

}  // namespace

// Gives a new digest disk its metadata: a copy of the source digest's when that one can be read
// and is current, or an empty start otherwise. The header gets `newCid`, which has to be the
// content ID of the new data disk, since opening the digest later compares the two. `capacity` is
// that of the data and is used for an empty start.
DigestLibError DigestLib_FlushMetaDataToDisk(uint32_t newCid, DiskLibHandle& digest, DigestLibFile& source,
                                             uint64_t capacity) {
    DiskLibHandlePtr opened;
    DiskLibHandle* from = source.digest_.get();
    // A source without I/O cannot be read through its own handle, so its digest is opened again by
    // path for the time of the copy.
    if (source.openFlags_.Has(OpenFlag::NoIO) || from == nullptr) {
        bool freshHeader = false;
        if (const DigestLibError result = OpenSourceDigest(source, digest, newCid, capacity, &opened, &freshHeader);
            result != DigestLibError::Success || freshHeader) {
            return result;
        }
        from = opened.get();
    }
    DigestLibHeader header;
    if (const DigestLibError error = ReadSourceHeader(*from, source.path_, &header); error != DigestLibError::Success) {
        return error;
    }
    // Hashes that describe an older content of the source disk are no hashes of the new disk: it starts empty.
    if (SourceDataChanged(source, header)) {
        return InitFreshDigest(source, digest, newCid, capacity);
    }
    if (const DigestLibError error = CopyMetadata(*from, digest, header, newCid); error != DigestLibError::Success) {
        return error;
    }
    if (opened != nullptr) {
        (void)opened->Close();
    }
    return DigestLibError::Success;
}

// Glue

std::string DiskLibMakePathRelativeToDisk(const std::string& diskPath, const std::string& sidePath) {
    const size_t slash = diskPath.rfind('/');
    if (slash == std::string::npos || File_IsFullPath(sidePath)) {
        return sidePath;
    }
    const size_t cut = sidePath.find_last_of("/\\");
    const std::string name = cut == std::string::npos ? sidePath : sidePath.substr(cut + 1);
    return diskPath.substr(0, slash + 1) + name;
}

// Compares the directories by name and then as files, so that two names of the same directory also
// count. A path that cannot be made full gives false.
bool DiskLibLiesBesideDisk(const std::string& diskPath, const std::string& sidePath) {
    const std::optional<std::string> disk = File_FullPath(diskPath);
    const std::optional<std::string> side = File_FullPath(DiskLibMakePathRelativeToDisk(diskPath, sidePath));
    if (!disk || !side) {
        return false;
    }
    const std::string diskDirectory = File_GetDirAndBase(*disk).directory;
    const std::string sideDirectory = File_GetDirAndBase(*side).directory;
    return diskDirectory == sideDirectory || File_IsSameFile(diskDirectory, sideDirectory);
}

// Finds, opens and hands over the digest that the disk names. It returns nothing: a digest that
// cannot be opened is logged, and the disk stays usable without one.
void DiskLibDigestAttach(DiskLibHandle& disk, const std::string& diskPath) {
    std::optional<std::string> isDigest;
    (void)DiskLib_GetDBValue(disk, kIsDigestKey, &isDigest);
    // Two guards against following a chain of digests: the thread's flag covers disks opened as a
    // digest by this code, the entry covers a digest that someone opens as an ordinary disk.
    if (openingDigest || (isDigest && StrUtil_CaselessEquals(*isDigest, "true"))) {
        return;
    }
    std::optional<std::string> name;
    if (Failed(disk.chain().leaf().DBGet(kDigestFileNameKey, &name)) || !name) {
        return;
    }
    // A remote disk's entries are the server's answers: its digest is no local file, and a name joined to the
    // connection string would land among the credentials.
    if (DiskLibIsConnectionString(diskPath) || (DiskLibIsHttpUrl(diskPath) && File_IsFullPath(*name))) {
        Log("DISKLIB-LIB   : %s: a remote disk opens without the digest that it names.\n",
            DiskLibPrintableName(diskPath));
        return;
    }
    std::string digestPath = DiskLibMakePathRelativeToDisk(diskPath, *name);
    // A rename moves the disk, then its digest to the name that follows from the disk's new one, and then names it
    // there; a rename cut short between the last two steps leaves the digest where the disk's name says it would be.
    const std::string derived = DiskLibMakeExtentFileName(diskPath, "digest");
    const bool moved =
        !DiskLibIsHttpUrl(diskPath) && !File_Exists(digestPath) && derived != diskPath && File_Exists(derived);
    std::string named = *name;
    if (moved) {
        Log("DISKLIB-LIB   : %s: digest disk '%s' is gone; '%s' is taken in its place.\n",
            DiskLibPrintableName(diskPath), DiskLibPrintableName(digestPath), DiskLibPrintableName(derived));
        digestPath = derived;
        named = File_GetDirAndBase(derived).base;
    }
    // A digest that is not the disk's own is followed read-only: its header is never made anew.
    std::string why;
    // Asked with the name that will be used, so after an unfinished rename it is the derived name
    // that is judged, not the old entry.
    const bool owned = DiskLib_OwnsCompanion(diskPath, DiskCompanion::Digest, named, {}, &why);
    OpenFlags flags = disk.flags();
    if (!owned) {
        Log("DISKLIB-LIB   : %s: digest disk '%s' is not this disk's own, since %s; it is only read.\n",
            DiskLibPrintableName(diskPath), named, why);
        // Read-only also reaches DigestIO through the file's flags, which turns its flushes and
        // the journal replay into calls that do nothing.
        flags.Set(OpenFlag::ReadOnly);
    }
    DigestLibFilePtr file;
    // A disk that names itself would wait on its own lock.
    const DigestLibError error =
        digestPath == diskPath ? DigestLibError::Invalid : DigestLib_FileOpen(digestPath, disk, flags, 0, 0, &file);
    if (error != DigestLibError::Success) {
        Log("DISKLIB-LIB   : %s: could not open digest disk: %s (%d).\n", DiskLibPrintableName(diskPath),
            DigestLib_Err2String(error), error);
        return;
    }
    // Success may come without a file when the flags ask for no filters. The ownership is noted on
    // the file because creating children and cloning both ask for it later.
    if (file != nullptr) {
        file->owned_ = owned;
    }
    disk.SetDigest(std::move(file));
    // The entry is corrected after the digest under the derived name was opened, so a wrong file
    // there does not get its name stored. A failed correction is logged and tried again on the
    // next open.
    if (moved && !disk.flags().Has(OpenFlag::ReadOnly)) {
        const std::string base = File_GetDirAndBase(derived).base;
        if (const DiskLibError stored = DiskLib_SetDBValue(disk, kDigestFileNameKey, base); Failed(stored)) {
            Log("DISKLIB-LIB   : %s: could not name digest disk '%s': %s (%d).\n", DiskLibPrintableName(diskPath), base,
                DiskLib_Err2String(stored), stored);
        }
    }
}

DiskLibError DiskLibDigestDetach(DiskLibHandle& disk) {
    // The digest is taken off the handle before it is closed, so the disk does not refer to a file
    // that is going away. Whatever fails in closing it is returned as DiskLibError::Digest.
    DigestLibFilePtr file = disk.SetDigest(nullptr);
    if (file == nullptr) {
        return kSuccess;
    }
    return DigestLib_FileClose(std::move(file)) == DigestLibError::Success ? kSuccess : DiskLibError::Digest;
}

DiskLibHandle* DiskLibGetDigestHandle(const DiskLibHandle& disk) {
    return disk.digestDisk();
}

bool DiskLibHasDigest(const DiskLibHandle& disk) {
    return disk.digestDisk() != nullptr;
}

// Has three answers: no digest named, which is success with false; a digest that is open, success
// with true; and one that is named but not open, which is `Inval`. The last one lets a caller stop
// before it makes a child whose digest would be missing.
DiskLibError DiskLib_HasDigestAndOpened(const DiskLibHandle& disk, bool* hasDigest) {
    *hasDigest = false;
    std::optional<std::string> name;
    RETURN_IF_ERROR(disk.chain().leaf().DBGet(kDigestFileNameKey, &name));
    if (!name) {
        return kSuccess;
    }
    if (disk.digestDisk() != nullptr) {
        *hasDigest = true;
        return kSuccess;
    }
    Log("DISKLIB-LIB_DIGEST   : %s: could not open digest %s for disk  ...exiting.\n", __func__, *name);
    return DiskLibError::Inval;
}

// Joins two passes of equal length into one progress from 0 to twice the total. With a total of
// 100 and 30 done, equal flags report 30 of 200, and differing flags report 130 of 200. Without a
// function the result is true, and otherwise it is the function's own answer.
bool DiskLibTwoPhaseProgress(const DiskLibTwoPhaseProgressRecord& record, uint64_t done, uint64_t total) {
    if (record.function == nullptr) {
        return true;
    }
    if ((record.phase[0] != 0) != (record.phase[1] != 0)) {
        done += total;
    }
    return record.function(record.data, done, 2 * total);
}

}  // namespace morvantile

namespace morvantile {

DiskLibError DiskLib_CreateDigestObjExtParams(const std::string& digestPath, const std::string& diskPath,
                                              uint32_t objType, ObjLibExtParams* params) {
    auto type = static_cast<ObjLibObjType>(objType);
    // Callers pass 0 when their request names no storage. When the type is not a valid one, it is
    // derived from the path of the data disk, so that the digest goes to the same kind of storage
    // as its disk.
    if (!ObjLib_IsValidObjType(type)) {
        Log("DISKLIB-LIB_DIGEST   : %s: Figuring out the most suitable backing type for digest disk '%s'\n", __func__,
            DiskLibPrintableName(digestPath));
        if (const ObjLibError error = ObjLib_GetObjTypeFromPathName(diskPath, &type); Failed(error)) {
            const DiskLibError result = DiskLib_MakeErrorFromObjLib(error);
            Log("DISKLIB-LIB_DIGEST   :%s : failed to determine digest object type : %s (%d)", __func__,
                DiskLib_Err2String(result), result);
            return result;
        }
    }
    // Only the Skein type is passed on; every other type puts the digest into a plain file. The
    // digest object class below goes with the Skein type alone.
    const ObjLibObjType digestType = type == ObjLibObjType::Skein ? ObjLibObjType::Skein : ObjLibObjType::File;
    const DiskLibCreateType createType =
        digestType == ObjLibObjType::Skein ? DiskLibCreateType::Krell : DiskLibCreateType::MonolithicSparse;
    RETURN_IF_ERROR(DiskLib_CreateObjExtParams(digestPath, createType, digestType, std::nullopt, 0, params));
    if (digestType == ObjLibObjType::Skein) {
        params->objClass = ObjLibObjClass::Digest;
    }
    return kSuccess;
}

// Makes the child of the parent's digest for a new child disk. `*digestChild` is its path, and it
// stays empty when no digest is wanted or an error occurs, which makes the later steps,
// DiskLibDigestPostCreateChild and DiskLibDigestRollback, return at once. `*digestInfo` describes
// the parent's digest as it was before the child, which the rollback needs.
DiskLibError DiskLibDigestCreateChild(DiskLibHandle& parent, const DiskLibCreateParam& request,
                                      ProgressCallback progress, std::string* digestChild, DiskLibInfo* digestInfo) {
    digestChild->clear();
    bool hasDigest = false;
    if (DiskLib_HasDigestAndOpened(parent, &hasDigest) == DiskLibError::Inval) {
        Log("%s: could not open digest for disk.\n", "DiskLib_CreateChild");
        return DiskLibError::Inval;
    }
    if (!hasDigest || request.flags.Has(CreateFlag::NoDigest)) {
        return kSuccess;
    }
    if (!parent.digest()->owned()) {
        Log("%s: the digest of the parent is not its own; the child gets none.\n", "DiskLib_CreateChild");
        return kSuccess;
    }
    DiskLibHandle& digest = *parent.digestDisk();
    DiskLibInfo parentInfo;
    for (const auto& [disk, info] : {std::pair{&parent, &parentInfo}, std::pair{&digest, digestInfo}}) {
        if (const DiskLibError error = DiskLib_GetInfo(*disk, info); Failed(error)) {
            Log("%s: failed to get disk info for parent disk %s (%d).\n", "DiskLib_CreateChild",
                DiskLib_Err2String(error), error);
            return error;
        }
    }
    const std::string name = DiskLibMakeExtentFileName(request.fileName, "digest");
    // Tested before anything is made, so that an existing file under the derived name is neither
    // overwritten nor later removed by a rollback.
    if (File_NameIsTaken(name)) {
        Log(":%s : the digest child '%s' exists already.\n", "DiskLib_CreateChild", DiskLibPrintableName(name));
        return DiskLibError::FileExists;
    }
    DiskLibCreateParam digestRequest;
    RETURN_IF_ERROR(DiskLib_CreateChildCreateParam(digest, name, &digestRequest));
    if (request.createType == DiskLibCreateType::FenloSparse) {
        Log(":%s : digest type of '%s' is krellSparse for the moment\n", __func__, DiskLibPrintableName(name));
        digestRequest.createType = DiskLibCreateType::KrellSparse;
    } else {
        digestRequest.createType = request.createType;
    }
    int32_t grain = 0;
    // The digest child takes the grain of its parent digest, not the one of the data disk's
    // request. For a child made by the storage itself, or without a usable entry, the value from
    // DiskLib_CreateChildCreateParam stays.
    if (!request.flags.Has(CreateFlag::NativeSnapshot) && DiskLibDBGetInt(digest, "grain", 0, &grain).ok() &&
        grain > 0) {
        digestRequest.grainSize = static_cast<uint32_t>(grain);
    }
    ObjLibExtParams objParams;
    const uint32_t objType = request.objParams ? static_cast<uint32_t>(request.objParams->type) : 0;
    RETURN_IF_ERROR(DiskLib_CreateDigestObjExtParams(name, request.fileName, objType, &objParams));
    digestRequest.objParams = objParams;
    // A child that the storage makes has a digest child made the same way.
    digestRequest.flags.Set(CreateFlag::NativeSnapshot, request.flags.Has(CreateFlag::NativeSnapshot));
    digestRequest.flags.Set(CreateFlag::CloneObjectParams, request.flags.Has(CreateFlag::CloneObjectParams));
    if (const DiskLibError error = DiskLib_CreateChild(digest, digestRequest, progress); Failed(error)) {
        Log(":%s : failed to create digest child disk: %s (%d).\n", "DiskLib_CreateChild", DiskLib_Err2String(error),
            error);
        return error;
    }
    *digestChild = name;
    return kSuccess;
}

// Finishes the digest child once the data child exists: marks it as a digest, gives it metadata
// under the child's content ID `cid`, closes it and then names it in the child. The name comes
// last, so the child does not point to a digest that is unfinished or still locked. An empty
// `digestChild` means there is nothing to do.
DiskLibError DiskLibDigestPostCreateChild(DiskLibHandle& parent, DiskLibHandle& child, const std::string& digestChild,
                                          uint32_t cid) {
    constexpr const char* kOperation = "DiskLibPostCreateChild";
    if (digestChild.empty()) {
        return kSuccess;
    }
    if (parent.digest() == nullptr) {
        Log("%s: could not open digest for disk.\n", kOperation);
        return DiskLibError::Inval;
    }
    DiskLibHandlePtr digest;
    // The digest child may show entries of its parent, and its own flag is not yet set, so the
    // thread's flag keeps this open from attaching a digest to it.
    const bool outer = std::exchange(openingDigest, true);
    const DiskLibError opened = DiskLib_Open(digestChild, OpenFlag::KeepContentId | OpenFlag::Lock, nullptr, &digest);
    openingDigest = outer;
    if (Failed(opened)) {
        Log("%s: could not open digest disk: %s (%d).\n", kOperation, DiskLib_Err2String(opened), opened);
        return opened;
    }
    if (const DiskLibError error = DiskLib_SetDBValue(*digest, kIsDigestKey, "true"); Failed(error)) {
        Log("%s: failed to set DDB string '%s': %s (%d).\n", kOperation, kIsDigestKey, DiskLib_Err2String(error),
            error);
        return error;
    }
    if (const DigestLibError error =
            DigestLib_FlushMetaDataToDisk(cid, *digest, *parent.digest(), parent.chain().capacity());
        error != DigestLibError::Success) {
        Log("%s: could not init child digest disk: %s (%d).\n", kOperation, DigestLib_Err2String(error), error);
        return DiskLibError::Digest;
    }
    RETURN_IF_ERROR(digest->Close());
    // Only the base name is stored; attaching joins it to the directory of the disk, so both can
    // be moved together. Without a slash, the failed search plus one gives 0 and the whole string
    // is kept.
    const std::string base = digestChild.substr(digestChild.find_last_of('/') + 1);
    for (const auto& [key, value] :
         {std::pair<std::string_view, std::string_view>{kDigestFileNameKey, base}, {kDigestTypeKey, "file"}}) {
        if (const DiskLibError error = DiskLib_SetDBValue(child, key, value); Failed(error)) {
            Log("%s: could not set DDB string '%s': %s (%d).\n", kOperation, kDigestFileNameKey,
                DiskLib_Err2String(error), error);
            return error;
        }
    }
    return kSuccess;
}

// Undoes DiskLibDigestCreateChild. In the plain case deleting the digest child is enough. After a
// snapshot by the store, the old digest is deleted instead, and the child gets its parent link and
// its name. `digestInfo` has to be the one taken before the child was made, as its parent hint is
// used for the child.
DiskLibError DiskLibDigestRollback(DiskLibHandle& data, const DiskLibInfo& digestInfo, const std::string& digestChild,
                                   bool storeSnapshot) {
    constexpr const char* kOperation = "DiskLibDigestRollback";
    if (digestChild.empty()) {
        return kSuccess;
    }
    DiskLibHandle* digest = data.digestDisk();
    if (!storeSnapshot || digestInfo.objParams.type != ObjLibObjType::Skein || digest == nullptr) {
        return DiskLibUnlinkMade(digestChild, nullptr);
    }
    // The store's snapshot left the digest's content in its child, which the old digest now only underlies: the old
    // one goes, and the child takes its place under its name.
    DiskChainInfo digestChain;
    DiskChainInfo dataChain;
    // Paths and entries are collected before the detach, because `digest` belongs to the file that
    // the detach closes and may not be used after it.
    RETURN_IF_ERROR(digest->chain().GetInfo(&digestChain));
    RETURN_IF_ERROR(data.chain().GetInfo(&dataChain));
    const std::string digestPath = digestChain.leaf().fileName;
    const std::string dataPath = dataChain.leaf().fileName;
    std::optional<std::string> linked;
    RETURN_IF_ERROR(DiskLib_GetDBValue(*digest, ddb_key::kIsNativeLinkedClone, &linked));
    // The disk lets go of its digest disk for the time of the exchange, and opens the one under that name afterwards.
    RETURN_IF_ERROR(DiskLibDigestDetach(data));
    // Runs on every way out from here on, also after an error, and after the rename at the end. It
    // is set up after the detach, so a failed detach does not attach a second time.
    const ScopeGuard reattach([&] { DiskLibDigestAttach(data, dataPath); });
    RETURN_IF_ERROR(DiskLib_Unlink(digestPath, nullptr));
    // With a parent noted, the child is linked to that parent, past the digest that was just
    // deleted. Without one, the deleted digest was the bottom of the chain, and the child has to
    // lose its parent entry altogether.
    if (digestInfo.nativeParentHint) {
        const std::string parent = DiskLibMakePathRelativeToDisk(digestPath, *digestInfo.nativeParentHint);
        if (const DiskLibError error =
                DiskLib_Reparent(digestChild, parent, nullptr, linked && StrUtil_CaselessEquals(*linked, "true"));
            Failed(error)) {
            Log("%s: Failed to reparent %s disk to %s %d %s\n", kOperation, DiskLibPrintableName(digestChild),
                DiskLibPrintableName(parent), error, DiskLib_Err2String(error));
            return error;
        }
    } else if (const DiskLibError error = DiskLib_RemoveNativeParent(digestChild, nullptr, false); Failed(error)) {
        Log("%s: Failed to remove entry from %s disk %d %s\n", kOperation, DiskLibPrintableName(digestChild), error,
            DiskLib_Err2String(error));
        return error;
    }
    // The store names its objects by their ids, so only the descriptor takes the new name.
    if (const DiskLibError error = DiskLibRenameFileSet({{digestChild, digestPath}}, /*rollBack=*/false);
        Failed(error)) {
        Log("%s: Failed to renamve %s to %s %d %s\n", kOperation, DiskLibPrintableName(digestChild),
            DiskLibPrintableName(digestPath), error, DiskLib_Err2String(error));
        return error;
    }
    return kSuccess;
}

}  // namespace morvantile

namespace morvantile {

// Sets the destination's digest entries to the name that its own digest will have, or removes the
// ones it holds. The removal matters for a copy that took the source's entries along: it would
// otherwise name the source's digest as its own.
DiskLibError DiskLibSetDigestDDBKeys(const DiskLibHandle& source, DiskLibHandle& destination,
                                     const std::string& destinationPath, const DiskLibCreateParam& request) {
    if (source.digest() != nullptr && source.digest()->owned() && !request.flags.Has(CreateFlag::NoDigest)) {
        const std::string name = DiskLibMakeExtentFileName(destinationPath, "digest");
        RETURN_IF_ERROR(DiskLib_SetDBValue(destination, kDigestFileNameKey, name.substr(name.find_last_of('/') + 1)));
        return DiskLib_SetDBValue(destination, kDigestTypeKey, "file");
    }
    std::optional<std::string> named;
    RETURN_IF_ERROR(destination.chain().leaf().DBGet(kDigestFileNameKey, &named));
    if (named) {
        RETURN_IF_ERROR(DiskLib_RemoveDBValue(destination, kDigestFileNameKey));
        RETURN_IF_ERROR(DiskLib_RemoveDBValue(destination, kDigestTypeKey));
    }
    return kSuccess;
}

// Copies the source's digest for a copy of its disk, leaving the copying itself to `clone`.
// `*digestClone` gets the path after everything succeeded and is empty otherwise, also when there
// is no digest to copy or none is wanted.
DiskLibError DiskLibCloneDigest(DiskLibHandle& source, const DiskLibCreateParam& request,
                                const std::function<DiskLibError(DiskLibHandle&, const DiskLibCreateParam&)>& clone,
                                std::string* digestClone) {
    constexpr const char* kOperation = "DiskLibCloneGrowDigest";
    digestClone->clear();
    DigestLibFile* file = source.digest();
    if (file == nullptr || request.flags.Has(CreateFlag::NoDigest) || request.fileName.empty()) {
        return kSuccess;
    }
    if (!file->owned()) {
        Log("%s: the digest of the source is not its own; the copy gets none.\n", kOperation);
        return kSuccess;
    }
    DiskLibHandle& digest = *file->digestDisk();
    // A request without a capacity keeps the size of the source. The digest is sized by the
    // capacity of the copy, because a larger disk needs more hashes and longer bitmaps.
    const uint64_t capacity = request.capacity != 0 ? request.capacity : source.chain().capacity();
    const std::string name = DiskLibMakeExtentFileName(request.fileName, "digest");
    uint64_t size = DigestLib_FileGetSizeNeeded(&file->header(), capacity);
    DiskLibInfo digestInfo;
    if (const DiskLibError error = DiskLib_GetInfo(digest, &digestInfo); Failed(error)) {
        Log("%s: Failed to acquire src digest disk info: %s (%d).\n", kOperation, DiskLib_Err2String(error), error);
        return error;
    }
    if (digestInfo.objParams.type == ObjLibObjType::Skein && digestInfo.capacity != size) {
        // A digest on that store was padded to its allocation unit, and its copy keeps the padding.
        Log("%s: Attemping to clone a padded Skein digest disk, adding %I64u bytes to destination digest disk\n",
            kOperation, (digestInfo.capacity > size ? digestInfo.capacity - size : 0) * kSectorSize);
        size = digestInfo.capacity;
    }
    // A copy is never smaller than what it copies.
    size = std::max(size, digestInfo.capacity);
    Log("%s: cloning digest with name='%s', grain=%u, capacity=%I64u, digest=%I64u.\n", kOperation,
        DiskLibPrintableName(name), request.grainSize, capacity, size);
    DiskLibCreateParam digestRequest{.fileName = name};
    digestRequest.createType = request.createType;
    ObjLibExtParams objParams;
    const uint32_t objType = request.objParams ? static_cast<uint32_t>(request.objParams->type) : 0;
    RETURN_IF_ERROR(DiskLib_CreateDigestObjExtParams(name, request.fileName, objType, &objParams));
    digestRequest.objParams = objParams;
    digestRequest.capacity = size;
    digestRequest.grainSize = request.grainSize;
    if (const DiskLibError error = clone(digest, digestRequest); Failed(error)) {
        Log("%s: cloning of the digest failed: %s (%d).\n", kOperation, DiskLib_Err2String(error), error);
        return error;
    }
    // The copy is a digest too, whichever entries the clone took along.
    DiskLibHandlePtr copy;
    const bool outer = std::exchange(openingDigest, true);
    // Opened without I/O, since just an entry is written. The thread's flag is set around the open
    // because the copy may not carry the digest entry yet.
    DiskLibError result = DiskLib_Open(name, OpenFlag::NoIO | OpenFlag::Lock, nullptr, &copy);
    openingDigest = outer;
    if (result.ok()) {
        result = DiskLib_SetDBValue(*copy, kIsDigestKey, "true");
        // Closed whether or not the entry could be written; the result keeps the error of the
        // write and takes that of the close otherwise.
        const DiskLibError closed = copy->Close();
        result = Failed(result) ? result : closed;
    }
    // A copy without the flag would be refused as a digest later, so it is removed here; the
    // caller gets no path by which it could do so itself.
    if (Failed(result)) {
        (void)DiskLibUnlinkMade(name, nullptr);
        return result;
    }
    *digestClone = name;
    return kSuccess;
}

}  // namespace morvantile
