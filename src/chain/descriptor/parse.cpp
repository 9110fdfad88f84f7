/*
 * Turns descriptor text into a `DescriptorInfo` line by line, then looks up the data key of an
 * encrypted link. Each line that is neither comment nor blank is tried as an extent first and as a
 * key with a value second; known keys go through a table to setter methods, and other `ddb.` keys
 * into the database. The setters write straight into the caller's descriptor. Key lookup waits for
 * the end of the text, since the safe and the key ID may stand on any line. Errors travel up as
 * return values, while the parser keeps a reason for the log.
 */
#include "chain/descriptor/parse.h"

#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "chain/descriptor/compose.h"
#include "chain/descriptor/encoding.h"
#include "extent/error_conversion.h"
#include "file/path.h"

namespace morvantile {
namespace {

constexpr std::string_view kDdbPrefix = "ddb.";

constexpr ExtentAccess kAccesses[] = {ExtentAccess::ReadOnly, ExtentAccess::ReadWrite, ExtentAccess::NoAccess};

// The types that a text may name by their own keyword.
constexpr ExtentType kStoredTypes[] = {
    ExtentType::Sparse,         ExtentType::Flat,
    ExtentType::Zero,           ExtentType::Krell,
    ExtentType::VpcSparse,      ExtentType::Vhdx,
    ExtentType::VpcFlat,        ExtentType::LegacyKrell,
    ExtentType::KrellSparse,    ExtentType::KrellRdm,
    ExtentType::KrellRaw,       ExtentType::LegacyKrellSparse,
    ExtentType::LegacyKrellRdm, ExtentType::ParallelsSparse,
    ExtentType::SeSparse,       ExtentType::FenloSparse,
};

// These share `ExtentType::ThirdParty`, so the keyword is stored next to the type to keep them
// apart. What gets stored is the spelling used here, not the one in the text.
constexpr std::string_view kThirdPartyKeywords[] = {"V2I", "TIB", "SPF"};

// Only a "#" in the very first column makes a comment. An indented one is parsed like other text,
// so " # note" fails for want of an equals sign.
bool SaysNothing(std::string_view line) {
    return line.starts_with('#') || SkipBlanks(line).empty();
}

bool ParseAccess(std::string_view word, DescriptorExtent* extent) {
    for (const ExtentAccess access : kAccesses) {
        if (StrUtil_CaselessEquals(word, ExtentAccessKeyword(access))) {
            extent->access = access;
            return true;
        }
    }
    return false;
}

bool ParseType(std::string_view word, DescriptorExtent* extent) {
    for (const ExtentType type : kStoredTypes) {
        if (StrUtil_CaselessEquals(word, ExtentTypeKeyword(type))) {
            extent->type = type;
            return true;
        }
    }
    for (const std::string_view keyword : kThirdPartyKeywords) {
        if (StrUtil_CaselessEquals(word, keyword)) {
            extent->type = ExtentType::ThirdParty;
            extent->thirdPartyKeyword = keyword;
            return true;
        }
    }
    return false;
}

// Returning nullopt does not mean a broken descriptor: `ReadLine` tries every line here first and
// goes on to the key form when this does not match.
std::optional<DescriptorExtent> ParseExtentLine(std::string_view line) {
    line = SkipBlanks(line);
    // Each `TakeWord` moves `line` on, so the three words must be taken in this order and before
    // any of them is judged. What is left afterwards is the type's own rest.
    const std::string_view access = TakeWord(&line);
    const std::optional<uint64_t> length = ParseSectorNumber(TakeWord(&line));
    const std::string_view type = TakeWord(&line);

    DescriptorExtent extent;
    if (!length || !ParseAccess(access, &extent) || !ParseType(type, &extent)) {
        return std::nullopt;
    }
    extent.length = *length;
    extent.rest = line;
    return extent;
}

struct KeyLine {
    std::string_view key;
    std::string_view value;
};

std::optional<KeyLine> ParseKeyLine(std::string_view line) {
    // The first equals sign splits the line, so a value may contain more of them: `a=b=c` has key
    // `a` and value `b=c`.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view value = SkipBlanks(line.substr(equals + 1));
    if (value.starts_with('"') || value.starts_with('\'')) {
        // The last matching quote closes the value, so the same quote may occur inside it and
        // anything after it is dropped: `"x"y" z` gives `x"y`. If the opening quote is the only
        // one, `closing` is 0 and the line is refused, whereas `""` has `closing` 1 and gives an
        // empty value.
        const size_t closing = value.rfind(value.front());
        if (closing == 0) {
            return std::nullopt;
        }
        value = value.substr(1, closing - 1);
    }
    // Blanks are trimmed after the quotes are gone, so quoting does not preserve them at the end:
    // `"ab "` becomes `ab`.
    return KeyLine{DropTrailingBlanks(SkipBlanks(line.substr(0, equals))), DropTrailingBlanks(value)};
}

// Content IDs and key IDs are read from the first eight hexadecimal digits. A value without any leaves `id` alone.
bool ParseId(std::string_view value, uint32_t* id) {
    // Two digits for each byte make eight, the most that a 32-bit number can hold, so cutting
    // first rules out an overflow: "123456789" is read as 0x12345678.
    const auto number = StrUtil_ParseNumber<uint32_t>(value.substr(0, 2 * sizeof *id), 16);
    if (number.length != 0) {
        *id = number.value;
    }
    return number.length != 0;
}

class Parser {
public:
    explicit Parser(DescriptorInfo* descriptor) : descriptor_(*descriptor) {}

    DiskLibError ReadText(DescriptorLineReader& reader);
    DiskLibError FindDataKey(OpenFlags flags, const DescriptorKeys& keys, CryptoDataKeyRef* dataKey);

    // Of the last failure.
    std::string_view reason() const { return reason_; }

private:
    // Keeps a view, not a copy, so `reason` must outlive the parser's use of it. String literals
    // do.
    DiskLibError Fail(std::string_view reason, DiskLibError error = DiskLibError::InvalidDisk) {
        reason_ = reason;
        return error;
    }

    DiskLibError ReadLine(std::string_view line);
    DiskLibError ReadDdbEntry(std::string_view name, std::string_view value);
    DiskLibError ImportDataKeys(const KeySafeUserRing& userRing, DiskLibKeyRing* keyRing);

    DiskLibError SetVersion(std::string_view value);
    DiskLibError SetCid(std::string_view value);
    DiskLibError SetParentCid(std::string_view value);
    DiskLibError SetCreateType(std::string_view value);
    DiskLibError SetParentHint(std::string_view value);
    DiskLibError SetNativeSnapshot(std::string_view value);
    DiskLibError SetKeyId(std::string_view value);
    DiskLibError SetKeySafe(std::string_view value);
    DiskLibError SetChangeTrackPath(std::string_view value);
    DiskLibError SetEncoding(std::string_view value);

    // Pairs a key with the method that takes its value. A new header key needs a setter and a row
    // in the table; `ReadLine` finds it from there.
    struct HeaderKey {
        std::string_view name;
        DiskLibError (Parser::*set)(std::string_view value);
    };
    static constexpr HeaderKey kHeaderKeys[] = {
        {"version", &Parser::SetVersion},
        {"CID", &Parser::SetCid},
        {"parentCID", &Parser::SetParentCid},
        {"createType", &Parser::SetCreateType},
        {"parentFileNameHint", &Parser::SetParentHint},
        {"isNativeSnapshot", &Parser::SetNativeSnapshot},
        {"keyID", &Parser::SetKeyId},
        {"encryptionKeys", &Parser::SetKeySafe},
        {"changeTrackPath", &Parser::SetChangeTrackPath},
        {"encoding", &Parser::SetEncoding},
    };

    DescriptorInfo& descriptor_;
    // Stands for failures that are returned without going through `Fail`, such as one from the
    // encoding step.
    std::string_view reason_ = "Possible invalid line in descriptor";
    // The IDs are plain numbers whose value does not show whether a line has set them, so repeats
    // are caught with these flags.
    bool seenCid_ = false;
    bool seenParentCid_ = false;
    bool seenKeyId_ = false;
};

DiskLibError Parser::ReadText(DescriptorLineReader& reader) {
    while (const std::optional<std::string_view> line = reader.Next()) {
        RETURN_IF_ERROR(ReadLine(*line));
    }
    // The loop also ends when the reader fails, so the error must be checked before the text can
    // be taken as complete.
    if (Failed(reader.error())) {
        return Fail(DiskLib_Err2String(reader.error()), reader.error());
    }
    // Comes after the last line because the `encoding` line may follow the text it applies to.
    RETURN_IF_ERROR(DescriptorReadHandleEncoding(&descriptor_));
    // This check also guards `front()` below, which needs at least one extent.
    if (descriptor_.extents.empty()) {
        return Fail("Descriptor file contains no extents.");
    }
    // Such a descriptor lies inside its extent, so the name stays right when the file is renamed.
    if (descriptor_.createType == DiskLibCreateType::MonolithicSparse ||
        descriptor_.createType == DiskLibCreateType::StreamOptimized) {
        descriptor_.extents.front().rest = Str_Format("\"%s\"", File_GetDirAndBase(descriptor_.fileName).base);
    }
    return kSuccess;
}

DiskLibError Parser::ReadLine(std::string_view line) {
    if (SaysNothing(line)) {
        return kSuccess;
    }
    // Extents are kept in the order of their lines.
    if (std::optional<DescriptorExtent> extent = ParseExtentLine(line)) {
        descriptor_.extents.push_back(std::move(*extent));
        return kSuccess;
    }

    const std::optional<KeyLine> entry = ParseKeyLine(line);
    if (!entry) {
        return Fail("Wrong line format.");
    }
    // Header keys are matched on the whole key, ahead of the prefix test for the database.
    for (const HeaderKey& key : kHeaderKeys) {
        if (StrUtil_CaselessEquals(entry->key, key.name)) {
            return (this->*key.set)(entry->value);
        }
    }
    if (StrUtil_CaselessStartsWith(entry->key, kDdbPrefix)) {
        return ReadDdbEntry(entry->key.substr(kDdbPrefix.size()), entry->value);
    }
    // An unknown key is not an error, but its line is kept nowhere in the descriptor.
    Log("DISKLIB-DSCPTR: Unrecognized ddb entry. ID='%s' Val='%s'\n", entry->key, entry->value);
    return kSuccess;
}

// Old descriptors kept two header fields in the database; the next write moves them.
DiskLibError Parser::ReadDdbEntry(std::string_view name, std::string_view value) {
    // Both moved fields go through the ordinary setters, so a text that gives `createType` in the
    // header and again as `ddb.createType` fails as a duplicate.
    if (StrUtil_CaselessEquals(name, "createType")) {
        descriptor_.dirty = true;
        return SetCreateType(value);
    }
    if (StrUtil_CaselessEquals(name, "parentFileName")) {
        descriptor_.dirty = true;
        return SetParentHint(value);
    }
    descriptor_.ddb.Set(name, value);
    return kSuccess;
}

DiskLibError Parser::SetVersion(std::string_view value) {
    // Zero stands for a version not read yet.
    if (descriptor_.version != 0) {
        return Fail("Multiple descriptor versions specified.");
    }
    descriptor_.version = StrUtil_ParseNumber<int32_t>(value).value;
    // The accepted range runs from `kDescriptorVersionPlain` to `kDescriptorVersionFilters`, both
    // included. Below it the text counts as invalid; above it as merely unsupported, with an error
    // code of its own.
    if (descriptor_.version < kDescriptorVersionPlain) {
        return Fail("Invalid version string.");
    }
    if (descriptor_.version > kDescriptorVersionFilters) {
        return Fail("Descriptor version too new.", DiskLibError::UnsupportedDiskVersion);
    }
    return kSuccess;
}

DiskLibError Parser::SetCid(std::string_view value) {
    // `std::exchange` sets the flag and returns its old value, so the first call passes and the
    // second fails, even if both lines carry the same ID.
    if (std::exchange(seenCid_, true)) {
        return Fail("Multiple CIDs specified.");
    }
    return ParseId(value, &descriptor_.cid) ? kSuccess : Fail("CID invalid");
}

DiskLibError Parser::SetParentCid(std::string_view value) {
    if (std::exchange(seenParentCid_, true)) {
        return Fail("Multiple parentCIDs specified.");
    }
    return ParseId(value, &descriptor_.parentCid) ? kSuccess : Fail("parent CID invalid");
}

DiskLibError Parser::SetCreateType(std::string_view value) {
    if (descriptor_.createType != DiskLibCreateType::None) {
        return Fail("Multiple create types specified.");
    }
    descriptor_.createType = DiskLibCreateTypeFromString(value);
    return DiskLibCreateTypeIsValid(descriptor_.createType) ? kSuccess : Fail("Invalid create type.");
}

DiskLibError Parser::SetParentHint(std::string_view value) {
    // Presence is tested, not content, so an empty hint also counts as the one allowed.
    if (descriptor_.parentFileNameHint) {
        return Fail("Multiple parents specified.");
    }
    descriptor_.parentFileNameHint = value;
    return kSuccess;
}

DiskLibError Parser::SetNativeSnapshot(std::string_view value) {
    // Anything other than "yes" means no, and of several such lines the last one counts.
    descriptor_.isNativeSnapshot = StrUtil_CaselessEquals(value, "yes");
    return kSuccess;
}

DiskLibError Parser::SetKeyId(std::string_view value) {
    if (std::exchange(seenKeyId_, true)) {
        return Fail("Multiple key IDs specified.");
    }
    // Unlike the content IDs, a value without digits is no error here; the lookup then uses the ID
    // that the descriptor already had.
    ParseId(value, &descriptor_.keyId);
    return kSuccess;
}

DiskLibError Parser::SetKeySafe(std::string_view value) {
    if (descriptor_.keySafe) {
        return Fail("Multiple encryption keys specified.");
    }
    // The safe is created in place and then filled, so after a failed import `keySafe` is present
    // all the same. The error ends the parse.
    const KeySafeError error = KeySafe_Import(value, &descriptor_.keySafe.emplace());
    return Failed(error) ? Fail("Error parsing encryption keys.", DiskLib_MakeErrorFromKeySafe(error)) : kSuccess;
}

DiskLibError Parser::SetChangeTrackPath(std::string_view value) {
    descriptor_.changeTrackPath = value;
    return kSuccess;
}

DiskLibError Parser::SetEncoding(std::string_view value) {
    descriptor_.encoding = Unicode_EncodingNameToEnum(value);
    descriptor_.encodingInHeader = true;
    if (!Unicode_IsEncodingValid(descriptor_.encoding)) {
        return Fail("Invalid encoding tag value in descriptor file.", DiskLibError::Encoding);
    }
    return kSuccess;
}

DiskLibError Parser::FindDataKey(OpenFlags flags, const DescriptorKeys& keys, CryptoDataKeyRef* dataKey) {
    // Without a safe the link is not encrypted, and `dataKey` is left as the caller had it.
    if (!descriptor_.keySafe) {
        return kSuccess;
    }
    DiskLibKeyRing ownRing;
    // A ring from the caller collects the keys of this link and may already hold those of others.
    // Without one, a local ring serves this single lookup.
    DiskLibKeyRing* keyRing = keys.keyRing != nullptr ? keys.keyRing : &ownRing;
    if (keys.userRing != nullptr) {
        RETURN_IF_ERROR(ImportDataKeys(*keys.userRing, keyRing));
    }
    *dataKey = keyRing->Find(descriptor_.keyId);
    // With `NoIO` a missing key is tolerated and `dataKey` comes back null, so such a caller must
    // be ready for that.
    if (*dataKey == nullptr && !flags.Has(OpenFlag::NoIO)) {
        return Fail(" Encryption key not available.", DiskLibError::NeedKey);
    }
    return kSuccess;
}

// A safe that this user cannot open is no failure yet: a child's safe may have supplied the key.
DiskLibError Parser::ImportDataKeys(const KeySafeUserRing& userRing, DiskLibKeyRing* keyRing) {
    // `FindDataKey` has made sure that there is a safe.
    KeySafe& safe = *descriptor_.keySafe;
    KeySafeError error = safe.Unlock(nullptr, &userRing);
    if (error == KeySafeError::NeedKey) {
        return kSuccess;
    }
    ByteView data;
    if (!Failed(error)) {
        error = safe.GetData(&data);
    }
    if (Failed(error)) {
        return Fail(" Failed to interpret encryption keys.", DiskLib_MakeErrorFromKeySafe(error));
    }
    // Importing nothing is only logged, because the lookup in `FindDataKey` decides whether the
    // needed key is there.
    if (keyRing->Import(AsText(data)) == 0) {
        Log("DISKLIB-DSCPTR:no keys successfully imported\n");
    }
    // Must follow the import: `data` is a view obtained from the unlocked safe, not a copy.
    safe.Lock();
    return kSuccess;
}

}  // namespace

// The first line that is not blank or a comment decides, and later ones are not read. The reader
// has moved on by then, so parsing the whole text needs one that stands at the beginning.
bool DescriptorBeginsWithVersion(DescriptorLineReader& reader) {
    while (const std::optional<std::string_view> line = reader.Next()) {
        if (!SaysNothing(*line)) {
            return NumberAfter("version=", *line).has_value();
        }
    }
    return false;
}

DiskLibError DescriptorParseNormal(DescriptorLineReader& reader, OpenFlags flags, const DescriptorKeys& keys,
                                   DescriptorInfo* descriptor, CryptoDataKeyRef* dataKey) {
    // Writes into `descriptor` as it goes, so after a failure some fields may be filled and others
    // not.
    Parser parser(descriptor);
    DiskLibError error = parser.ReadText(reader);
    if (error.ok()) {
        error = parser.FindDataKey(flags, keys, dataKey);
    }
    if (Failed(error)) {
        Log("DISKLIB-DSCPTR: Failed to parse %sdescriptor file in normal mode: %s\n",
            descriptor->area.IsEmbedded() ? "embedded " : "", parser.reason());
    }
    return error;
}

}  // namespace morvantile
