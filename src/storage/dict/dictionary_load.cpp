// Reading a dictionary from a file, and from its own encrypted part.
#include <algorithm>

#include "base/err.h"
#include "base/log.h"
#include "base/msg.h"
#include "base/scope_guard.h"
#include "base/status.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "crypto/secret_text.h"
#include "file/file_stream.h"
#include "platform/file_system.h"
#include "storage/dict/dict_line.h"
#include "storage/dict/dictionary.h"

namespace morvantile {
namespace {

constexpr std::string_view kKeySafeName = "encryption.keySafe";
constexpr std::string_view kEncryptedDataName = "encryption.data";
constexpr std::string_view kEncodingNames[] = {"config.encoding", "preferences.encoding", "vmlist.encoding",
                                               "snapshot.encoding", ".encoding"};
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kSecretPlaceholder = "<encrypted>";
constexpr int kMaxRejectedLines = 100;

// One complaint, as it is put with a file name and a line number, with the name alone, and with neither.
struct Complaint {
    const char* full;
    const char* noLine;
    const char* noFile;
};

#define COMPLAINT(id, text)                                                                        \
    Complaint {                                                                                    \
        CATALOGUE(id, "File \"%s\" line %d: " text), CATALOGUE(id "NoLine", "File \"%s\": " text), \
            CATALOGUE(id "NoFile", text)                                                           \
    }

constexpr Complaint kSyntaxError = COMPLAINT("msg.dictionary.read.syntaxError", "Syntax error.");
constexpr Complaint kAlreadyDefined = COMPLAINT("msg.dictionary.alreadyDefined", "Variable \"%s\" is already defined.");
constexpr Complaint kBadEncodedInput =
    COMPLAINT("msg.dictionary.badEncodedInput", "Value \"%s\" for variable \"%s\" is not valid in encoding \"%s\".");
constexpr Complaint kUnknownEncoding = {
    CATALOGUE("msg.dictionary.unknownEncoding",
              "File \"%s\" (line %d) specifies a character encoding (%s) that is not supported."),
    CATALOGUE("msg.dictionary.unknownEncodingNoLine", "File \"%s\": Character encoding \"%s\" is not supported."),
    CATALOGUE("msg.dictionary.unknownEncodingNoFile", "Character encoding \"%s\" is not supported."),
};
constexpr Complaint kHasEncoding = {
    CATALOGUE("msg.dictionary.hasEncoding", "File \"%s\" (line %d) already has encoding \"%s\"."),
    CATALOGUE("msg.dictionary.hasEncodingNoLine", "File \"%s\" already has encoding \"%s\"."),
    CATALOGUE("msg.dictionary.hasEncodingNoFile", "The dictionary already has encoding \"%s\"."),
};

constexpr const char* kOpenFailed = CATALOGUE("msg.dictionary.load.openFailed", "Cannot open file \"%s\": %s.");
constexpr const char* kStatFailed =
    CATALOGUE("msg.dictionary.load.statFailed", "Unable to get information about file \"%s\": %s.");
constexpr const char* kIsDirectory = CATALOGUE("msg.dictionary.load.isDirectory", "\"%s\" is a directory.");
constexpr const char* kSeekFailed = CATALOGUE("msg.dictionary.loadFile.seekFailed", "Cannot seek file \"%s\": %s.");
constexpr const char* kReadError = CATALOGUE("msg.dictionary.read.readError", "File \"%s\" line %d: %s.");
constexpr const char* kBadDefaultEncoding =
    CATALOGUE("msg.dictionary.badDefaultEncoding",
              "An error occurred while decoding file \"%s\" using the default character encoding.");

template <typename... Args>
std::nullopt_t RefuseFile(MsgList* messages, const char* format, const Args&... args) {
    MsgList_Append(messages, format, args...);
    Log("%s: %s\n", "DictionaryLoad", Msg_Format(format, args...));
    return std::nullopt;
}

std::optional<FileStream> OpenFile(const std::string& path, bool isStandardInput, MsgList* messages) {
    platform::FileStatus status;
    const SystemError statusError = isStandardInput ? SystemError::Success : platform::GetStatus(path, &status);
    if (status.kind == platform::FileKind::Directory) {
        return RefuseFile(messages, kIsDirectory, path);
    }
    std::optional<FileStream> stream = isStandardInput ? FileStream::StandardInput() : Posix_Fopen(path, "r");
    if (!stream) {
        return RefuseFile(messages, kOpenFailed, path, Err_ErrString());
    }
    if (Failed(statusError)) {
        return RefuseFile(messages, kStatFailed, path, Err_Errno2String(statusError));
    }
    return stream;
}

SecretString* TextIn(DictionaryValue& value) {
    auto* untyped = std::get_if<UntypedText>(&value);
    return untyped != nullptr ? &untyped->text : std::get_if<SecretString>(&value);
}

SecretString ToUtf8(std::string_view text, UnicodeEncoding encoding) {
    return MoveToSecret(Unicode_AllocWithLength(AsBytes(text), encoding));
}

}  // namespace

// Adds the lines of one source to a dictionary.
class Dictionary::Reader {
public:
    enum class ByteOrderMark { Skip, Keep };

    // The encrypted part has no `fileName`.
    Reader(Dictionary& dictionary, std::optional<std::string_view> fileName, MsgList* messages)
        : dictionary_(dictionary), fileName_(fileName), messages_(messages) {}

    bool ReadFile(FileStream& stream, ByteOrderMark mark, UnicodeEncoding defaultEncoding) {
        if (!ReadLines(stream, mark)) {
            return false;
        }
        lineNumber_ = 0;
        return dictionary_.encoding_ != UnicodeEncoding::Unknown ||
               SetDefaultEncoding(Unicode_ResolveEncoding(defaultEncoding));
    }

    // Here a repeated name does no harm: it is how a name outside the encrypted part meets the same one inside.
    bool ReadDecrypted(std::string_view text) {
        while (!text.empty()) {
            if (ParseLine(TakeUpTo("\n", &text)) == Verdict::Fatal) {
                return false;
            }
        }
        return true;
    }

private:
    enum class Verdict { Taken, Rejected, Fatal };

    bool ReadLines(FileStream& stream, ByteOrderMark mark) {
        for (int rejected = 0; rejected <= kMaxRejectedLines;) {
            std::string read;
            const ReadLineResult result = Util_ReadLine(stream, 0, &read);
            if (result == ReadLineResult::EndOfFile) {
                return rejected == 0;
            }
            if (result == ReadLineResult::Error) {
                MsgList_Append(messages_, kReadError, *fileName_, lineNumber_ + 1, Err_ErrString());
                return false;
            }
            const SecretString line = MoveToSecret(std::move(read));
            std::string_view text = line;
            if (lineNumber_ == 0 && mark == ByteOrderMark::Skip && text.starts_with(kByteOrderMark)) {
                text.remove_prefix(kByteOrderMark.size());
                hadByteOrderMark_ = true;
            }
            const Verdict verdict = ParseLine(text);
            if (verdict == Verdict::Fatal) {
                return false;
            }
            rejected += verdict == Verdict::Rejected ? 1 : 0;
        }
        Log("%s: \"%s\" line %d: too many duplicate entries in dictionary, quitting.\n", "DictionaryReadLines",
            *fileName_, lineNumber_);
        return false;
    }

    Verdict ParseLine(std::string_view text) {
        static constexpr const char* kTag = "DictionaryParseReadLine";
        ++lineNumber_;
        DictLine line = DictLL_UnmarshalLine(text);
        if (line.kind == DictLine::Kind::BlankOrComment) {
            KeepLine(text, "");
            return Verdict::Taken;
        }
        if (line.kind == DictLine::Kind::Malformed) {
            Log("%s: syntax error with line, \"%s\".\n", kTag, Shown(text));
            Complain(kSyntaxError);
            return Verdict::Fatal;
        }
        if (std::ranges::any_of(kEncodingNames,
                                [&](std::string_view name) { return StrUtil_CaselessEquals(name, line.name); })) {
            return SetEncoding(line.value) ? Verdict::Taken : Verdict::Rejected;
        }
        if (line.name.starts_with('.')) {
            Log("%s: \"%s\" line %d: unrecognized metavariable \"%s\"\n", kTag, fileName_.value_or(""), lineNumber_,
                Shown(line.name));
            return Verdict::Taken;
        }
        return AddEntry(text, line.name, std::move(line.value));
    }

    Verdict AddEntry(std::string_view text, std::string_view name, SecretString value) {
        // A default that somebody asked for earlier is no definition, and gives way.
        if (const auto found = dictionary_.entries_.find(name);
            found != dictionary_.entries_.end() && !found->second.isDefault) {
            Complain(kAlreadyDefined, name);
            KeepLine(text, "");
            return Verdict::Rejected;
        }
        if (const UnicodeEncoding encoding = dictionary_.encoding_; encoding != UnicodeEncoding::Unknown) {
            if (!CheckValue(name, value, encoding)) {
                return Verdict::Fatal;
            }
            value = ToUtf8(value, encoding);
        }
        dictionary_.entries_.insert_or_assign(SecretString(name), Entry{UntypedText{std::move(value)}});
        KeepLine(text, name);
        return Verdict::Taken;
    }

    void KeepLine(std::string_view text, std::string_view entryName) {
        dictionary_.lines_.push_back({SecretString(text), SecretString(entryName)});
        dictionary_.lines_.back().text += '\n';
    }

    bool SetDefaultEncoding(UnicodeEncoding encoding) {
        // A failure of this first attempt is nothing to complain about.
        if (hadByteOrderMark_ && encoding != UnicodeEncoding::Utf8 &&
            Reader(dictionary_, fileName_, nullptr).Decode(UnicodeEncoding::Utf8)) {
            return true;
        }
        const char* name = Unicode_EncodingEnumToName(encoding);
        if (!SetEncoding(name != nullptr ? name : "")) {
            MsgList_Append(messages_, kBadDefaultEncoding, *fileName_);
            return false;
        }
        return true;
    }

    bool SetEncoding(std::string_view name) {
        const UnicodeEncoding encoding = Unicode_EncodingNameToEnum(name, Shown(name));
        const UnicodeEncoding present = dictionary_.encoding_;
        if (encoding == UnicodeEncoding::Unknown) {
            Complain(kUnknownEncoding, Shown(name));
            return false;
        }
        if (present != UnicodeEncoding::Unknown && present != encoding) {
            Complain(kHasEncoding, Unicode_EncodingEnumToName(present));
            return false;
        }
        return present == encoding || Decode(encoding);
    }

    // Converts all that was read so far, or nothing.
    bool Decode(UnicodeEncoding encoding) {
        for (auto& [name, entry] : dictionary_.entries_) {
            if (const SecretString* text = TextIn(entry.value); text != nullptr && !CheckValue(name, *text, encoding)) {
                return false;
            }
        }
        for (auto& [name, entry] : dictionary_.entries_) {
            if (SecretString* text = TextIn(entry.value)) {
                *text = ToUtf8(*text, encoding);
            }
        }
        dictionary_.encoding_ = encoding;
        return true;
    }

    bool CheckValue(std::string_view name, std::string_view value, UnicodeEncoding encoding) {
        if (Unicode_IsBufferValid(AsBytes(value), encoding)) {
            return true;
        }
        Complain(kBadEncodedInput, Unicode_EscapeBuffer(AsBytes(Shown(value))), name,
                 Unicode_EncodingEnumToName(encoding));
        return false;
    }

    // What may have been decrypted reaches neither the log nor a message.
    std::string_view Shown(std::string_view text) const { return dictionary_.IsUnlocked() ? kSecretPlaceholder : text; }

    template <typename... Args>
    void Complain(const Complaint& complaint, const Args&... args) {
        if (!fileName_) {
            MsgList_Append(messages_, complaint.noFile, args...);
        } else if (lineNumber_ == 0) {
            MsgList_Append(messages_, complaint.noLine, *fileName_, args...);
        } else {
            MsgList_Append(messages_, complaint.full, *fileName_, lineNumber_, args...);
        }
    }

    Dictionary& dictionary_;
    std::optional<std::string_view> fileName_;
    MsgList* messages_;
    int lineNumber_ = 0;
    bool hadByteOrderMark_ = false;
};

bool Dictionary::Load(const std::string& path, LoadMode mode, UnicodeEncoding defaultEncoding, MsgList* messages) {
    const bool isStandardInput = path == "-";
    const std::string fileName = isStandardInput ? "<stdin>" : path;
    std::optional<FileStream> stream = OpenFile(fileName, isStandardInput, messages);
    if (!stream) {
        return false;
    }
    if (mode == LoadMode::Replace) {
        Clear();
    }
    const auto mark = isStandardInput ? Reader::ByteOrderMark::Keep : Reader::ByteOrderMark::Skip;
    return Reader(*this, fileName, messages).ReadFile(*stream, mark, defaultEncoding);
}

bool Dictionary::Load(const std::string& path) {
    MsgList messages;
    const bool loaded = Load(path, LoadMode::Replace, UnicodeEncoding::Current, &messages);
    Msg_AppendMsgList(messages);
    return loaded;
}

bool Dictionary::LoadFromHandle(const FileIODescriptor& file, MsgList* messages) {
    if (!FileIO_Seek(file, 0, FileIOSeekOrigin::Begin)) {
        MsgList_Append(messages, kSeekFailed, file.fileName, Err_ErrString());
        return false;
    }
    const ScopeGuard rewind([&] { FileIO_Seek(file, 0, FileIOSeekOrigin::Begin); });
    std::optional<FileStream> stream = FileIO_DescriptorToStream(file, true);
    if (!stream) {
        MsgList_Append(messages, kOpenFailed, file.fileName, Err_ErrString());
        return false;
    }
    Clear();
    return Reader(*this, file.fileName, messages)
        .ReadFile(*stream, Reader::ByteOrderMark::Skip, UnicodeEncoding::Current);
}

bool Dictionary::LoadFromHandleAndUnlock(const FileIODescriptor& file, KeyLocatorState* state,
                                         const KeySafeUserRing* ring) {
    MsgList messages;
    const bool loaded = LoadFromHandle(file, &messages);
    Msg_AppendMsgList(messages);
    return loaded && Unlock(state, ring);
}

bool Dictionary::Unlock(KeyLocatorState* state, const KeySafeUserRing* ring) {
    if (IsUnlocked() || IsDefault(kKeySafeName)) {
        return true;
    }
    if (state == nullptr && ring == nullptr) {
        return false;
    }
    Dictionary unlocked = *this;
    if (Failed(KeySafe_UnlockKey(state, *GetValueAsText(kKeySafeName), ring, &unlocked.keySafe_, &unlocked.key_))) {
        return false;
    }
    unlocked.Unset(kKeySafeName);
    if (!IsDefault(kEncryptedDataName) && !unlocked.OpenEncryptedData(*GetValueAsText(kEncryptedDataName))) {
        return false;
    }
    *this = std::move(unlocked);
    return true;
}

bool Dictionary::OpenEncryptedData(std::string_view base64) {
    static constexpr const char* kTag = "Dictionary_Unlock";
    const std::optional<SecretBytes> envelope = Crypto_DecodeBase64(base64);
    if (!envelope) {
        Warning("%s: base-64 decoding failed", kTag);
        return false;
    }
    SecretBytes plaintext;
    if (const CryptoError error = CryptoKey_DecryptWithMAC(*key_, kHmacSha1, *envelope, &plaintext); Failed(error)) {
        Warning("%s: CryptoKey_DecryptWithMAC failed: %s.\n", kTag, CryptoError_ToString(error));
        return false;
    }
    Unset(kEncryptedDataName);
    for (auto& [name, entry] : entries_) {
        entry.plain = true;
    }
    MsgList messages;
    const bool read = Reader(*this, std::nullopt, &messages).ReadDecrypted(AsText(plaintext));
    Msg_AppendMsgList(messages);
    return read;
}

}  // namespace morvantile
