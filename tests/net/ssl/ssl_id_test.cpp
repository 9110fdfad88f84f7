// The identities of TLS servers and the database of known ones, through the exports.
#include "morvantile/ssl_id.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "support/log_capture.h"
#include "support/short_sleeps.h"

namespace morvantile::test {
namespace {

using std::chrono::seconds;

constexpr uint32_t kThumbprint = MORVANTILE_SSL_ID_SHA1_THUMBPRINT;
constexpr uint32_t kOtherKind = 7;

using Id = std::unique_ptr<MorvantileSslId, decltype(&Morvantile_SslId_Release)>;

Id FromText(const char* text, uint32_t kind = kThumbprint) {
    return {Morvantile_SslId_FromHexDump(kind, text), Morvantile_SslId_Release};
}

// The text of the host's identity of that kind; none when it has none.
std::optional<std::string> Known(const char* host, uint32_t kind = kThumbprint) {
    const Id id(Morvantile_SslIdDb_GetKnownId(Morvantile_SslIdDb_OpenMemoryDb(), host, kind), Morvantile_SslId_Release);
    return id ? std::optional<std::string>(Morvantile_SslId_GetAsHexDump(id.get())) : std::nullopt;
}

void Add(const char* host, const char* text, uint32_t kind = kThumbprint) {
    const Id id = FromText(text, kind);
    ASSERT_TRUE(id);
    EXPECT_TRUE(Morvantile_SslIdDb_AddKnownId(Morvantile_SslIdDb_OpenMemoryDb(), host, id.get()));
}

bool Delete(const char* host, uint32_t kind = kThumbprint) {
    return Morvantile_SslIdDb_DeleteKnownId(Morvantile_SslIdDb_OpenMemoryDb(), host, kind);
}

TEST(SslIdTest, ReadsHexadecimalBytesBetweenColons) {
    struct Case {
        const char* text;
        const char* canonical;  // null: refused
    };
    const Case cases[] = {
        {"01:AB: ff", "01:ab:ff"},
        {" 01 : ab :ff ", "01:ab:ff"},
        {"00:00", "00:00"},
        {"7", "07"},
        {"01:", "01"},
        {"0x1f:+2", "1f:02"},
        {"", nullptr},
        {" \t", nullptr},
        {"01-02", nullptr},
        {"100", nullptr},
        {"-1", nullptr},
        {"01::02", nullptr},
        {":01", nullptr},
        {"0g", nullptr},
    };
    for (const Case& c : cases) {
        const Id id = FromText(c.text);
        if (c.canonical == nullptr) {
            EXPECT_FALSE(id) << c.text;
        } else {
            ASSERT_TRUE(id) << c.text;
            EXPECT_STREQ(Morvantile_SslId_GetAsHexDump(id.get()), c.canonical) << c.text;
        }
    }
    const std::string thumbprint = "DA:39:A3:EE:5E:6B:4B:0D:32:55:BF:EF:95:60:18:90:AF:D8:07:09";
    const Id id = FromText(thumbprint.c_str());
    ASSERT_TRUE(id);
    // The text stays the identity's and does not change.
    const char* text = Morvantile_SslId_GetAsHexDump(id.get());
    EXPECT_EQ(std::string(text).size(), 59U);
    EXPECT_EQ(Morvantile_SslId_GetAsHexDump(id.get()), text);
    EXPECT_FALSE(Morvantile_SslId_FromHexDump(kThumbprint, nullptr));
    EXPECT_EQ(Morvantile_SslId_GetAsHexDump(nullptr), nullptr);
    Morvantile_SslId_Release(nullptr);
}

TEST(SslIdDbTest, KeepsOneIdentityPerHostAndKindAndCountsItsUses) {
    MorvantileSslIdDb* db = Morvantile_SslIdDb_OpenMemoryDb();
    EXPECT_EQ(Morvantile_SslIdDb_OpenMemoryDb(), db);
    EXPECT_EQ(Known("count.test"), std::nullopt);

    Add("count.test", "01:02");
    Add("COUNT.Test", "03:04");
    Add("count.test", "05", kOtherKind);
    EXPECT_EQ(Known("Count.TEST"), "03:04");
    EXPECT_EQ(Known("count.test", kOtherKind), "05");

    // Two adds, two uses.
    EXPECT_TRUE(Delete("count.test"));
    EXPECT_EQ(Known("count.test"), "03:04");
    EXPECT_TRUE(Delete("count.test"));
    EXPECT_EQ(Known("count.test"), std::nullopt);
    EXPECT_TRUE(Delete("count.test"));
    EXPECT_EQ(Known("count.test", kOtherKind), "05");
    EXPECT_TRUE(Delete("count.test", kOtherKind));
    EXPECT_EQ(Known("count.test", kOtherKind), std::nullopt);

    const Id id = FromText("01");
    EXPECT_FALSE(Morvantile_SslIdDb_AddKnownId(db, nullptr, id.get()));
    EXPECT_FALSE(Morvantile_SslIdDb_AddKnownId(db, "h", nullptr));
    EXPECT_FALSE(Morvantile_SslIdDb_GetKnownId(nullptr, "h", kThumbprint));
    Morvantile_SslIdDb_CloseMemoryDb();
    EXPECT_EQ(Known("COUNT.test", kOtherKind), std::nullopt);
}

TEST(SslIdDbTest, AnAddExpiresEntriesInTheOrderOfTheirFirstAddition) {
    const ShortSleeps fast(100000);
    const LogCapture log;
    Add("old.test", "01");
    Add("older.test", "02");
    platform::Sleep(seconds(200));
    Add("old.test", "11");  // refreshed, but it keeps its place
    platform::Sleep(seconds(200));
    // A get alone expires nothing.
    EXPECT_EQ(Known("older.test"), "02");
    Add("new.test", "03");
    // Behind an entry that is young enough.
    EXPECT_EQ(Known("older.test"), "02");
    EXPECT_FALSE(log.Contains("Expiring"));

    platform::Sleep(seconds(101));
    Add("newest.test", "04");
    EXPECT_EQ(Known("old.test"), std::nullopt);
    EXPECT_EQ(Known("older.test"), std::nullopt);
    EXPECT_EQ(Known("new.test"), "03");
    EXPECT_EQ(Known("newest.test"), "04");
    EXPECT_TRUE(log.Contains("MemoryDbMappingsExpire: Expiring SSL ID mapping, hostname older.test SSL ID 02\n"));
    EXPECT_TRUE(log.Contains("hostname old.test SSL ID 11\n"));
    Delete("new.test");
    Delete("newest.test");
}

}  // namespace
}  // namespace morvantile::test
