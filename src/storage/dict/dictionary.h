// A configuration file in memory: named values, typed on first use, and optionally a part that is encrypted.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/msg_list.h"
#include "base/secret.h"
#include "crypto/key_safe.h"
#include "file/file_io.h"
#include "storage/dict/dict_value.h"

namespace morvantile {

// Names match without case, and values are UTF-8. Every text is wiped when it goes. The owner serialises all access,
// reading included.
//
// Once the encrypted part is open, the entries that stood outside it are "plain". Anyone could have written those, so
// only GetPlainString sees them.
class Dictionary {
public:
    enum class LoadMode { Replace, Add };

    // A line as it was read, with its "\n", so that a file can be written back with its comments and layout.
    struct Line {
        SecretString text;
        SecretString entryName;  // empty unless the line defined an entry
    };

    void Clear() { *this = {}; }

    // Reads a file, or standard input for "-". A name that is repeated keeps its first value and fails the load, though
    // the rest is read. A file that names no encoding is in `defaultEncoding`. `messages`, which may be null, is told
    // what is wrong.
    [[nodiscard]] bool Load(const std::string& path, LoadMode mode, UnicodeEncoding defaultEncoding, MsgList* messages);
    // These three add their messages to the thread's pending ones. `state` and `ring` may be null.
    [[nodiscard]] bool Load(const std::string& path);
    // Reads the whole file, leaves its position at the start, and then unlocks.
    [[nodiscard]] bool LoadFromHandleAndUnlock(const FileIODescriptor& file, KeyLocatorState* state,
                                               const KeySafeUserRing* ring);
    // Opens the encrypted part; true when there is none. A failure changes nothing.
    [[nodiscard]] bool Unlock(KeyLocatorState* state, const KeySafeUserRing* ring);

    // Each gives `defaultValue` for a name that is missing, or whose text is not of the type. The first to be called
    // for an entry fixes its type; asked for as another, it converts through its text.
    //
    // A missing name is entered with the default, which later calls then get whatever theirs. That is not done for a
    // bool, a Tristate, a zero, a 32-bit -1 or an absent string.
    bool GetBool(bool defaultValue, std::string_view name);
    int32_t GetInt(int32_t defaultValue, std::string_view name);
    int64_t GetInt64(int64_t defaultValue, std::string_view name);
    double GetDouble(double defaultValue, std::string_view name);
    Tristate GetTristate(Tristate defaultValue, std::string_view name);
    // An absent default stands for the empty text.
    SecretString GetString(std::optional<std::string_view> defaultValue, std::string_view name);
    SecretString GetPlainString(std::optional<std::string_view> defaultValue, std::string_view name);
    // Whatever the entry's type, and without fixing one.
    std::optional<SecretString> GetValueAsText(std::string_view name) const;

    void SetInt(int32_t value, std::string_view name);
    void SetString(std::string_view value, std::string_view name);
    // False when there is no such entry.
    bool Unset(std::string_view name);

    bool IsDefined(std::string_view name) const;
    // Whether the name is missing or holds only some caller's default.
    bool IsDefault(std::string_view name) const;
    // Plain entries count; defaults do not.
    size_t CountExplicitEntries() const;

    // That of the file; Unknown until one has been read.
    UnicodeEncoding encoding() const { return encoding_; }
    // Whether a setter or Unset has changed anything.
    bool modified() const { return modified_; }
    std::span<const Line> lines() const { return lines_; }

private:
    class Reader;

    enum class Sight { Visible, PlainToo };

    struct Entry {
        DictionaryValue value;
        bool isDefault = false;
        bool plain = false;
    };

    struct CaselessLess {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const;
    };

    bool IsUnlocked() const { return key_ != nullptr; }
    bool IsHidden(const Entry& entry) const { return entry.plain && IsUnlocked(); }
    const Entry* FindVisible(std::string_view name) const;
    bool LoadFromHandle(const FileIODescriptor& file, MsgList* messages);
    bool OpenEncryptedData(std::string_view base64);

    template <typename Type>
    Type Get(const Type& defaultValue, bool enterDefault, std::string_view name, Sight sight = Sight::Visible);
    void Set(DictionaryValue value, bool differs, std::string_view name);

    std::map<SecretString, Entry, CaselessLess> entries_;
    std::vector<Line> lines_;
    UnicodeEncoding encoding_ = UnicodeEncoding::Unknown;
    bool modified_ = false;
    // Of the encrypted part, once it is open.
    KeySafe keySafe_;
    CryptoKeyRef key_;
};

}  // namespace morvantile
