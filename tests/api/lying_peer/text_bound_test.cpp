// A text get against a peer whose stream ends at, below and beyond the size it announced.
#include <gmock/gmock.h>

#include <filesystem>

#include "morvantile/zevk.h"
#include "support/lying_peer.h"
#include "support/temp_dir.h"
#include "support/zevk_client.h"
#include "support/zevk_server.h"

namespace morvantile::test {
namespace {

using testing::HasSubstr;

// A text stream that a peer sends, and what a get of it keeps.
struct TextCase {
    const char* name;
    std::string sent;
    std::vector<uint32_t> blocks;
    uint64_t announced;
    uint32_t flags;
    std::optional<std::string> kept;  // nothing: the get fails and keeps no file
    const char* reason;
    bool relayed = false;  // a relay of it passes it whole where a get keeps it, and is refused where a get fails
};

const TextCase kCases[] = {
    {"exact with line end", "one\ntwo\n", {4, 4}, 8, 0, "one\ntwo\n", "", true},
    {"exact without line end", "one\ntwo", {4, 3}, 7, 0, "one\ntwo", ""},
    {"one more, line end given", "one\ntwo\n", {4, 4}, 7, 0, "one\ntwo\n", "", true},
    {"one more, no line end", "one\ntwox", {4, 4}, 7, 0, std::nullopt, "more than the 7 bytes", true},
    {"two more", "one\ntwo\n\n", {4, 4, 1}, 7, 0, std::nullopt, "more than the 7 bytes", true},
    {"far more", std::string(100000, 'x') + "\n", {}, 1000, 0, std::nullopt, "more than the 1000 bytes"},
    {"CR LF split across blocks", "one\r\ntwo\r\n", {4, 6}, 10, 0, "one\r\ntwo\r\n", ""},
    {"CR LF split, local CR LF", "one\r\ntwo\r\n", {4, 6}, 10, MORVANTILE_ZEVK_CRLF, "one\r\ntwo\r\r\n", ""},
    {"short by half", "one\n", {}, 8, 0, std::nullopt, "got 4 bytes"},
};

LyingZevkServer Serving(const TextCase& c) {
    return LyingZevkServer({zevk_answer::Get(MORVANTILE_ZEVK_TEXT, 0, c.announced, c.announced, c.sent, c.blocks)}, 1,
                           {});
}

TEST(TextGetBound, ATextGetKeepsNothingPastTheBoundAndAnHonestStreamWhole) {
    for (const TextCase& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LyingZevkServer server = Serving(c);
        const std::string local = dir / "got.txt";
        const ZevkClient session(server.port());
        const MorvantileZevkError got = Morvantile_Zevk_GetFile(
            session.get(), "/served", local.c_str(), MORVANTILE_ZEVK_TEXT, c.flags, nullptr, nullptr, nullptr, nullptr);
        if (c.kept) {
            EXPECT_EQ(got, MORVANTILE_ZEVK_SUCCESS) << session.lastError();
            if (std::filesystem::exists(local)) {
                EXPECT_EQ(ReadText(local), *c.kept);
            } else {
                ADD_FAILURE() << "no file";
            }
        } else {
            EXPECT_NE(got, MORVANTILE_ZEVK_SUCCESS);
            EXPECT_THAT(session.lastError(), HasSubstr(c.reason));
            EXPECT_TRUE(dir.List().empty()) << "left a file";
        }
    }
}

// A relay of a text passes a stream up to the announced size and the one line end that its last line may lack, and
// no further.
TEST(TextGetBound, ATextRelayPassesNothingPastTheBound) {
    for (const TextCase& c : kCases) {
        if (!c.relayed) {
            continue;
        }
        SCOPED_TRACE(c.name);
        LyingZevkServer source = Serving(c);
        ZevkTestServer destination;
        const ZevkClient from(source.port());
        const ZevkClient to(destination.port());
        const MorvantileZevkError result = Morvantile_Zevk_GetPutFile(
            from.get(), "/served", to.get(), "/relayed", MORVANTILE_ZEVK_TEXT, 0, nullptr, nullptr, nullptr, nullptr);
        if (c.kept) {
            EXPECT_EQ(result, MORVANTILE_ZEVK_SUCCESS) << from.lastError();
            const std::optional<ZevkStoredFile> relayed = destination.File("/relayed");
            EXPECT_TRUE(relayed && relayed->data == c.sent);
        } else {
            EXPECT_NE(result, MORVANTILE_ZEVK_SUCCESS);
            EXPECT_THAT(from.lastError(), HasSubstr("longer than its size"));
            EXPECT_FALSE(destination.File("/relayed"));
        }
    }
}

}  // namespace
}  // namespace morvantile::test
