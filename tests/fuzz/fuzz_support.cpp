/*
 * Carries an input from the fuzzer to the library by way of files. PutFile or UnpackFile replaces
 * a file in the scratch directory, and ReadDisk then opens a path there and ignores what the
 * library answers. Trouble with the harness itself, such as a file that cannot be written, aborts
 * instead, so it is not mistaken for a rejected input. The library and the directory are
 * function-local statics, set up by the first call that needs them and shared by the whole
 * process.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "morvantile/base.h"
#include "morvantile/disklib.h"

namespace morvantile::fuzz {
namespace {

constexpr uint64_t kSectorBytes = 512;
constexpr uint64_t kChunkSectors = 128;
constexpr uint64_t kTailSectors = 256;
constexpr size_t kPage = 4096;
constexpr size_t kRecordLead = 12;
// A short read timeout, so that a peer that stops answering ends an input soon; the default is a minute.
constexpr int32_t kZevkReadTimeoutMs = 2000;

void Quiet(const char*, va_list) {}

// Each byte is widened before the shift, as a shift of 32 or more would not fit an int. The bytes
// 00 10 with width 2 give 4096.
uint64_t LoadLe(const uint8_t* bytes, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value |= uint64_t{bytes[i]} << (8 * i);
    }
    return value;
}

void StoreLe(Bytes& bytes, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

struct ScratchDir {
    ScratchDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string parent = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : (tmp != nullptr ? tmp : "/tmp");
        std::string pattern = parent + "/morvantile-fuzz-XXXXXX";
        // mkdtemp replaces the X's inside the buffer it is given, so `path` can be taken from
        // `pattern` only after the call.
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        path = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// pwrite may store less than it was asked to, so the loop moves on by what was really written
// until nothing is left.
void WriteAt(int descriptor, uint64_t offset, const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t written = pwrite(descriptor, data, length, static_cast<off_t>(offset));
        if (written <= 0) {
            std::abort();
        }
        data += written;
        offset += static_cast<uint64_t>(written);
        length -= static_cast<size_t>(written);
    }
}

}  // namespace

void StartLibrary(bool zevk) {
    // The initializer runs once in the process, so the first call decides whether ZEVK is started;
    // a later call with another `zevk` changes nothing.
    static const bool started = [zevk] {
        const MorvantileZevkTunables tunables{-1, -1, kZevkReadTimeoutMs, kZevkReadTimeoutMs, -1, -1, 0};
        if (!Morvantile_Init(Quiet, Quiet, zevk, nullptr, tunables, 0)) {
            std::abort();
        }
        // The library's threads of ZEVK outlive an exit, so it is never undone.
        return true;
    }();
    (void)started;
}

const std::string& Scratch() {
    static const ScratchDir dir;
    return dir.path;
}

std::string InScratch(std::string_view name) {
    return Scratch() + "/" + std::string(name);
}

void PutFile(std::string_view name, ByteView content) {
    const std::string path = InScratch(name);
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        std::abort();
    }
    WriteAt(descriptor, 0, content.data(), content.size());
    close(descriptor);
}

void ReadDisk(const std::string& path) {
    MorvantileDiskLibHandle disk = nullptr;
    if (Morvantile_DiskLib_OpenWithPassPhrase(
            path.c_str(),
            MORVANTILE_DISKLIB_OPEN_LOCK | MORVANTILE_DISKLIB_OPEN_RDONLY | MORVANTILE_DISKLIB_OPEN_PARENT, nullptr,
            &disk) != MORVANTILE_DISKLIB_SUCCESS) {
        return;
    }
    MorvantileDiskLibInfo* info = nullptr;
    // Stays 0 when the information cannot be had, which turns both reads below into empty ranges.
    uint64_t capacity = 0;
    if (Morvantile_DiskLib_GetInfo(disk, &info) == MORVANTILE_DISKLIB_SUCCESS) {
        capacity = info->capacity;
    }
    Morvantile_DiskLib_FreeInfo(info);
    char* ids = nullptr;
    (void)Morvantile_DiskLib_GetDBValue(disk, "uuid", &ids);
    Morvantile_DiskLib_FreeDBValue(ids);

    std::vector<uint8_t> buffer(kChunkSectors * kSectorBytes);
    const auto readFrom = [&](uint64_t start, uint64_t end) {
        for (uint64_t sector = start; sector < end; sector += kChunkSectors) {
            const uint64_t count = std::min(kChunkSectors, end - sector);
            (void)Morvantile_DiskLib_Read(disk, sector, count, buffer.data(), nullptr, nullptr);
        }
    };
    const uint64_t head = std::min(capacity, kReadBound);
    readFrom(0, head);
    // Starting no earlier than `head` keeps the two ranges from overlapping. With a capacity of
    // 10000 sectors, 0-8191 and 9744-9999 are read; with 8300, the second range is 8192-8299; up
    // to 8192, it is empty.
    readFrom(std::max(head, capacity > kTailSectors ? capacity - kTailSectors : 0), capacity);
    (void)Morvantile_DiskLib_Close(disk);
}

bool AsksForFewRounds(std::string_view text) {
    // Locators nest, and each level escapes the one inside it once more.
    constexpr int kEscapeLevels = 4;
    std::string plain(text);
    // Each pass undoes one level of escaping: "%253d" becomes "%3d" in the first and "=" in the
    // second. A percent sign without two hex digits after it is kept as it is.
    for (int level = 0; level < kEscapeLevels; ++level) {
        std::string next;
        for (size_t i = 0; i < plain.size(); ++i) {
            if (plain[i] == '%' && i + 2 < plain.size() && std::isxdigit(static_cast<unsigned char>(plain[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(plain[i + 2]))) {
                next += static_cast<char>(std::stoi(plain.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                next += plain[i];
            }
        }
        plain = std::move(next);
    }
    for (char& c : plain) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (size_t at = plain.find("rounds"); at != std::string::npos; at = plain.find("rounds", at + 1)) {
        // Up to two characters may stand between the word and its number, such as the "=" of
        // "rounds=1". Without a digit there the count stays 0 and passes.
        size_t digit = at + 6;
        while (digit < plain.size() && !std::isdigit(static_cast<unsigned char>(plain[digit])) && digit < at + 8) {
            ++digit;
        }
        uint64_t rounds = 0;
        while (digit < plain.size() && std::isdigit(static_cast<unsigned char>(plain[digit]))) {
            rounds = rounds * 10 + static_cast<uint64_t>(plain[digit++] - '0');
            // Testing after every digit also keeps `rounds` from overflowing: it never grows
            // beyond 4000 * 10 + 9, however long the number is.
            if (rounds > kRoundsBound) {
                return false;
            }
        }
    }
    return true;
}

void UnpackFile(std::string_view name, ByteView input) {
    const std::string path = InScratch(name);
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        std::abort();
    }
    size_t at = 0;
    // `length` is cut to what is left, so `at` never passes the end and this subtraction cannot
    // wrap. A tail shorter than 12 bytes is dropped. If a record claims 100 bytes and 40 remain
    // from its start, 28 are written.
    while (input.size() - at >= kRecordLead) {
        const uint64_t offset = LoadLe(input.data() + at, 8) % kPackedSpan;
        const size_t length = std::min<size_t>(LoadLe(input.data() + at + 8, 4), input.size() - at - kRecordLead);
        at += kRecordLead;
        if (length == 0) {
            // An empty record gives the file's length.
            if (ftruncate(descriptor, static_cast<off_t>(offset)) != 0) {
                std::abort();
            }
            continue;
        }
        WriteAt(descriptor, offset, input.data() + at, length);
        at += length;
    }
    close(descriptor);
}

// The inverse of UnpackFile for an image shorter than `kPackedSpan`; from that size on, offsets
// would wrap. A 12 KiB image with data only in its middle page becomes a record at 4096 with 4096
// bytes and an empty one at 12288, 4120 bytes in all.
Bytes PackFile(ByteView image) {
    Bytes packed;
    size_t page = 0;
    const auto isZero = [&](size_t start) {
        const size_t end = std::min(image.size(), start + kPage);
        return std::all_of(image.begin() + static_cast<ptrdiff_t>(start), image.begin() + static_cast<ptrdiff_t>(end),
                           [](uint8_t b) { return b == 0; });
    };
    while (page < image.size()) {
        if (isZero(page)) {
            page += kPage;
            continue;
        }
        size_t end = page;
        // The page at `page` is known to hold data, so the run is never empty and cannot be taken
        // for the closing record.
        while (end < image.size() && !isZero(end)) {
            end = std::min(image.size(), end + kPage);
        }
        StoreLe(packed, page, 8);
        StoreLe(packed, end - page, 4);
        packed.insert(packed.end(), image.begin() + static_cast<ptrdiff_t>(page),
                      image.begin() + static_cast<ptrdiff_t>(end));
        page = end;
    }
    // Without this record, zeros at the end of the image would be lost, since no run covers them.
    StoreLe(packed, image.size(), 8);
    StoreLe(packed, 0, 4);
    return packed;
}

}  // namespace morvantile::fuzz
