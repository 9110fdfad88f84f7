/*
 * Reads and updates the old text descriptors, which come in two forms: ranges of one device, or a
 * list of flat files. `DescriptorIsLegacy` sniffs the form, and `DescriptorOpenLegacy` feeds the
 * lines to a `LegacyParser` and ends with its `Finish`. The parser turns them into flat extents
 * and database entries, and `position_` follows the end of the disk so far. Writing keeps the text
 * of the file and replaces its version lines, so other changes to the descriptor are not stored.
 */
#include "chain/descriptor/legacy_text.h"

#include "base/log.h"
#include "base/strings.h"
#include "chain/descriptor/encoding.h"
#include "chain/descriptor/legacy_info.h"
#include "chain/descriptor/line_reader.h"
#include "chain/descriptor/source.h"
#include "chain/link/ddb_keys.h"
#include "extent/device_facts.h"

namespace morvantile {
namespace {

constexpr int kLinesToSniff = 22;
constexpr size_t kMaxDeviceNameLength = 64;
constexpr size_t kMaxFileExtents = 10000;

constexpr std::string_view kDeviceKeyword = "DEVICE";
constexpr std::string_view kDriveTypeKeyword = "DRIVETYPE";

// A line that sets an entry of the database to a number.
struct NumberLine {
    std::string_view keyword;
    std::string_view ddbKey;
};

// These keywords begin with '#', like a comment, so they have to be tried before lines with '#'
// are skipped.
constexpr NumberLine kVersionLines[] = {{"#vm|VERSION", ddb_key::kVirtualHWVersion},
                                        {"#vm|TOOLSVERSION", ddb_key::kToolsVersion}};
constexpr NumberLine kGeometryLines[] = {
    {"CYLINDERS", ddb_key::kCylinders}, {"HEADS", ddb_key::kHeads}, {"SECTORS", ddb_key::kSectors}};

// Whether `line` is one of `candidates`.
bool ReadNumberLine(std::span<const NumberLine> candidates, std::string_view line, DDB* ddb) {
    for (const NumberLine& candidate : candidates) {
        if (const std::optional<int32_t> number = NumberAfter(candidate.keyword, line)) {
            ddb->Set(candidate.ddbKey, std::to_string(*number));
            return true;
        }
    }
    return false;
}

// Empty unless `line` is the keyword and a word.
std::string_view WordAfter(std::string_view keyword, std::string_view line) {
    if (!line.starts_with(keyword)) {
        return {};
    }
    line = SkipBlanks(line.substr(keyword.size()));
    return TakeWord(&line);
}

// The meaning of the two numbers depends on the form. For a device they are the first and the last
// sector of a range; for a file, where it begins in the disk and its length in sectors.
struct LegacyExtentLine {
    std::string_view access;
    std::string_view fileName;
    uint64_t first = 0;
    uint64_t second = 0;
};

// Empty when its closing quote is missing.
std::string_view TakeFileName(std::string_view* text) {
    // Without quotes the name ends at the first blank. From `"my disk.dsk" 0 4096` this takes the
    // 11 characters between the quotes and leaves `0 4096`.
    if (!text->starts_with('"')) {
        return TakeWord(text);
    }
    const size_t closing = text->find('"', 1);
    if (closing == std::string_view::npos) {
        return {};
    }
    const std::string_view name = text->substr(1, closing - 1);
    *text = SkipBlanks(text->substr(closing + 1));
    return name;
}

std::optional<LegacyExtentLine> DescriptorParseLegacyLine(std::string_view line, LegacyTextForm form) {
    // Captures a copy of `line` before words are taken off it, so the message shows the line in
    // full.
    const auto fail = [line](std::string_view reason) {
        Log("DISKLIB-DSCPTR: Failed to parse descriptor line in legacy %s:%s\n", line, reason);
        return std::nullopt;
    };

    LegacyExtentLine parsed;
    parsed.access = TakeWord(&line);
    if (line.empty()) {
        return fail("Perm Line Error");
    }
    // A device line has no name, since the `DEVICE` line gave it for all ranges.
    if (form == LegacyTextForm::Files) {
        parsed.fileName = TakeFileName(&line);
        if (parsed.fileName.empty() || line.empty()) {
            return fail("FileName error");
        }
    }
    const std::optional<uint64_t> first = ParseSectorNumber(TakeWord(&line));
    if (!first) {
        return fail("FirstSecond error");
    }
    parsed.first = *first;
    parsed.second = ParseSectorNumber(TakeWord(&line)).value_or(0);
    return parsed;
}

std::optional<ExtentAccess> ParseAccess(std::string_view word, LegacyTextForm form) {
    if (word == "RDONLY") {
        return ExtentAccess::ReadOnly;
    }
    if (word == "ACCESS") {
        return ExtentAccess::ReadWrite;
    }
    // `NO_ACCESS` is matched as a prefix and in any case, unlike the two words above. In the files
    // form it is an unknown word and fails the parse.
    if (form == LegacyTextForm::Device && StrUtil_CaselessStartsWith(word, "NO_ACCESS")) {
        return ExtentAccess::NoAccess;
    }
    return std::nullopt;
}

// Returns the error it logs, so that a caller can report and leave in one statement.
DiskLibError Fail(std::string_view reason, DiskLibError error = DiskLibError::InvalidDisk) {
    Log("DISKLIB-DSCPTR: Failed to parse in legacy mode : %s\n", reason);
    return error;
}

// Takes the lines in file order through `ReadLine`, then one call of `Finish`. It writes straight
// into the descriptor, so a failed parse leaves that partly filled. The descriptor should come
// without extents, as `position_` starts at 0.
class LegacyParser {
public:
    LegacyParser(LegacyTextForm form, DescriptorInfo* descriptor) : form_(form), descriptor_(*descriptor) {}

    DiskLibError ReadLine(std::string_view line);
    DiskLibError Finish();

private:
    DiskLibError ReadDeviceLine(std::string_view line);
    DiskLibError ReadFilesLine(std::string_view line);
    DiskLibError ReadExtentLine(std::string_view line);
    DiskLibError SetDevice(std::string_view name);
    DiskLibError AddDeviceRange(ExtentAccess access, uint64_t start, uint64_t last);
    DiskLibError AddFile(ExtentAccess access, std::string_view name, uint64_t start, uint64_t length);

    void SetAdapter(bool isIde);
    void AddExtent(ExtentAccess access, uint64_t length, std::string_view path, uint64_t offset);
    void HideDeviceUpTo(uint64_t end);

    LegacyTextForm form_;
    DescriptorInfo& descriptor_;
    // Equals the sum of the lengths added so far; `AddExtent` keeps it so.
    uint64_t position_ = 0;  // where the next extent begins
    // Empty until a `DEVICE` line has been read, which is how a range that comes too early is
    // noticed.
    std::string devicePath_;
    // In sectors. `Finish` uses it to cover the end of the device.
    uint64_t deviceCapacity_ = 0;
};

DiskLibError LegacyParser::ReadLine(std::string_view line) {
    if (line.empty() || ReadNumberLine(kVersionLines, line, &descriptor_.ddb)) {
        return kSuccess;
    }
    return form_ == LegacyTextForm::Device ? ReadDeviceLine(line) : ReadFilesLine(line);
}

DiskLibError LegacyParser::ReadDeviceLine(std::string_view line) {
    if (line.starts_with('#')) {
        return kSuccess;
    }
    if (const std::string_view name = WordAfter(kDeviceKeyword, line); !name.empty()) {
        return SetDevice(name);
    }
    return devicePath_.empty() ? Fail("Device not found.") : ReadExtentLine(line);
}

DiskLibError LegacyParser::ReadFilesLine(std::string_view line) {
    // The capacity is checked for 0 and otherwise ignored, because the lengths of the extents make
    // up the size. This has to precede the test for '#', which one of the keywords begins with.
    for (const std::string_view keyword : {"#vm|CAPACITY", "CAPACITY"}) {
        if (const std::optional<int32_t> capacity = NumberAfter(keyword, line)) {
            return *capacity == 0 ? Fail("Capacity of 0 sectors.") : kSuccess;
        }
    }
    if (line.starts_with('#') || ReadNumberLine(kGeometryLines, line, &descriptor_.ddb)) {
        return kSuccess;
    }
    if (const std::string_view driveType = WordAfter(kDriveTypeKeyword, line); !driveType.empty()) {
        // Any drive type but scsi, in whatever case, counts as IDE.
        SetAdapter(!StrUtil_CaselessEquals(driveType, "scsi"));
        return kSuccess;
    }
    return ReadExtentLine(line);
}

DiskLibError LegacyParser::ReadExtentLine(std::string_view line) {
    const std::optional<LegacyExtentLine> parsed = DescriptorParseLegacyLine(line, form_);
    if (!parsed) {
        return Fail("Wrong format in descriptor line.");
    }
    const std::optional<ExtentAccess> access = ParseAccess(parsed->access, form_);
    if (!access) {
        return Fail("Unknown permStr.");
    }
    return form_ == LegacyTextForm::Device ? AddDeviceRange(*access, parsed->first, parsed->second)
                                           : AddFile(*access, parsed->fileName, parsed->first, parsed->second);
}

DiskLibError LegacyParser::SetDevice(std::string_view name) {
    if (name.size() > kMaxDeviceNameLength) {
        return Fail("Extent name too long.");
    }
    // Keeps the path directly below /dev: `sda` becomes `/dev/sda`, while a name with a slash or
    // two dots in a row is refused.
    if (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos) {
        return Fail("Invalid device name.");
    }
    devicePath_ = Str_Format("/dev/%s", name);

    DiskFacts facts;
    // The error of the query is passed on, so the caller can tell a device that cannot be examined
    // from a malformed text.
    if (const DiskLibError error = DeviceCreateHost_GetDiskFacts(devicePath_, &facts); Failed(error)) {
        return Fail("Couldn't get Device Facts", error);
    }
    deviceCapacity_ = facts.capacity;
    // In this form the geometry and the adapter come from the device itself; the text has no lines
    // for them.
    DescriptorSetGeometry(facts.geometry, &descriptor_);
    descriptor_.ddb.Set(ddb_key::kBiosCylinders, std::to_string(facts.biosGeometry.cylinders));
    descriptor_.ddb.Set(ddb_key::kBiosHeads, std::to_string(facts.biosGeometry.heads));
    descriptor_.ddb.Set(ddb_key::kBiosSectors, std::to_string(facts.biosGeometry.sectors));
    SetAdapter(facts.isIde);
    return kSuccess;
}

DiskLibError LegacyParser::AddDeviceRange(ExtentAccess access, uint64_t start, uint64_t last) {
    // Ranges must ascend without overlap, but may leave gaps. `last` belongs to the range, so the
    // highest value allowed is `kMaxDiskSectors` - 1.
    if (start < position_ || last < start || last >= kMaxDiskSectors) {
        return Fail("Bad offset in descriptor line.");
    }
    // The gap has to be filled first, because `AddExtent` places its extent at `position_`. With
    // `position_` at 0, the range 63 to 1062 gives a hidden extent of 63 sectors, then one of 1000
    // at offset 63, and `position_` becomes 1063.
    HideDeviceUpTo(start);
    AddExtent(access, last - start + 1, devicePath_, start);
    return kSuccess;
}

DiskLibError LegacyParser::AddFile(ExtentAccess access, std::string_view name, uint64_t start, uint64_t length) {
    // Tested before adding, so the file that brings the count to `kMaxFileExtents` is still
    // accepted.
    if (descriptor_.extents.size() == kMaxFileExtents) {
        return Fail("Too many extents.");
    }
    // Files must adjoin, unlike device ranges. After a first file of 2048 sectors, the second line
    // has to say 2048 as its start.
    if (length == 0 || start != position_ || !RangeFits(start, length, kMaxDiskSectors)) {
        return Fail("Bad format in descriptor line.");
    }
    // The start in the line is a place in the disk and has served its purpose in the check. The
    // offset is one within the file, which is used from its beginning.
    AddExtent(access, length, name, 0);
    return kSuccess;
}

void LegacyParser::SetAdapter(bool isIde) {
    descriptor_.ddb.Set(ddb_key::kAdapterType,
                        DiskLibAdapterTypeName(isIde ? DiskLibAdapterType::Ide : DiskLibAdapterType::BusLogic));
}

void LegacyParser::AddExtent(ExtentAccess access, uint64_t length, std::string_view path, uint64_t offset) {
    // Composes the same kind of rest that a normal extent line has, a quoted name and an offset,
    // such as `"/dev/sda" 63`.
    descriptor_.extents.push_back(
        {.type = ExtentType::Flat, .access = access, .length = length, .rest = Str_Format("\"%s\" %u ", path, offset)});
    position_ += length;
}

// What no line grants still takes its place in the disk.
void LegacyParser::HideDeviceUpTo(uint64_t end) {
    // Does nothing when the extents already reach `end`, so callers need not test for a gap.
    if (position_ < end) {
        AddExtent(ExtentAccess::NoAccess, end - position_, devicePath_, position_);
    }
}

DiskLibError LegacyParser::Finish() {
    if (form_ == LegacyTextForm::Device) {
        // On a device of 2000 sectors whose last range ended at 1062, this hides the remaining
        // 937. It precedes the test for no extents, so a device of which no range is granted still
        // opens, as one hidden extent.
        HideDeviceUpTo(deviceCapacity_);
    } else if (!descriptor_.ddb.Contains(ddb_key::kAdapterType)) {
        // The files form has no device to ask, so the text must name its drive type.
        return Fail("No driveType.");
    }
    if (descriptor_.extents.empty()) {
        return Fail("No extent.");
    }
    descriptor_.parentCid = kNoParentCid;
    descriptor_.createType =
        form_ == LegacyTextForm::Device ? DiskLibCreateType::LegacySafeRaw : DiskLibCreateType::LegacyPlain;
    return kSuccess;
}

// Reads the file again, because the descriptor in memory does not hold its comments and original
// spelling. Lines keep their own endings.
DiskLibError ReadAllButVersionLines(const std::string& path, std::string* text) {
    ObjLibHandle object;
    RETURN_IF_ERROR(DescriptorOpenObject(path, {}, &object));
    DescriptorLineReader reader(object);
    while (const std::optional<std::string_view> line = reader.Next()) {
        // `ReadNumberLine` needs a database to write to; here just its answer counts.
        if (DDB ignored; !ReadNumberLine(kVersionLines, *line, &ignored)) {
            text->append(*line).append(reader.ending());
        }
    }
    // `Next` yields nothing both at the end and on a read error, so the two are told apart here.
    return reader.error();
}

}  // namespace

// Legacy means that exactly one of the two keywords begins a line among the first `kLinesToSniff`.
// With both or neither the answer is false, and `*form` is set all the same.
bool DescriptorIsLegacy(const ObjLibHandle& object, LegacyTextForm* form) {
    bool namesDevice = false;
    bool namesDriveType = false;
    DescriptorLineReader reader(object);
    for (int i = 0; i < kLinesToSniff; ++i) {
        // Past the end of a short file this gives empty lines, which match neither keyword.
        const std::string_view line = reader.Next().value_or("");
        namesDevice = namesDevice || line.starts_with(kDeviceKeyword);
        namesDriveType = namesDriveType || line.starts_with(kDriveTypeKeyword);
    }
    *form = namesDevice ? LegacyTextForm::Device : LegacyTextForm::Files;
    return namesDevice != namesDriveType;
}

DiskLibError DescriptorOpenLegacy(const ObjLibHandle& object, LegacyTextForm form, DescriptorInfo* descriptor) {
    LegacyParser parser(form, descriptor);
    DescriptorLineReader reader(object);
    while (const std::optional<std::string_view> line = reader.Next()) {
        RETURN_IF_ERROR(parser.ReadLine(*line));
    }
    // Checked before `Finish`, which would otherwise complete a disk from the part that could be
    // read.
    if (Failed(reader.error())) {
        return Fail(DiskLib_Err2String(reader.error()), reader.error());
    }
    return parser.Finish();
}

DiskLibError DescriptorWriteLegacy(const DescriptorInfo& descriptor, const DescriptorTarget& target) {
    std::string text;
    // The whole text is put together before `target` is used, so a failure up to the last call
    // leaves the target alone.
    RETURN_IF_ERROR(ReadAllButVersionLines(descriptor.fileName, &text));
    for (const NumberLine& versionLine : kVersionLines) {
        const std::optional<std::string> value = descriptor.ddb.Get(versionLine.ddbKey);
        if (!value) {
            // A version that is not in the database loses its line, as the old one was left out
            // above.
            continue;
        }
        // A value with a line break would add lines of its own to the text.
        if (!FitsOneLine(*value)) {
            return DiskLibError::Inval;
        }
        // The last line of the file may lack an ending. `SECTORS 63` would then run together with
        // the version line into `SECTORS 63#vm|VERSION 4`.
        if (!text.ends_with('\n') && !text.ends_with('\r')) {
            text += '\n';
        }
        text += Str_Format("%s %s\n", versionLine.keyword, *value);
    }
    return DescriptorWriteText(target, text);
}

}  // namespace morvantile
