// The text form of key locators: the scheme, then for each locator its type's name and its fields, joined by "/".
// Lists and pairs hold further locators in parentheses, joined by ",".
#include <algorithm>
#include <string>

#include "base/log.h"
#include "base/status.h"
#include "base/strings.h"
#include "crypto/key_locator.h"
#include "crypto/password.h"
#include "crypto/secret_text.h"
#include "platform/environment.h"

namespace morvantile {
namespace {

constexpr std::string_view kScheme = "zelvar:key";
// Written for an optional field that holds no value, where kEmptyToken stands for one that holds
// an empty string. So no field is ever blank in a text, and the reader can refuse blank ones as
// malformed.
constexpr std::string_view kAbsentToken = "<ZELVAR-NULL>";
constexpr std::string_view kEmptyToken = "<ZELVAR-EMPTYSTRING>";

// In the order of KeyLocatorType and of KeyLocatorRole.
constexpr std::string_view kTypeNames[] = {"null", "rawkey", "phrase", "ldap", "script", "role", "list", "pair"};
constexpr std::string_view kRoleNames[] = {"obfuscation", "adminIdent", "adminRecovery", "server"};
constexpr std::string_view kFlagNames[] = {"FALSE", "TRUE"};

constexpr std::string_view kFieldEnd = "/";
constexpr std::string_view kElementEnd = ",";

constexpr KeyLocatorError kSuccess = KeyLocatorError::Success;
constexpr KeyLocatorError kInvalid = KeyLocatorError::InvalidExport;

std::string_view RawKeyPassword() {
    return platform::GetEnvironmentSetting("MORVANTILE_RAWKEY_PASSWORD")
        .value_or("{3D6E0B84-F21C-4A97-9E35-C80D1B7F264E}");
}

// The rounds of key derivation that the raw keys of one text, or of all texts under one budget, may ask for together.
// A stored text is read at open without a pass phrase, so it must not be able to hold the open for long; the library
// writes 1000 rounds a key.
uint64_t RawKeyRoundLimit() {
    constexpr uint64_t kDefaultRoundLimit = 10'000'000;
    const std::optional<std::string_view> setting = platform::GetEnvironmentSetting("MORVANTILE_RAWKEY_ROUND_LIMIT");
    // Parsed as 32 bits, so a setting can raise the bound to 4294967295 at most. A bound of 0 is
    // taken as it is and refuses a raw key that asks for even one round.
    uint32_t limit = 0;
    if (!setting || !StrUtil_StrToUint(*setting, &limit)) {
        return kDefaultRoundLimit;
    }
    return limit;
}

// What the budget that lives on this thread has left, if one does.
constinit thread_local uint64_t* budgetRoundsLeft = nullptr;

// Appends the text of a locator tree to the caller's string. A role locator with the id abc and
// the role Server comes out as role/abc/server. No separator follows a locator: whoever writes the
// next thing adds it. After an error the string holds a partial text, which the caller must drop.
class Writer {
public:
    explicit Writer(SecretString* text) : text_(*text) {}

    KeyLocatorError Locator(const KeyLocator& locator) {
        text_ += kTypeNames[locator.value.index()];
        text_ += kFieldEnd;
        return std::visit([this](const auto& data) { return Body(data); }, locator.value);
    }

private:
    using Field = std::optional<std::string_view>;

    KeyLocatorError Fields(std::initializer_list<Field> fields, std::string_view separator = kFieldEnd) {
        for (const Field& field : fields) {
            text_ += &field == fields.begin() ? "" : separator;
            if (!field || field->empty()) {
                text_ += field ? kEmptyToken : kAbsentToken;
            } else {
                // Everything but ASCII letters and digits is escaped, so that a slash, a comma or
                // a parenthesis within a value is never taken for the structure of the text.
                // Reader::Group counts bare parentheses and depends on this.
                Crypto_AppendEscaped(
                    *field, [](char c) { return IsAsciiLetter(c) || IsAsciiDigit(c); }, &text_);
            }
        }
        return kSuccess;
    }

    // The token goes in as a value here and so is escaped, unlike the bare one that Fields writes
    // for an empty field. The reader unescapes before it compares, and takes both for empty.
    KeyLocatorError Body(const KeyLocator::Null&) { return Fields({kEmptyToken}); }

    KeyLocatorError Body(const KeyLocator::RawKey& raw) {
        SecretString wrapped = raw.wrapped;
        if (wrapped.empty() && (!raw.key || Failed(CryptoKey_Export(*raw.key, RawKeyPassword(), &wrapped)))) {
            return KeyLocatorError::Crypto;
        }
        return Fields({wrapped.view()});
    }

    KeyLocatorError Body(const KeyLocator::Phrase& phrase) { return Fields({phrase.id, phrase.parameters.view()}); }

    KeyLocatorError Body(const KeyLocator::Ldap& ldap) {
        // The number's text is a temporary, but it lives until the whole return expression is
        // done, and Fields has copied it by then.
        return Fields({ldap.id, ldap.firstText, ldap.secondText, std::to_string(ldap.number), kFlagNames[ldap.flag],
                       ldap.thirdText});
    }

    KeyLocatorError Body(const KeyLocator::Script& script) {
        // The NUL makes even empty data a field of one character instead of the empty token. The
        // reader cuts the data at its first NUL, which drops this one again.
        return Fields({script.id, script.text, script.data + '\0'});
    }

    KeyLocatorError Body(const KeyLocator::Role& role) {
        return Fields({role.id, kRoleNames[static_cast<size_t>(role.role)]});
    }

    KeyLocatorError Body(const KeyLocator::List& list) {
        text_ += '(';
        for (const KeyLocator& element : list.elements) {
            text_ += &element == &list.elements.front() ? "" : kElementEnd;
            RETURN_IF_ERROR(Locator(element));
        }
        text_ += ')';
        return kSuccess;
    }

    KeyLocatorError Body(const KeyLocator::Pair& pair) {
        // A default pair has neither a hash nor a locked locator, so this test must come before
        // the dereference below. A pair that has a hash must have `locked` set too.
        if (pair.keyedHash == nullptr) {
            return KeyLocatorError::Crypto;
        }
        text_ += '(';
        RETURN_IF_ERROR(Locator(*pair.locked));
        text_ += kElementEnd;
        RETURN_IF_ERROR(Fields({pair.keyedHash->name, Crypto_EncodeBase64(pair.wrapped).view()}, kElementEnd));
        text_ += ')';
        return kSuccess;
    }

    SecretString& text_;
};

// Reads the whole text after the scheme, at depth 0, or the inside of one pair of parentheses.
class Reader {
public:
    // `roundsLeft` is what the raw keys still to come may spend on key derivation.
    Reader(std::string_view text, int depth, uint64_t* roundsLeft)
        : rest_(text), depth_(depth), lastEnd_(depth == 0 ? kFieldEnd : kElementEnd), roundsLeft_(*roundsLeft) {}

    KeyLocatorError Scheme() {
        size_t index = 0;
        return Choice({&kScheme, 1}, kFieldEnd, &index);
    }

    KeyLocatorError Locator(KeyLocator* locator) {
        size_t index = 0;
        // The place in kTypeNames plus one is the type, since KeyLocatorType starts at 1: "role"
        // is at index 5 and gives 6, which is Role.
        RETURN_IF_ERROR(Choice(kTypeNames, kFieldEnd, &index));
        switch (static_cast<KeyLocatorType>(index + 1)) {
            case KeyLocatorType::Null: return Body(locator->value.emplace<KeyLocator::Null>());
            case KeyLocatorType::RawKey: return Body(locator->value.emplace<KeyLocator::RawKey>());
            case KeyLocatorType::Phrase: return Body(locator->value.emplace<KeyLocator::Phrase>());
            case KeyLocatorType::Ldap: return Body(locator->value.emplace<KeyLocator::Ldap>());
            case KeyLocatorType::Script: return Body(locator->value.emplace<KeyLocator::Script>());
            case KeyLocatorType::Role: return Body(locator->value.emplace<KeyLocator::Role>());
            case KeyLocatorType::List: return Body(locator->value.emplace<KeyLocator::List>());
            case KeyLocatorType::Pair: return Body(locator->value.emplace<KeyLocator::Pair>());
        }
        return kInvalid;
    }

private:
    // `Text` is std::string or SecretString.
    template <typename Text>
    KeyLocatorError OptionalField(std::string_view end, std::optional<Text>* field) {
        bool wellFormed = false;
        const SecretString text = Crypto_Unescape(TakeUpTo(end, &rest_), &wellFormed);
        if (text.empty() || !wellFormed) {
            return kInvalid;
        }
        // An absent field succeeds too and leaves `field` without a value; Field turns that into
        // an error for the fields that must be there.
        if (!StrUtil_CaselessEquals(text, kAbsentToken)) {
            field->emplace(StrUtil_CaselessEquals(text, kEmptyToken) ? "" : text.view());
        }
        return kSuccess;
    }

    template <typename Text>
    KeyLocatorError Field(std::string_view end, Text* text) {
        std::optional<Text> field;
        if (Failed(OptionalField(end, &field)) || !field) {
            return kInvalid;
        }
        *text = std::move(*field);
        return kSuccess;
    }

    // A field that is one of `names`, whatever its case.
    KeyLocatorError Choice(std::span<const std::string_view> names, std::string_view end, size_t* index) {
        std::string field;
        RETURN_IF_ERROR(Field(end, &field));
        const auto found =
            std::ranges::find_if(names, [&](std::string_view name) { return StrUtil_CaselessEquals(name, field); });
        *index = static_cast<size_t>(found - names.begin());
        return found != names.end() ? kSuccess : kInvalid;
    }

    KeyLocatorError Id(std::string* id) { return Failed(Field(kFieldEnd, id)) || id->empty() ? kInvalid : kSuccess; }

    // A reader for the inside of the parentheses that come next.
    std::optional<Reader> Group() {
        // The whole text is read at depth 0, so 32 groups may nest and the 33rd is refused. This
        // bounds the recursion from Locator through Body and the inner reader back to Locator.
        if (!rest_.starts_with('(') || depth_ == kMaxKeyLocatorDepth) {
            return std::nullopt;
        }
        // Ends as the length of the group, both parentheses counted. For "(a(b)),c" the count of
        // open ones goes 1, 2, 1, 0, the length comes to 6, and the inside is the 4 characters
        // "a(b)". The end of the text is tested before each character is read, so an unclosed
        // group is refused.
        size_t length = 1;
        for (size_t open = 1; open > 0; ++length) {
            if (length == rest_.size()) {
                return std::nullopt;
            }
            open += rest_[length] == '(' ? 1U : 0U;
            open -= rest_[length] == ')' ? 1U : 0U;
        }
        const std::string_view inside = rest_.substr(1, length - 2);
        rest_.remove_prefix(length);
        // Nothing may stand between the closing parenthesis and the separator or the end of the
        // text. The inner reader gets the same count of rounds, by reference, so that keys at any
        // depth draw on one bound.
        return TakeUpTo(lastEnd_, &rest_).empty() ? std::optional(Reader(inside, depth_ + 1, &roundsLeft_))
                                                  : std::nullopt;
    }

    KeyLocatorError Body(KeyLocator::Null&) {
        std::string field;
        return Failed(Field(lastEnd_, &field)) || !field.empty() ? kInvalid : kSuccess;
    }

    KeyLocatorError Body(KeyLocator::RawKey& raw) {
        RETURN_IF_ERROR(Field(lastEnd_, &raw.wrapped));
        // The rounds are read from the wrapped text and taken off before the import, so a key that
        // then fails to import has still spent them. At the default bound, 10000 keys of 1000
        // rounds pass, and one more is refused.
        const uint32_t rounds = Crypto_PasswordUnwrapRounds(raw.wrapped);
        if (rounds > roundsLeft_) {
            Log("%s: refusing a raw key that asks for %u rounds, beyond the %I64u rounds left to this read\n",
                "KeyLocator_Import", rounds, roundsLeft_);
            return KeyLocatorError::Crypto;
        }
        roundsLeft_ -= rounds;
        return Failed(CryptoKey_Import(raw.wrapped, RawKeyPassword(), &raw.key)) ? KeyLocatorError::Crypto : kSuccess;
    }

    KeyLocatorError Body(KeyLocator::Phrase& phrase) {
        RETURN_IF_ERROR(Id(&phrase.id));
        return Field(lastEnd_, &phrase.parameters);
    }

    KeyLocatorError Body(KeyLocator::Ldap& ldap) {
        std::string numberText;
        size_t flag = 0;
        RETURN_IF_ERROR(Id(&ldap.id));
        RETURN_IF_ERROR(OptionalField(kFieldEnd, &ldap.firstText));
        RETURN_IF_ERROR(OptionalField(kFieldEnd, &ldap.secondText));
        RETURN_IF_ERROR(Field(kFieldEnd, &numberText));
        RETURN_IF_ERROR(Choice(kFlagNames, kFieldEnd, &flag));
        RETURN_IF_ERROR(Field(lastEnd_, &ldap.thirdText));
        // As `strtol` reads it: what follows the digits is ignored, and a field without digits is 0.
        ldap.number = StrUtil_ParseNumber<int32_t>(numberText).value;
        ldap.flag = flag != 0;
        return kSuccess;
    }

    KeyLocatorError Body(KeyLocator::Script& script) {
        RETURN_IF_ERROR(Id(&script.id));
        RETURN_IF_ERROR(Field(kFieldEnd, &script.text));
        RETURN_IF_ERROR(Field(lastEnd_, &script.data));
        script.data.resize(UpToNul(script.data).size());
        return kSuccess;
    }

    KeyLocatorError Body(KeyLocator::Role& role) {
        size_t index = 0;
        RETURN_IF_ERROR(Id(&role.id));
        RETURN_IF_ERROR(Choice(kRoleNames, lastEnd_, &index));
        role.role = static_cast<KeyLocatorRole>(index);
        return kSuccess;
    }

    KeyLocatorError Body(KeyLocator::List& list) {
        std::optional<Reader> group = Group();
        if (!group) {
            return kInvalid;
        }
        // Each element takes its separator with it, so an empty rest means that the last one is
        // done. The element is read in place at the back of the vector, which does not grow while
        // that pointer is in use.
        while (!group->rest_.empty()) {
            RETURN_IF_ERROR(group->Locator(&list.elements.emplace_back()));
        }
        return kSuccess;
    }

    KeyLocatorError Body(KeyLocator::Pair& pair) {
        std::optional<Reader> group = Group();
        if (!group) {
            return kInvalid;
        }
        KeyLocator locked;
        std::string hashName;
        std::string base64;
        RETURN_IF_ERROR(group->Locator(&locked));
        RETURN_IF_ERROR(group->Field(kElementEnd, &hashName));
        if (Failed(CryptoKeyedHash_FromString(hashName, &pair.keyedHash))) {
            return KeyLocatorError::Crypto;
        }
        RETURN_IF_ERROR(group->Field(kElementEnd, &base64));
        const std::optional<SecretBytes> wrapped = Crypto_DecodeBase64(base64);
        if (!wrapped) {
            return kInvalid;
        }
        pair.locked = std::make_shared<const KeyLocator>(std::move(locked));
        pair.wrapped.assign(wrapped->begin(), wrapped->end());
        return kSuccess;
    }

    std::string_view rest_;
    int depth_;
    std::string_view lastEnd_;  // what ends the last field of a locator here
    uint64_t& roundsLeft_;
};

}  // namespace

KeyLocatorError KeyLocator_Export(const KeyLocator& locator, SecretString* text) {
    *text = {};
    // Built aside, so that a failure leaves `*text` empty and not half written.
    SecretString written(kScheme);
    written += kFieldEnd;
    RETURN_IF_ERROR(Writer(&written).Locator(locator));
    *text = std::move(written);
    return kSuccess;
}

// `text` must not point into `*locator`, which is reset before the text is read. After an error it
// stays a null locator, since the tree is built in `read`; rounds already taken from a shared
// budget are not given back.
KeyLocatorError KeyLocator_Import(std::string_view text, KeyLocator* locator) {
    *locator = {};
    uint64_t ownRoundsLeft = budgetRoundsLeft == nullptr ? RawKeyRoundLimit() : 0;
    Reader reader(UpToNul(text), 0, budgetRoundsLeft != nullptr ? budgetRoundsLeft : &ownRoundsLeft);
    KeyLocator read;
    RETURN_IF_ERROR(reader.Scheme());
    RETURN_IF_ERROR(reader.Locator(&read));
    *locator = std::move(read);
    return kSuccess;
}

// The thread's pointer leads to a member of this object, so the outermost budget must be destroyed
// on the thread that made it, and after any budget made while it lived.
KeyLocatorRoundBudget::KeyLocatorRoundBudget() {
    if (budgetRoundsLeft == nullptr) {
        roundsLeft_ = RawKeyRoundLimit();
        outermost_ = true;
        budgetRoundsLeft = &roundsLeft_;
    }
}

KeyLocatorRoundBudget::~KeyLocatorRoundBudget() {
    // An inner budget must leave the pointer alone, or the texts still to come under the outer one
    // would each get a bound of their own.
    if (outermost_) {
        budgetRoundsLeft = nullptr;
    }
}

bool KeyLocatorRoundBudget::Take(uint32_t rounds) {
    if (budgetRoundsLeft == nullptr) {
        return true;
    }
    // Asking for just what is left succeeds. With 1500 left, 1000 is granted and leaves 500;
    // another 1000 is refused and leaves the 500, which a smaller request can still take.
    if (rounds > *budgetRoundsLeft) {
        Log("%s: refusing a pass phrase key that asks for %u rounds, beyond the %I64u rounds left to this read\n",
            "KeyLocator_GetKeyFromPhrase", rounds, *budgetRoundsLeft);
        return false;
    }
    *budgetRoundsLeft -= rounds;
    return true;
}

}  // namespace morvantile
