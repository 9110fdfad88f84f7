/*
 * Loads small configuration texts from a temporary file and checks the entries, messages and
 * change tracking that result. Most tests go through the fixture's Load, which replaces the
 * dictionary's contents and starts with an empty message list, and then read values back by name.
 * Reading is not neutral: a getter can fix an entry's type, rewrite its text or store a default,
 * so the order of the calls within a test matters. The second fixture adds files with an encrypted
 * part, which are loaded first and unlocked afterwards.
 */
#include "storage/dict/dictionary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/msg.h"
#include "support/log_capture.h"
#include "support/random.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

using testing::HasSubstr;
using testing::Not;

class DictionaryTest : public testing::Test {
protected:
    bool Load(std::string_view text, UnicodeEncoding defaultEncoding = UnicodeEncoding::Current) {
        WriteFile(path_, text);
        messages_.clear();
        return dict_.Load(path_, Dictionary::LoadMode::Replace, defaultEncoding, &messages_);
    }

    // No default is passed, so unlike a typed getter called with one, this does not supply a value
    // for a missing name.
    std::string String(std::string_view name) { return dict_.GetString(std::nullopt, name).c_str(); }

    TempDir directory_;
    const std::string path_ = directory_ / "file";
    Dictionary dict_;
    MsgList messages_;
};

TEST_F(DictionaryTest, ReadsEveryFormOfLineInTheDeclaredEncoding) {
    // The encoding declared on the second line also governs the line before it, where byte E4 must
    // become "ä". In the quoted value |22 gives a quote and |7c a bar, while |zz is not
    // hexadecimal and stays as written.
    WriteFile(path_,
              "before = \"\xE4\"\r\n.encoding = \"windows-1252\"\r\n\r\n  # comment\r\nafter=\x80 # comment\r\n"
              "\tquoted = \"a # |22b|22 |7c|zz\"\r\nempty =\r\n.other = 1\r\nconfig.encoding = windows-1252");
    ASSERT_TRUE(dict_.Load(path_));
    EXPECT_EQ(dict_.encoding(), UnicodeEncoding::Windows1252);
    EXPECT_EQ(String("BEFORE"), "ä");
    EXPECT_EQ(String("after"), "€");
    EXPECT_EQ(String("quoted"), "a # \"b\" ||zz");
    // Seven names are assigned in the text, but only four count as explicit entries.
    EXPECT_EQ(dict_.CountExplicitEntries(), 4U);
    EXPECT_EQ(dict_.lines().size(), 6U);
}

TEST_F(DictionaryTest, AByteOrderMarkMeansUtf8WhereThatFits) {
    ASSERT_TRUE(Load("\xEF\xBB\xBFn = \xC3\xA4", UnicodeEncoding::Windows1252));
    EXPECT_EQ(String("n"), "ä");
    // A lone E4 is not valid UTF-8, so here the mark is overruled and the default passed to Load
    // applies, without any message.
    ASSERT_TRUE(Load("\xEF\xBB\xBFn = \xE4", UnicodeEncoding::Windows1252));
    EXPECT_EQ(String("n"), "ä");
    EXPECT_TRUE(messages_.empty());
}

TEST_F(DictionaryTest, SaysWhatIsWrongAndOnWhichLine) {
    // Blank lines count towards the reported line number, as the first case shows. Names are
    // compared without regard to case, so "A" repeats "a". An escape such as |FF is checked
    // against the encoding after it has been turned into a byte.
    const std::pair<const char*, const char*> cases[] = {
        {".encoding = \"windows-1252\"\r\n\r\na = 1\r\nb = two words\r\n", "\" line 4: Syntax error."},
        {"a = \"open", "\" line 1: Syntax error."},
        {"= 1", "\" line 1: Syntax error."},
        {"a = 1\nA = 2", "\" line 2: Variable \"A\" is already defined."},
        {".encoding = martian", "\" (line 1) specifies a character encoding (martian) that is not supported."},
        {".encoding = UTF-8\n.encoding = windows-1252", "\" (line 2) already has encoding \"UTF-8\"."},
        {".encoding = UTF-8\na = |FF",
         "\" line 2: Value \"\\xFF\" for variable \"a\" is not valid in encoding \"UTF-8\"."},
        {"a = |FF", "\" using the default character encoding."},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_FALSE(Load(text));
        ASSERT_FALSE(messages_.empty()) << text;
        // The expected texts begin with the quote that closes the path, which ties each message to
        // its file.
        EXPECT_THAT(messages_.front().Text(), HasSubstr(path_ + message));
    }
    for (const auto& [path, id] : {std::pair(directory_.path(), "isDirectory"), {directory_ / "none", "openFailed"}}) {
        EXPECT_FALSE(dict_.Load(path, Dictionary::LoadMode::Add, UnicodeEncoding::Current, &messages_));
        // Nothing empties messages_ between these calls, so the front entry has to belong to the
        // latest call.
        EXPECT_EQ(messages_.front().id, std::string("msg.dictionary.load.") + id);
    }
}

TEST_F(DictionaryTest, ReadsOnPastAHundredRepeatsButNoMore) {
    std::string text = "a = first\n";
    for (int i = 0; i < 100; ++i) {
        text += "a = again\n";
    }
    // The repeat after "b" is the 101st and ends the reading, so "b" is still defined and "c" is
    // not. A failed load keeps what it had read, with the first value of "a".
    EXPECT_FALSE(Load(text + "b = 1\na = again\nc = 1\n"));
    EXPECT_EQ(String("a"), "first");
    EXPECT_TRUE(dict_.IsDefined("b"));
    EXPECT_FALSE(dict_.IsDefined("c"));
}

TEST_F(DictionaryTest, TypesTextOnFirstUse) {
    // 4294967295 fits 32 unsigned bits and comes back as -1; 4294967296 does not fit and "12ab"
    // has trailing text, so both give the default 7.
    const std::pair<std::string, int32_t> integers[] = {{"0x10", 16},       {"010", 8},        {"-3", -3},
                                                        {"4294967295", -1}, {"4294967296", 7}, {"12ab", 7}};
    for (const auto& [text, value] : integers) {
        ASSERT_TRUE(Load("n = " + text));
        EXPECT_EQ(dict_.GetInt(7, "n"), value) << text;
        // The typed read has replaced the text: "0x10" now reads "16", and "12ab" reads "7", the
        // default.
        EXPECT_EQ(String("n"), std::to_string(value));
    }
    ASSERT_TRUE(Load("empty =\noff = Off\nodd = perhaps\nbig = -5000000000\nreal = 1.5\nauto = AUTO"));
    // An empty value counts as true, even against a default of false.
    EXPECT_TRUE(dict_.GetBool(false, "empty"));
    EXPECT_FALSE(dict_.GetBool(true, "off"));
    EXPECT_EQ(dict_.GetInt64(0, "big"), -5000000000);
    EXPECT_EQ(dict_.GetDouble(0, "real"), 1.5);
    EXPECT_EQ(dict_.GetTristate(Tristate::True, "auto"), Tristate::Default);
    // Reading it as a string first settles its type, so the GetBool that follows returns its
    // default but leaves the text alone.
    EXPECT_EQ(String("odd"), "perhaps");
    EXPECT_TRUE(dict_.GetBool(true, "odd"));
    EXPECT_EQ(String("odd"), "perhaps");
}

TEST_F(DictionaryTest, TellsDefaultsFromChanges) {
    ASSERT_TRUE(Load("n = 0x10"));
    EXPECT_EQ(dict_.GetInt(5, "missing"), 5);
    // The first read stored its default 5, so the 6 offered here has no effect.
    EXPECT_EQ(dict_.GetInt(6, "missing"), 5);
    EXPECT_TRUE(dict_.IsDefault("missing"));
    EXPECT_EQ(dict_.CountExplicitEntries(), 1U);
    EXPECT_TRUE(dict_.Unset("missing"));
    // The value equals the loaded 0x10, so setting it is not a change.
    dict_.SetInt(16, "n");
    EXPECT_FALSE(dict_.modified());

    dict_.SetString("text", "N");
    EXPECT_TRUE(dict_.modified());
    EXPECT_EQ(String("n"), "text");
    EXPECT_TRUE(dict_.Unset("N"));
    EXPECT_TRUE(dict_.lines().empty());
}

TEST_F(DictionaryTest, SurvivesDamage) {
    const std::string sound =
        "\xEF\xBB\xBF# c\r\nn = 0x10\r\n.encoding = \"Shift_JIS\"\r\ns = \"a|22\x82\xA0\" # c\nd=1e9\n";
    ASSERT_TRUE(Load(sound));
    ForEachMutation(AsBytes(sound), 500, [&](const Bytes& damaged) {
        // Damaged text may load or fail, but a failure must come with a message.
        EXPECT_TRUE(Load(AsText(damaged)) || !messages_.empty());
        dict_.GetInt(0, "n");
        dict_.GetDouble(0, "d");
    });
}

class EncryptedDictionaryTest : public DictionaryTest {
protected:
    static KeySafeUserRing RingOf(std::string_view passphrase) {
        KeySafeUserRing ring;
        EXPECT_EQ(ring.AddPassphrase(passphrase, "AES-128"), KeySafeError::Success);
        return ring;
    }

    void WriteEncrypted(const std::string& outside, std::string_view inside) {
        const KeySafeUserRing ring = RingOf("phrase");
        CryptoKeyRef key;
        KeySafe safe;
        SecretString safeText;
        Bytes envelope;
        // Sealing yields both the data key and the safe that only the pass phrase opens; the key
        // then encrypts the inner text. A failed ASSERT leaves this helper alone, and the calling
        // test goes on.
        ASSERT_EQ(KeySafe_Seal(&ring, &key, &safe), KeySafeError::Success);
        ASSERT_EQ(safe.Export(&safeText), KeySafeError::Success);
        ASSERT_EQ(CryptoKey_EncryptWithMAC(*key, kHmacSha1, AsBytes(inside), &envelope), CryptoError::Success);
        WriteFile(path_, Str_Format("%s\nencryption.keySafe = \"%s\"\nencryption.data = \"%s\"\n", outside, safeText,
                                    Base64_EncodeAlloc(envelope)));
    }

    const KeySafeUserRing ring_ = RingOf("phrase");
};

TEST_F(EncryptedDictionaryTest, OpensWithItsPassPhraseAloneAndHidesWhatStoodOutside) {
    WriteEncrypted("both = outside\nplain = 1", "secret = \"inside\"\nboth = inside\n");
    FileIODescriptor file;
    ASSERT_EQ(FileIO_Open(path_, FileIOOpenFlag::Read, FileIOOpenAction::OpenExisting, &file), FileIOResult::Success);
    const KeySafeUserRing wrong = RingOf("wrong");
    EXPECT_FALSE(dict_.LoadFromHandleAndUnlock(file, nullptr, nullptr));
    EXPECT_FALSE(dict_.LoadFromHandleAndUnlock(file, nullptr, &wrong));
    // The load leaves the file position at the start, although it read through the same descriptor
    // twice.
    EXPECT_EQ(FileIO_Seek(file, 0, FileIOSeekOrigin::Current), 0U);
    EXPECT_EQ(String("plain"), "1");
    // This read leaves a default under "secret", which the value from the encrypted part must
    // displace after Unlock.
    EXPECT_EQ(dict_.GetString("early default", "secret").view(), "early default");

    ASSERT_TRUE(dict_.Unlock(nullptr, &ring_));
    EXPECT_EQ(String("secret"), "inside");
    // A name present on both sides yields neither value here; the outer one is reachable only
    // through GetPlainString.
    EXPECT_EQ(String("both"), "");
    EXPECT_EQ(dict_.GetPlainString(std::nullopt, "both").view(), "outside");
    EXPECT_EQ(dict_.CountExplicitEntries(), 3U);
}

TEST_F(EncryptedDictionaryTest, ABadDecryptedLineChangesNothingAndIsNotShown) {
    for (const char* inside : {"a = 1\nb = hunter2 and more", "a = 1\n.encoding = hunter2\nb = hunter2|FF"}) {
        WriteEncrypted("plain = 1", inside);
        ASSERT_TRUE(dict_.Load(path_));
        const LogCapture log;
        EXPECT_FALSE(dict_.Unlock(nullptr, &ring_));
        // Posting brings the pending messages into the log, where the captured text can be
        // searched for the secret.
        Msg_Post(MsgType::Error, "test");
        EXPECT_THAT(log.text(), HasSubstr("<encrypted>"));
        EXPECT_THAT(log.text(), Not(HasSubstr("hunter2")));
        // The line for "a" was sound, yet it is not kept: the encrypted part is taken whole or not
        // at all.
        EXPECT_FALSE(dict_.IsDefined("a"));
        for (const char* name : {"plain", "encryption.keySafe", "encryption.data"}) {
            EXPECT_TRUE(dict_.IsDefined(name)) << name;
        }
    }
}

}  // namespace
}  // namespace morvantile::test
