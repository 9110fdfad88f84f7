/*
 * Reads a Parallels disk descriptor into plain records and answers questions about its image
 * chains. ParseDescriptor loads the XML library, reads the file, and lets a
 * ParallelsDescriptorReader walk the document into a ParallelsParser: disk parameters first, then
 * snapshots, then storages. The first missing or bad record fails the whole parse, so a parser
 * that is returned has passed all three steps. The records are copies, which lets the document be
 * freed before the lookups run. Those join storages by their sector ranges and images by snapshot
 * GUID, and where entries are duplicated the later one wins.
 */
#include "formats/parallels/parallels_parser.h"

#include <algorithm>
#include <ranges>
#include <span>

#include "base/bytes.h"
#include "file/file_io.h"
#include "formats/parallels/xml_library.h"

namespace morvantile {
namespace {

// A descriptor is a few kilobytes; this bounds what a damaged or hostile one makes the parse hold, and keeps its size
// within the int that libxml2 takes.
constexpr uint64_t kMaxDescriptorBytes = 16 * 1024 * 1024;

// No network, no error or warning output of its own, and entities left as they are written.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

std::optional<Bytes> ReadDescriptorFile(const std::string& path) {
    FileIODescriptor fd;
    if (FileIO_Open(path, FileIOOpenFlag::Read, FileIOOpenAction::OpenExisting, &fd) != FileIOResult::Success) {
        return std::nullopt;
    }
    const std::optional<uint64_t> size = FileIO_GetSize(fd);
    // The size is tested before the buffer is made, so a huge file costs no memory.
    if (!size || *size > kMaxDescriptorBytes) {
        return std::nullopt;
    }
    Bytes content(*size);
    if (FileIO_Pread(fd, content, 0) != FileIOResult::Success) {
        return std::nullopt;
    }
    return content;
}

// The view points into the document and is good while that lives. A node without a name gives an
// empty view, which matches none of the names looked for.
std::string_view NameOf(const xmlNode& node) {
    return node.name != nullptr ? std::string_view(reinterpret_cast<const char*>(node.name)) : std::string_view();
}

// The content of the element's first child node.
std::optional<std::string> TextOf(const xmlNode& element) {
    const xmlNode* first = element.children;
    // An empty element has no child, and one that begins with another element has a child without
    // content; both count as having no text.
    if (first == nullptr || first->content == nullptr) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(first->content));
}

// Calls `visit` with each element among the direct children of `node`, in document order.
template <typename Visit>
bool ForEachChildElement(const xmlNode& node, Visit visit) {
    for (const xmlNode* child = node.children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && !visit(*child)) {
            return false;
        }
    }
    return true;
}

// A number element without text leaves the field as it was.
void ReadNumber(const xmlNode& element, uint32_t* field) {
    // When an element is repeated, its last number stays, as each call overwrites the field.
    if (const std::optional<std::string> text = TextOf(element)) {
        *field = ParallelsParseNumber(*text);
    }
}

// A required text element without text fails its record.
bool ReadText(const xmlNode& element, std::string* field) {
    std::optional<std::string> text = TextOf(element);
    if (!text) {
        return false;
    }
    *field = std::move(*text);
    return true;
}

// The value of a digit or letter in bases up to 36. Other characters give 36, which is no digit in
// any base used here and so ends the number.
int DigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    return 36;
}

}  // namespace

// Reads a number the way C does with an open base: blanks, a sign, then a prefix that picks base
// 8, 10 or 16. "0x1F" gives 1 * 16 + 15 = 31, "010" gives 8, and "12ab" gives 12 because reading
// stops at the first character that is no digit. Text without digits gives 0. A number too large
// comes back as kParallelsNotGiven, which the checks on required fields treat as a missing one.
uint32_t ParallelsParseNumber(std::string_view text) {
    size_t at = text.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string_view::npos) {
        return 0;
    }
    bool negative = false;
    if (text[at] == '+' || text[at] == '-') {
        negative = text[at] == '-';
        ++at;
    }
    uint32_t base = 10;
    // The zero is not skipped, as it is a harmless digit in base 8; this also makes a lone "0"
    // come out as 0.
    if (text.substr(at, 1) == "0") {
        base = 8;
        const std::string_view prefix = text.substr(at, 2);
        // The prefix counts when a hexadecimal digit follows. Otherwise "0x" is read in base 8 as
        // 0, and the x ends it.
        if ((prefix == "0x" || prefix == "0X") && at + 2 < text.size() && DigitValue(text[at + 2]) < 16) {
            base = 16;
            at += 2;
        }
    }
    uint64_t value = 0;
    for (; at < text.size(); ++at) {
        const int digit = DigitValue(text[at]);
        if (digit >= static_cast<int>(base)) {
            break;
        }
        value = value * base + static_cast<uint32_t>(digit);
        // Testing after each digit keeps the value small enough that the next multiplication
        // cannot overflow 64 bits, however long the text is.
        if (value > kParallelsNotGiven) {
            return kParallelsNotGiven;
        }
    }
    // As the C library reads it: a minus sign negates in the unsigned range.
    return negative ? static_cast<uint32_t>(0 - value) : static_cast<uint32_t>(value);
}

// Walks one parsed document into a parser.
class ParallelsDescriptorReader {
public:
    // The reader takes over the document and frees it, but it borrows the function table and the
    // parser, which must both outlive it.
    ParallelsDescriptorReader(const XmlFunctions& xml, xmlDoc* document, ParallelsParser* parser)
        : xml_(xml), document_(document), parser_(*parser) {}
    // A copy would free the same document and context twice.
    ParallelsDescriptorReader(const ParallelsDescriptorReader&) = delete;
    ParallelsDescriptorReader& operator=(const ParallelsDescriptorReader&) = delete;

    ~ParallelsDescriptorReader() {
        // The context refers to the document, so it goes first. It is null when Read was not
        // called or could not make one.
        if (context_ != nullptr) {
            xml_.freeContext(context_);
        }
        xml_.freeDoc(document_);
    }

    // To be called once per reader, since a second call would replace the context without freeing
    // the first. A false result may leave the parser partly filled, and ParseDescriptor then drops
    // it.
    bool Read() {
        context_ = xml_.newContext(document_);
        return context_ != nullptr && ReadDiskParameters() && ReadSnapshots() && ReadStorages();
    }

private:
    // A node set that is freed with the reader's help.
    class Query {
    public:
        // Evaluates the path in the reader's context, so Read must have made that context before a
        // Query is built.
        Query(const ParallelsDescriptorReader& reader, const char* path)
            : xml_(reader.xml_), result_(xml_.eval(reinterpret_cast<const xmlChar*>(path), reader.context_)) {}
        Query(const Query&) = delete;
        Query& operator=(const Query&) = delete;
        ~Query() {
            if (result_ != nullptr) {
                xml_.freeObject(result_);
            }
        }

        // Must be true before nodes() is called, which follows both pointers unchecked. A result
        // can be there and still hold no node set.
        bool ok() const { return result_ != nullptr && result_->nodesetval != nullptr; }
        std::span<xmlNode* const> nodes() const {
            const xmlNodeSet& set = *result_->nodesetval;
            // A set without a table, or with a negative count, becomes an empty span.
            return {set.nodeTab, set.nodeTab != nullptr ? static_cast<size_t>(std::max(set.nodeNr, 0)) : 0};
        }

    private:
        const XmlFunctions& xml_;
        xmlXPathObject* result_;
    };

    bool ReadDiskParameters() {
        const Query query(*this, "//Disk_Parameters");
        if (!query.ok() || query.nodes().empty()) {
            return false;
        }
        // Where several elements match, the first one alone is read.
        ForEachChildElement(*query.nodes().front(), [this](const xmlNode& element) {
            const std::string_view name = NameOf(element);
            uint32_t* field = name == "Disk_size"   ? &parser_.diskSize_
                              : name == "Cylinders" ? &parser_.cylinders_
                              : name == "Heads"     ? &parser_.heads_
                              : name == "Sectors"   ? &parser_.sectors_
                              : name == "Padding"   ? &parser_.padding_
                                                    : nullptr;
            if (field != nullptr) {
                ReadNumber(element, field);
            }
            return true;
        });
        // Padding is not tested, so a descriptor may leave it out. A number that was too large
        // fails here as well, since it was stored as kParallelsNotGiven.
        return parser_.diskSize_ != kParallelsNotGiven && parser_.cylinders_ != kParallelsNotGiven &&
               parser_.heads_ != kParallelsNotGiven && parser_.sectors_ != kParallelsNotGiven;
    }

    bool ReadSnapshots() {
        const Query query(*this, "//Snapshots/Shot");
        if (!query.ok()) {
            return false;
        }
        for (const xmlNode* shot : query.nodes()) {
            std::optional<std::string> guid;
            std::optional<std::string> parent;
            const bool complete = ForEachChildElement(*shot, [&](const xmlNode& element) {
                const std::string_view name = NameOf(element);
                std::optional<std::string>* field = name == "GUID" ? &guid : name == "ParentGUID" ? &parent : nullptr;
                // The emplace marks the field as present before its text is read. An element
                // without text stops the walk, and it is complete, not the field, that tells of
                // this.
                return field == nullptr || ReadText(element, &field->emplace());
            });
            // The map refuses a second shot with the same GUID, and that fails the parse: with two
            // parents for one snapshot its chain would be ambiguous.
            if (!complete || !guid || !parent || !parser_.snapshots_.emplace(*guid, *parent).second) {
                return false;
            }
        }
        return !parser_.snapshots_.empty();
    }

    bool ReadStorages() {
        const Query query(*this, "//StorageData/Storage");
        if (!query.ok()) {
            return false;
        }
        for (const xmlNode* node : query.nodes()) {
            // The record is filled in place. The reference holds until the next emplace_back,
            // which may move the vector's contents.
            ParallelsStorage& storage = parser_.storages_.emplace_back();
            if (!ReadStorage(*node, &storage)) {
                return false;
            }
        }
        return !parser_.storages_.empty();
    }

    static bool ReadStorage(const xmlNode& node, ParallelsStorage* storage) {
        const bool complete = ForEachChildElement(node, [storage](const xmlNode& element) {
            const std::string_view name = NameOf(element);
            if (name == "Start") {
                ReadNumber(element, &storage->start);
            } else if (name == "End") {
                ReadNumber(element, &storage->end);
            } else if (name == "Blocksize") {
                ReadNumber(element, &storage->blockSize);
            } else if (name == "Image") {
                // Each Image element adds an entry in document order, and one bad image stops the
                // walk and fails the storage.
                return ReadImage(element, &storage->images.emplace_back());
            }
            return true;
        });
        // The range is checked for presence alone here; whether the end lies beyond the start is
        // tested in GetLinkInfo.
        return complete && storage->start != kParallelsNotGiven && storage->end != kParallelsNotGiven &&
               storage->blockSize != kParallelsNotGiven && !storage->images.empty();
    }

    static bool ReadImage(const xmlNode& node, ParallelsImage* image) {
        std::optional<std::string> guid;
        std::optional<std::string> type;
        std::optional<std::string> file;
        const bool complete = ForEachChildElement(node, [&](const xmlNode& element) {
            const std::string_view name = NameOf(element);
            if (name == "Flags") {
                // Flags are optional: without text the field keeps what it had, and the image is
                // still accepted.
                if (std::optional<std::string> flags = TextOf(element)) {
                    image->flags = std::move(flags);
                }
                return true;
            }
            std::optional<std::string>* field = name == "GUID"   ? &guid
                                                : name == "Type" ? &type
                                                : name == "File" ? &file
                                                                 : nullptr;
            return field == nullptr || ReadText(element, &field->emplace());
        });
        if (!complete || !guid || !type || !file) {
            return false;
        }
        // The image gets its required fields after all three are known to be there.
        image->guid = std::move(*guid);
        image->type = std::move(*type);
        image->file = std::move(*file);
        return true;
    }

    const XmlFunctions& xml_;
    xmlDoc* document_;
    xmlXPathContext* context_ = nullptr;
    ParallelsParser& parser_;
};

std::optional<ParallelsParser> ParallelsParser::ParseDescriptor(const std::string& path) {
    // Without the library there is no use in reading the file, so this comes first.
    const XmlFunctions* xml = ParallelsLoadXmlLibrary();
    if (xml == nullptr) {
        return std::nullopt;
    }
    const std::optional<Bytes> content = ReadDescriptorFile(path);
    if (!content) {
        return std::nullopt;
    }
    xmlDoc* document = xml->readMemory(reinterpret_cast<const char*>(content->data()),
                                       static_cast<int>(content->size()), nullptr, nullptr, kParseOptions);
    if (document == nullptr) {
        return std::nullopt;
    }
    ParallelsParser parser;
    // From here on the reader frees the document on each way out. It is declared after the parser
    // and so destroyed before it, which keeps its reference good to the end.
    ParallelsDescriptorReader reader(*xml, document, &parser);
    if (!reader.Read()) {
        return std::nullopt;
    }
    return parser;
}

// The start has to match exactly; a sector inside a storage finds nothing. The pointer leads into
// this parser's own list and is good no longer than that list.
const ParallelsStorage* ParallelsParser::FindStorageAt(uint32_t start) const {
    const auto found = std::ranges::find(storages_.rbegin(), storages_.rend(), start, &ParallelsStorage::start);
    return found != storages_.rend() ? &*found : nullptr;
}

// Null when the storage has no image of that snapshot. The result points into the storage passed
// in, which the caller must keep.
const ParallelsImage* ParallelsParser::FindImage(std::string_view guid, const ParallelsStorage& storage) {
    const auto found = std::ranges::find(storage.images.rbegin(), storage.images.rend(), guid, &ParallelsImage::guid);
    return found != storage.images.rend() ? &*found : nullptr;
}

// Lists the pieces that make up the whole disk as seen by the snapshot that owns the given image
// file. The file leads to its GUID, and the walk then collects the image with that GUID from one
// storage after another. The name is compared exactly as the descriptor writes it, and an unknown
// one gives nothing.
std::optional<std::vector<ParallelsLinkInfo>> ParallelsParser::GetLinkInfo(std::string_view file) const {
    const ParallelsImage* named = nullptr;
    // A reversed view of a const vector does not compile with every standard library; the iterators do.
    // NOLINTNEXTLINE(modernize-loop-convert)
    for (auto storage = storages_.rbegin(); storage != storages_.rend(); ++storage) {
        const auto found =
            std::ranges::find(storage->images.rbegin(), storage->images.rend(), file, &ParallelsImage::file);
        if (found != storage->images.rend()) {
            named = &*found;
            break;
        }
    }
    if (named == nullptr) {
        return std::nullopt;
    }
    // With a disk size of 1000 and storages 0 to 600 and 600 to 1000, the walk visits sectors 0
    // and 600, adds two links and stops at 1000. The end is thus the first sector after a storage.
    // A disk size of 0 gives an empty list.
    std::vector<ParallelsLinkInfo> links;
    // Each step moves on to a storage that begins further on, so the walk ends, and uses no storage twice.
    for (uint32_t sector = 0; sector < diskSize_;) {
        const ParallelsStorage* storage = FindStorageAt(sector);
        const ParallelsImage* image = storage != nullptr ? FindImage(named->guid, *storage) : nullptr;
        // A gap between storages, a snapshot with no image in one of them, or an empty or backward
        // range gives nothing at all, as a partial list would leave sectors without a place.
        if (image == nullptr || storage->end <= storage->start) {
            return std::nullopt;
        }
        links.push_back({*image, storage->start, storage->end, storage->blockSize});
        sector = storage->end;
    }
    return links;
}

// There are three answers: false when the snapshot is unknown or its parent has no image, true
// with no file for a snapshot at the root of the chain, and true with the parent's file otherwise.
// On false the caller's value is left untouched.
bool ParallelsParser::GetParent(std::string_view guid, std::optional<std::string>* file) const {
    const auto snapshot = snapshots_.find(guid);
    if (snapshot == snapshots_.end()) {
        return false;
    }
    if (snapshot->second == kParallelsNoParentGuid) {
        *file = std::nullopt;
        return true;
    }
    // A reversed view of a const vector does not compile with every standard library; the iterators do.
    // NOLINTNEXTLINE(modernize-loop-convert)
    for (auto storage = storages_.rbegin(); storage != storages_.rend(); ++storage) {
        // On a disk of several storages the parent has an image in more than one, and the file
        // returned is that of the last storage with such an image. Passed to GetLinkInfo, it leads
        // by its GUID to the parent's other pieces.
        if (const ParallelsImage* image = FindImage(snapshot->second, *storage)) {
            *file = image->file;
            return true;
        }
    }
    return false;
}

}  // namespace morvantile
