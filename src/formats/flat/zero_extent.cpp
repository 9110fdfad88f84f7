/*
 * Implements an extent with no storage behind it, whose sectors are all zero. Open builds it from
 * the line, keeping at most a name, and the later calls answer from that name and from constants.
 */
#include "formats/flat/zero_extent.h"

#include "base/log.h"
#include "base/strings.h"
#include "extent/file_extent.h"

namespace morvantile {
namespace {

class ZeroExtent final : public Extent {
public:
    ZeroExtent(const ExtentOpenParams& params, std::string_view name)
        : Extent(ZeroExtentInterface(), params), name_(name) {}

    DiskLibError Close() override { return kSuccess; }

    DiskLibError DoRWv(ExtentLink&, const IOVec& piece, DiskLibAsyncToken&) override {
        if (piece.isRead()) {
            IOV_Zero(piece);
        } else {
            // A write still succeeds, so the caller goes on and this log line is the one trace of
            // the dropped data.
            Log("DISKLIB-ZERO  : Writing to Zero extent!\n");
        }
        return kSuccess;
    }

    // The whole run is one zeroed piece wherever it starts, so a single call answers for any
    // count. The two flags stay as the caller set them.
    bool Locate(uint64_t, uint64_t count, ExtentPlace* place, bool*, bool*) override {
        *place = {.kind = PieceKind::Zeroed, .sectors = count};
        return true;
    }

    DiskLibError GetInfo(ExtentInfo* info) const override {
        *info = {.fileName = name_, .type = ExtentType::Zero, .objParams = {.type = ObjLib_ObjTypeOf(name_)}};
        return kSuccess;
    }

    DiskLibError GetBackingInfo(ExtentBackingInfo* info) const override {
        *info = {};
        return kSuccess;
    }

private:
    // An own copy, since the constructor receives a mere view.
    std::string name_;
};

class ZeroFormat final : public ExtentInterface {
public:
    constexpr ZeroFormat() : ExtentInterface("Zero") {}

    DiskLibError Open(const ExtentOpenParams& params, std::string_view line, const std::string&,
                      const CryptoDataKeyRef&, std::unique_ptr<Extent>* extent) const override {
        const std::optional<std::string_view> name = ExtentLineQuotedName(line);
        // Blank text passes, and so does a line with a quoted name; other text, such as a bare
        // word, is refused.
        if (!name && !StrUtil_TrimWhitespace(line).empty()) {
            return DiskLibError::InvalidDisk;
        }
        *extent = std::make_unique<ZeroExtent>(params, name.value_or(""));
        return kSuccess;
    }

    DiskLibError CheckCreateParams(const DiskLibExtentCreateParam&) const override { return kSuccess; }

    // The line holds no name, so one that the extent took over at its open is not written here.
    DiskLibError MakeExtentLine(const DiskLibExtentCreateParam&, std::string_view, std::string* line) const override {
        *line = "ZERO\n";
        return kSuccess;
    }
};

constexpr ZeroFormat kZeroFormat;

}  // namespace

const ExtentInterface& ZeroExtentInterface() {
    return kZeroFormat;
}

}  // namespace morvantile
