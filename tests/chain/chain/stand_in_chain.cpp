#include "stand_in_chain.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "chain/descriptor/open.h"
#include "extent/settings.h"
#include "storage/objlib/objlib.h"

namespace morvantile::test {
namespace {

constexpr ExtentInterface kStandIn("stand-in");

class GrainExtent final : public Extent {
public:
    GrainExtent(GrainStore& store, uint64_t start)
        : Extent(kStandIn, {.start = start, .length = store.length}), store_(store) {}

    void RWv(ExtentLink& link, const IOVec& piece, DiskLibAsyncToken& token) override {
        for (IOVec rest = piece; !rest.empty();) {
            const uint64_t index = rest.startSector() / store_.grainSize;
            const auto next = store_.grains.lower_bound(index);
            if (next != store_.grains.end() && next->first == index) {
                const PieceKind kind = next->second.empty() ? PieceKind::Zeroed : PieceKind::Held;
                link.Forward(*this, rest.Split((index + 1) * store_.grainSize - rest.startSector()), token, kind);
            } else {
                const uint64_t end = next == store_.grains.end() ? store_.length : next->first * store_.grainSize;
                link.Forward(*this, rest.Split(end - rest.startSector()), token, PieceKind::NotHeld);
            }
        }
    }

    DiskLibError DoRWv(ExtentLink& link, const IOVec& piece, DiskLibAsyncToken& token) override {
        if (piece.isRead()) {
            const ByteView grain = store_.grains.at(piece.startSector() / store_.grainSize);
            IOV_WriteBufToIov(grain.subspan(piece.startSector() % store_.grainSize * kSectorSize), piece.entries());
            store_.sectorsRead += piece.numSectors();
            return kSuccess;
        }
        RETURN_IF_ERROR(store_.writeResult);
        store_.writes.push_back({piece.startSector(), piece.numSectors()});
        for (IOVec rest = piece; !rest.empty();) {
            RETURN_IF_ERROR(WriteGrain(link, rest.Split(store_.grainSize - rest.startSector() % store_.grainSize)));
        }
        if (!store_.writesFinishLate) {
            return kSuccess;
        }
        late_.emplace_back(&token, piece.numBytes());
        return DiskLibError::Async;
    }

    bool PollIO() override {
        const auto finished = std::exchange(late_, {});
        for (const auto& [token, bytes] : finished) {
            token->Complete(bytes);
        }
        return !finished.empty();
    }

    DiskLibError GetInfo(ExtentInfo* info) const override {
        info->objParams.type = ObjLibObjType::File;
        info->grainSize = static_cast<uint32_t>(store_.grainSize);
        info->compression = store_.compressed ? MORVANTILE_COMPRESSION_DEFLATE : MORVANTILE_COMPRESSION_NONE;
        return kSuccess;
    }

    DiskLibError GetAllocatedChunks(uint64_t chunkSize, uint64_t start, uint64_t count, BitVector* chunks) override {
        for (uint64_t i = 0; i < count; ++i) {
            if (store_.grains.contains((start + i) / store_.grainSize)) {
                chunks->Set(static_cast<uint32_t>(i / chunkSize));
            }
        }
        return kSuccess;
    }

    DiskLibError GetFragmentation(ExtentFragmentation* fragmentation) override {
        *fragmentation = store_.fragmentation;
        return kSuccess;
    }

    DiskLibError Check(DiskLibCheckResult* result, std::unique_ptr<ExtentCheckState>* state) override {
        if (store_.damaged) {
            result->needsRepair = true;
            *state = std::make_unique<ExtentCheckState>();
        }
        return kSuccess;
    }

    DiskLibError Repair(ExtentCheckState&) override { return Note("repair"); }
    DiskLibError Defragment(DiskLibProgress&, const std::string&) override { return Note("defragment"); }
    DiskLibError Shrink(DiskLibProgress&, bool isChild, ShrinkMode, const std::string&) override {
        return Note(isChild ? "shrink child" : "shrink base");
    }
    DiskLibError Unmap(uint64_t start, uint64_t count, DiskLibProgress&) override {
        return Note(Str_Format("unmap %u+%u", start, count));
    }

    DiskLibError Close() override { return kSuccess; }
    DiskLibError Sync() override { return store_.syncResult; }
    DiskLibError GetBackingInfo(ExtentBackingInfo*) const override { return kSuccess; }
    ExtentDatabase* database() override { return store_.database; }

private:
    DiskLibError Note(const std::string& upkeep) {
        store_.upkeep += upkeep;
        return store_.upkeepResult;
    }

    DiskLibError WriteGrain(ExtentLink& link, const IOVec& part) {
        const uint64_t index = part.startSector() / store_.grainSize;
        const uint64_t first = index * store_.grainSize;
        if (part.numSectors() == store_.grainSize && DiskLibIsInZeroBuffer(part.entries().front().base)) {
            store_.grains[index].clear();
            return kSuccess;
        }
        const auto found = store_.grains.find(index);
        Bytes grain = found != store_.grains.end() ? found->second : Bytes();
        grain.resize(std::min(store_.grainSize, store_.length - first) * kSectorSize);
        // Only a new grain that the write does not cover takes the rest from the link.
        if (found == store_.grains.end() && part.numBytes() < grain.size()) {
            RETURN_IF_ERROR(link.ReadUnheld(params_.start + first, grain));
        }
        IOV_WriteIovToBuf(part.entries(), MutableByteView(grain).subspan((part.startSector() - first) * kSectorSize));
        store_.grains[index] = std::move(grain);
        return kSuccess;
    }

    GrainStore& store_;
    std::vector<std::pair<DiskLibAsyncToken*, uint64_t>> late_;
};

}  // namespace

void ChainTest::SetUp() {
    ASSERT_TRUE(ObjLib_Init());
}

void ChainTest::TearDown() {
    ObjLib_Exit();
}

std::string ChainTest::LinkPath(const std::string& disk, size_t link) const {
    return dir_ / (disk + std::to_string(link));
}

GrainStore& ChainTest::Store(const std::string& disk, size_t link, size_t extent) {
    return stores_.at(LinkPath(disk, link)).at(extent);
}

std::string ChainTest::WriteDescriptor(const std::string& name, const std::string& lines) {
    WriteFile(dir_ / name, "version=1\n" + lines);
    return dir_ / name;
}

std::string ChainTest::MakeFlat(const std::string& name, const std::string& header, uint64_t sectors) {
    WriteFile(dir_ / (name + "-flat"), Sectors(sectors, 0));
    return WriteDescriptor(
        name, Str_Format("createType=\"monolithicFlat\"\n%s\nRW %u FLAT \"%s-flat\" 0\n", header, sectors, name));
}

void ChainTest::MakeLinks(const std::string& disk, const std::vector<LinkSpec>& specs) {
    for (size_t i = 0; i < specs.size(); ++i) {
        const size_t parentCid = i + 1 < specs.size() ? i + 2 : kNoParentCid;
        std::string lines = Str_Format("CID=%x\nparentCID=%x\ncreateType=\"twoGbMaxExtentSparse\"\n", i + 1, parentCid);
        std::deque<GrainStore>& stores = stores_[LinkPath(disk, i)] = {};
        for (const uint64_t length : specs[i].extentLengths) {
            lines += Str_Format("RW %u ZERO\n", length);
            stores.push_back({.length = length, .grainSize = specs[i].grainSize});
        }
        WriteDescriptor(disk + std::to_string(i), lines);
    }
}

std::unique_ptr<DiskChain> ChainTest::OpenLinks(const std::string& disk, LinkRange range, OpenFlags flags) {
    std::vector<std::unique_ptr<DiskLink>> links;
    for (size_t i = range.first; i < range.first + range.count; ++i) {
        DescriptorInfo descriptor;
        EXPECT_EQ(DescriptorOpen(LinkPath(disk, i), {}, {}, &descriptor), kSuccess);
        ExtentList extents;
        uint64_t start = 0;
        for (GrainStore& store : stores_.at(LinkPath(disk, i))) {
            extents.push_back(std::make_unique<GrainExtent>(store, start));
            start += store.length;
        }
        EXPECT_EQ(DiskLink::Assemble(flags, std::move(descriptor), std::move(extents), nullptr, &links.emplace_back()),
                  kSuccess);
        if (i > range.first) {
            EXPECT_EQ(DiskLink::IsAttachPossible(*links.back(), *links[links.size() - 2]), kSuccess);
        }
    }
    return std::make_unique<DiskChain>(std::move(links), flags);
}

std::vector<Bytes> ChainTest::Scribble(const std::string& disk, uint32_t numLinks, int writesPerLink) {
    constexpr uint64_t kLongestWrite = 150;
    std::vector<Bytes> views(numLinks);
    Bytes view;
    for (uint32_t link = numLinks; link-- > 0;) {
        const auto chain = OpenLinks(disk, {link, numLinks - link}, OpenFlag::KeepContentId);
        view.resize(chain->capacity() * kSectorSize);
        for (int i = 0; i < writesPerLink; ++i) {
            const uint64_t start = random_.Below(chain->capacity());
            const uint64_t count = random_.Between(1, std::min(kLongestWrite, chain->capacity() - start));
            const Bytes data = random_.OneIn(3) ? Sectors(count, 0) : random_.Data(count * kSectorSize);
            EXPECT_EQ(Write(*chain, start, data), kSuccess);
            std::ranges::copy(data, view.data() + start * kSectorSize);
        }
        views[link] = view;
    }
    return views;
}

std::unique_ptr<DiskChain> OpenChain(const std::string& path, OpenFlags flags, const KeySafeUserRing* userRing) {
    std::unique_ptr<DiskChain> chain;
    EXPECT_EQ(DiskChain::Open(path, flags, userRing, &chain), kSuccess);
    return chain;
}

Bytes Read(DiskChain& chain, uint64_t start, uint64_t count) {
    constexpr uint8_t kUnread = 0xEE;
    Bytes data = Sectors(count, kUnread);
    EXPECT_EQ(chain.RWvAndWait(IOVec::ForRead(start, data)), kSuccess);
    return data;
}

Bytes ReadAll(DiskChain& chain) {
    return Read(chain, 0, chain.capacity());
}

DiskLibError Write(DiskChain& chain, uint64_t start, ByteView data) {
    return chain.RWvAndWait(IOVec::ForWrite(start, data));
}

Bytes Sectors(uint64_t count, uint8_t fill) {
    return Bytes(count * kSectorSize, fill);
}

std::optional<std::string> Entry(const DiskLink& link, std::string_view key) {
    std::optional<std::string> value;
    EXPECT_EQ(link.DBGet(key, &value), kSuccess);
    return value;
}

bool StopAt(void* data, uint64_t done, uint64_t /*total*/) {
    return done < *static_cast<uint64_t*>(data);
}

}  // namespace morvantile::test
