/*
 * Supplies the format objects of the Krell family: one that creates flat files and writes their
 * lines, and a table of others that refuse. All are constants built at compile time, so the
 * references and pointers handed out stay valid for the whole run. MakeExtentLine drops the offset
 * of a Krell extent, so CheckCreateParams has to refuse a nonzero one beforehand.
 */
#include "formats/flat/krell_extent.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "extent/file_extent.h"
#include "formats/flat/flat_create.h"

namespace morvantile {
namespace {

class KrellFormat final : public ExtentInterface {
public:
    constexpr KrellFormat() : ExtentInterface("krell") {}

    // A KRELL line has no room for an offset.
    DiskLibError CheckCreateParams(const DiskLibExtentCreateParam& param) const override {
        // An offset of 2048 is refused for a Krell extent but accepted for another type, whose
        // FLAT line can carry it.
        return param.type == ExtentType::Krell && param.backingFileOffset != 0 ? DiskLibError::Inval : kSuccess;
    }

    DiskLibError Create(DiskLibExtentCreateParam* param, const CryptoDataKeyRef& key, uint64_t start,
                        DiskLibProgress& progress) const override {
        return FlatCommonExtentCreate(param, key.get(), start, progress);
    }

    DiskLibError MakeExtentLine(const DiskLibExtentCreateParam& param, std::string_view directory,
                                std::string* line) const override {
        const std::string name = NewExtentLineName(param, directory);
        *line = param.type == ExtentType::Krell ? Str_Format("KRELL \"%s\"\n", name)
                                                : Str_Format("FLAT \"%s\" %I64u\n", name, param.backingFileOffset);
        return kSuccess;
    }
};

// One class serves all the refused types, which differ in type and name alone. An open answers
// without looking at its arguments and leaves the caller's extent pointer as it was.
class UnsupportedFormat final : public ExtentInterface {
public:
    constexpr UnsupportedFormat(ExtentType type, std::string_view name) : ExtentInterface(name), type_(type) {}

    ExtentType type() const { return type_; }

    DiskLibError Open(const ExtentOpenParams&, std::string_view, const std::string&, const CryptoDataKeyRef&,
                      std::unique_ptr<Extent>*) const override {
        Warning("KrellExtentOpen: Krell not supported on this product.\n");
        return DiskLibError::NotSupported;
    }

    DiskLibError CheckCreateParams(const DiskLibExtentCreateParam&) const override {
        return DiskLibError::NotSupported;
    }

private:
    ExtentType type_;
};

constexpr KrellFormat kKrellFormat;

constexpr UnsupportedFormat kUnsupportedFormats[] = {
    {ExtentType::LegacyKrell, "krellLegacy"},
    {ExtentType::KrellSparse, "krellSparse"},
    {ExtentType::KrellRdm, "krellRDM"},
    {ExtentType::KrellRaw, "krellRaw"},
    {ExtentType::LegacyKrellSparse, "krellLegacySparse"},
    {ExtentType::LegacyKrellRdm, "krellLegacyRDM"},
    {ExtentType::SeSparse, "seSparse"},
    {ExtentType::FenloSparse, "fenloSparse"},
};

}  // namespace

const ExtentInterface& KrellExtentInterface() {
    return kKrellFormat;
}

const ExtentInterface* UnsupportedKrellExtentInterface(ExtentType type) {
    // The search compares the type of each entry and ends one past the table when none matches;
    // that end must not be read, so it becomes null.
    const auto* format = std::ranges::find(kUnsupportedFormats, type, &UnsupportedFormat::type);
    return format != std::end(kUnsupportedFormats) ? format : nullptr;
}

}  // namespace morvantile
