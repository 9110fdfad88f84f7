// Key locators, user key rings and key safes.
#include "crypto/key_safe.h"

#include "base/base64.h"
#include "crypto/helpers.h"
#include "support/random.h"

namespace morvantile::test {
namespace {

constexpr KeyLocatorError kLocatorOk = KeyLocatorError::Success;
constexpr KeySafeError kSafeOk = KeySafeError::Success;
const std::string kUrl = "zelvar:key/";
const std::string kNull = "null/%3cZELVAR%2dEMPTYSTRING%3e";
const std::string kEveryCheapType =
    "list/(" + kNull +
    ",phrase/a%2fb/rounds%3d1,ldap/id/<ZELVAR-NULL>/<ZELVAR-EMPTYSTRING>/%2d7/TRUE/%c3%a4,"
    "script/id/run/data%00,list/(),pair/(role/Id/adminIdent,HMAC%2dSHA%2d256,AAE%3d))";

std::string TextOf(const KeyLocator& locator) {
    SecretString text;
    EXPECT_EQ(KeyLocator_Export(locator, &text), kLocatorOk);
    return text.c_str();
}

KeyLocator Parsed(const std::string& text) {
    KeyLocator locator;
    EXPECT_EQ(KeyLocator_Import(text, &locator), kLocatorOk) << text;
    return locator;
}

std::string Nested(int depth) {
    return depth == 0 ? "" : "list/(" + Nested(depth - 1) + ")";
}

KeySafeUserRing RingOf(std::initializer_list<const char*> passphrases) {
    KeySafeUserRing ring;
    for (const char* passphrase : passphrases) {
        EXPECT_EQ(ring.AddPassphrase(passphrase, "AES-128"), kSafeOk);
    }
    return ring;
}

std::string Sealed(const KeySafeUserRing& ring, CryptoKeyRef* key) {
    KeySafe safe;
    SecretString text;
    EXPECT_EQ(KeySafe_Seal(&ring, key, &safe), kSafeOk);
    EXPECT_EQ(safe.Export(&text), kSafeOk);
    return text.c_str();
}

TEST(KeyLocator, ExportsWhatItImported) {
    for (const std::string& text :
         {kUrl + kNull, kUrl + kEveryCheapType, kUrl + Nested(32), TextOf({KeyLocator::RawKey{MakeKey("AES-256")}})}) {
        EXPECT_EQ(TextOf(Parsed(text)), text);
    }
    EXPECT_EQ(TextOf(Parsed("ZELVAR:KEY/ROLE/a%2Fb/SERVER")), kUrl + "role/a%2fb/server");
}

TEST(KeyLocator, RefusesMalformedTexts) {
    KeyLocator locator;
    const std::string invalid[] = {
        "",
        "other/x",
        "null/x",
        "role//server",
        "role/<zelvar-null>/server",
        "role/a/king",
        "role/a%2/server",
        "role/a%zz/server",
        "ldap/id/a/b/1/MAYBE/c",
        "list/(",
        "list/()x",
        "list/(<ZELVAR-NULL>)",
        "pair/(" + kNull + ",HMAC%2dSHA%2d1)",
        "pair/(" + kNull + ",HMAC%2dSHA%2d1,%3f%3f%3f%3f)",
        Nested(33),
    };
    for (const std::string& text : invalid) {
        EXPECT_EQ(KeyLocator_Import(kUrl + text, &locator), KeyLocatorError::InvalidExport) << text;
    }
    EXPECT_EQ(KeyLocator_Import("other:key/" + kNull, &locator), KeyLocatorError::InvalidExport);
    EXPECT_EQ(KeyLocator_Import(kUrl + "pair/(" + kNull + ",MD5,AAAA)", &locator), KeyLocatorError::Crypto);
}

TEST(KeyLocator, ReadsTheLdapNumberAsFarAsItHasDigits) {
    const std::pair<std::string, std::string> cases[] = {
        {"x", "0"},
        {"%2d12abc", "%2d12"},
        {"%20%2b5%2e9", "5"},
        {"99999999999", "2147483647"},
    };
    for (const auto& [number, written] : cases) {
        EXPECT_EQ(TextOf(Parsed(kUrl + "ldap/id/a/b/" + number + "/TRUE/c")),
                  kUrl + "ldap/id/a/b/" + written + "/TRUE/c");
    }
}

TEST(KeyLocator, ARawKeyOpensOnlyUnderTheSameSetting) {
    const std::string text = TextOf({KeyLocator::RawKey{MakeKey("AES-128")}});
    KeyLocator locator;
    setenv("MORVANTILE_RAWKEY_PASSWORD", "{3D6E0B84-F21C-4A97-9E35-C80D1B7F264E}", 1);
    EXPECT_EQ(KeyLocator_Import(text, &locator), kLocatorOk);
    setenv("MORVANTILE_RAWKEY_PASSWORD", "another", 1);
    EXPECT_EQ(KeyLocator_Import(text, &locator), KeyLocatorError::Crypto);
    unsetenv("MORVANTILE_RAWKEY_PASSWORD");
}

// A stored text is read without a pass phrase, so the rounds that its raw keys ask for are bounded in all, by a
// setting whose default leaves what the library writes readable.
TEST(KeyLocator, TheRawKeysOfOneTextShareABoundOnTheirRounds) {
    const std::string two = TextOf(
        {KeyLocator::List{{{KeyLocator::RawKey{MakeKey("AES-128")}}, {KeyLocator::RawKey{MakeKey("AES-256")}}}}});
    const std::string nested = kUrl + "list/(" + two.substr(kUrl.size()) + ",list/(" + two.substr(kUrl.size()) + "))";
    KeyLocator locator;
    EXPECT_EQ(KeyLocator_Import(nested, &locator), kLocatorOk);
    const struct {
        const char* limit;
        const std::string& text;
        KeyLocatorError expected;
    } cases[] = {
        {"2000", two, kLocatorOk},    {"1999", two, KeyLocatorError::Crypto}, {"3999", nested, KeyLocatorError::Crypto},
        {"4000", nested, kLocatorOk}, {"not a number", nested, kLocatorOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        setenv("MORVANTILE_RAWKEY_ROUND_LIMIT", c.limit, 1);
        EXPECT_EQ(KeyLocator_Import(c.text, &locator), c.expected);
    }
    unsetenv("MORVANTILE_RAWKEY_ROUND_LIMIT");
}

TEST(KeyLocator, FollowsAnswersToAKeyAndCachesTheLastFifty) {
    const CryptoKeyRef key = MakeKey("AES-128");
    const std::string keyText = TextOf({KeyLocator::RawKey{key}});
    int questions = 0;
    KeyLocatorState state(
        [&](const KeyLocator& indirect, SecretString* answer) {
            ++questions;
            *answer += indirect.GetId() == "first"    ? kUrl + "role/second/server"
                       : indirect.GetId() == "second" ? keyText
                                                      : TextOf(indirect);
            return true;
        },
        KeyLocatorState::Cache::Enabled);
    CryptoKeyRef found;
    const auto follow = [&](KeyLocatorState* with, const std::string& text) {
        return KeyLocator_GetKey(with, Parsed(kUrl + text), KeyCacheUse::Use, {}, &found);
    };
    ASSERT_EQ(follow(&state, "role/first/server"), kLocatorOk);
    ASSERT_EQ(follow(&state, "role/FIRST/server"), kLocatorOk);
    EXPECT_EQ(Copy(found->keyData()), Copy(key->keyData()));
    EXPECT_EQ(questions, 2);
    EXPECT_EQ(follow(&state, "role/circle/server"), KeyLocatorError::InvalidExport);
    EXPECT_EQ(follow(&state, kNull), KeyLocatorError::WrongType);
    EXPECT_EQ(follow(nullptr, "role/first/server"), KeyLocatorError::NoCallback);

    EXPECT_EQ(state.CacheAdd("First", key), KeyLocatorError::CacheCollision);
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(state.CacheLookup("first"));
        ASSERT_EQ(state.CacheAdd(std::to_string(i), key), kLocatorOk);
    }
    EXPECT_FALSE(state.CacheLookup("first"));
}

TEST(KeySafe, OpensForEachOfItsUsersAndNobodyElse) {
    KeySafeUserRing byKey;
    byKey.AddKey(MakeKey("RSA-512"));
    KeySafeUserRing everyone = RingOf({"one", "two"});
    everyone.AddKey(byKey.entries()[0].key);
    CryptoKeyRef key;
    const std::string text = Sealed(everyone, &key);
    EXPECT_THAT(text, testing::StartsWith(kUrl + "list/(pair/(" + kNull + ",HMAC%2dSHA%2d1,"));

    CryptoKeyRef opened;
    for (const KeySafeUserRing& ring : {RingOf({"one"}), RingOf({"wrong", "two"}), byKey}) {
        ASSERT_EQ(KeySafe_UnlockKey(nullptr, text + '\0', &ring, nullptr, &opened), kSafeOk);
        EXPECT_EQ(Copy(opened->keyData()), Copy(key->keyData()));
    }
    const KeySafeUserRing stranger = RingOf({"wrong"});
    EXPECT_EQ(KeySafe_UnlockKey(nullptr, text, &stranger, nullptr, &opened), KeySafeError::NeedKey);
    EXPECT_FALSE(opened);

    KeySafe safe;
    ByteView data;
    ASSERT_EQ(KeySafe_UnlockKey(nullptr, text, &byKey, &safe, nullptr), kSafeOk);
    EXPECT_EQ(safe.Unlock(nullptr, &stranger), kSafeOk);
    safe.Lock();
    EXPECT_EQ(safe.GetData(&data), KeySafeError::Locked);
}

TEST(KeySafe, RemembersOnlyAPassPhraseThatFits) {
    CryptoKeyRef key;
    const std::string text = Sealed(RingOf({"right"}), &key);
    std::vector<std::string> answers = {"right", "mistyped"};
    KeyLocatorState state(
        [&](const KeyLocator&, SecretString* answer) {
            *answer += answers.at(answers.size() - 1);
            answers.pop_back();
            return true;
        },
        KeyLocatorState::Cache::Enabled);
    for (const KeySafeError expected : {KeySafeError::NeedKey, kSafeOk, kSafeOk}) {
        EXPECT_EQ(KeySafe_UnlockKey(&state, text, nullptr, nullptr, &key), expected);
    }
}

TEST(KeySafe, SurvivesAnyLocatorAndAnyDamage) {
    KeySafeUserRing ring;
    ring.AddKey(MakeKey("AES-128"));
    const auto unlock = [&](std::string_view text) {
        CryptoKeyRef key;
        return KeySafe_UnlockKey(nullptr, text, &ring, nullptr, &key);
    };
    CryptoKeyRef key;
    const std::string sound = Sealed(ring, &key);
    EXPECT_EQ(unlock(kUrl + "list/()"), KeySafeError::Empty);
    EXPECT_EQ(unlock(kUrl + kNull), KeySafeError::NeedKey);
    EXPECT_EQ(unlock("text"), KeySafeError::Locator);
    const std::string mixed = kUrl + "list/(" + kEveryCheapType + "," + sound.substr((kUrl + "list/(").size());
    EXPECT_EQ(unlock(mixed), kSafeOk);
    ForEachMutation(AsBytes(mixed), 2000, [&](const Bytes& damaged) { (void)unlock(AsText(damaged)); });
}

TEST(UserRing, ChoosesTheCipherThatItsKeysShare) {
    KeySafeUserRing ring;
    CryptoKeyRef key;
    ring.AddKey(MakeKey("AES-256"));
    Sealed(ring, &key);
    EXPECT_EQ(key->cipher().name(), "AES-256");

    const CryptoCipher* cipher = nullptr;
    ring.AddKey(MakeKey("AES-128"));
    EXPECT_EQ(ring.GetAppropriateCipher(&cipher), KeySafeError::Failed);
    EXPECT_EQ(ring.AddPassphrase("phrase", "RSA-2048"), KeySafeError::Locator);
}

TEST(UserRing, ImportsItsText) {
    const auto field = [](const char* name, ByteView value) { return name + ("=" + Base64_EncodeAlloc(value)) + "\n"; };
    const CryptoKeyRef key = MakeKey("AES-128");
    SecretString keyText;
    Bytes passData;
    ASSERT_EQ(CryptoKey_Export(*key, "{A91D6B27-58E0-4c1f-B6D4-2E7C093F81A5}", &keyText), kOk);
    ASSERT_EQ(CryptoKey_EncryptWithMAC(*key, kHmacSha1, AsBytes({"phrase", 7}), &passData), kOk);
    const std::string locator = field("locator", AsBytes(kUrl + "phrase/id/x" + '\0'));
    const std::string keys = field("key", AsBytes(keyText)) + field("passdata", passData);
    const std::string passKey = field("passkey", AsBytes(keyText));

    KeySafeUserRing ring;
    const auto import = [&](const std::string& count, const std::string& entry) {
        return KeySafeUserRing_Import("numkeys=" + count + ":" + field("userkey0", AsBytes(entry)), &ring);
    };
    std::optional<SecretString> passphrase;
    ASSERT_EQ(import("1", locator + keys + passKey), kSafeOk);
    ASSERT_EQ(ring.GetPassphrase(&passphrase), kSafeOk);
    EXPECT_EQ(passphrase->view(), "phrase");

    EXPECT_EQ(import("4294967295", locator + keys + passKey), KeySafeError::Failed);
    EXPECT_EQ(import("1", locator + keys), KeySafeError::Failed);
    EXPECT_EQ(import("1", field("locator", AsBytes(kUrl + kNull)) + keys + passKey), KeySafeError::BadFormat);
    EXPECT_EQ(ring.GetPassphrase(&passphrase), KeySafeError::BadParameter);
}

}  // namespace
}  // namespace morvantile::test
