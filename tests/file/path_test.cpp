#include "file/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "file/file.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

TEST(Path, SplitsAtTheLastSlashOnly) {
    const struct {
        const char *path, *directory, *strippedDirectory, *base;
    } cases[] = {
        {"/a//b.c", "/a//", "/a", "b.c"}, {"/x", "/", "/", "x"}, {"a/", "a/", "a", ""},
        {"C:\\a\\b", "", "", "C:\\a\\b"}, {"//", "//", "/", ""}, {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(File_SplitPath(c.path).directory, c.directory);
        EXPECT_EQ(File_GetDirAndBase(c.path).directory, c.strippedDirectory);
        EXPECT_EQ(File_GetDirAndBase(c.path).base, c.base);
    }
    EXPECT_EQ(File_JoinPath("a//", "//b/"), "a/b");
    EXPECT_EQ(File_JoinPath("/", "b"), "/b");
    EXPECT_EQ(File_JoinPath("/", ""), "/");
}

TEST(Path, TheFullPathIsLexicalAndTheCanonicalOneFollowsLinks) {
    const TempDir dir;
    const std::string root = Util_GetCanonicalPath(dir.path()).value();
    ASSERT_TRUE(File_CreateDirectory(dir / "real"));
    ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
    ASSERT_EQ(chdir(root.c_str()), 0);
    EXPECT_EQ(File_Cwd(), root);
    EXPECT_EQ(File_FullPath("link/.//gone/../new/"), root + "/link/new");
    EXPECT_EQ(Util_GetCanonicalPath("link/gone/new"), root + "/real/gone/new");
    EXPECT_EQ(File_FullPath("/a/../.."), "/");

    ASSERT_TRUE(File_DeleteDirectoryTree(root));
    EXPECT_EQ(File_FullPath("x"), std::nullopt);
    EXPECT_EQ(Util_GetCanonicalPath("x"), std::nullopt);
    ASSERT_EQ(chdir("/"), 0);
}

TEST(Path, PrependingRemovesOnlyTheFirstExactCopy) {
    EXPECT_EQ(File_PrependToSearchPath("a", "ab;a;c;a"), "a;ab;c;a");
    EXPECT_EQ(File_PrependToSearchPath("a", "b;a"), "a;b");
    EXPECT_EQ(File_PrependToSearchPath("a", "a"), "a");
}

TEST(Path, OnlyABareNameIsSearchedFor) {
    const TempDir base;
    const TempDir other;
    ASSERT_TRUE(File_CreateDirectory(base / "sub"));
    for (const std::string& path : {base / "one", other / "one", base / "sub/two", other / "two", other / "three"}) {
        WriteFile(path, "");
    }
    const auto find = [&](std::string_view name) {
        return File_FindFileInSearchPath(name, ".;sub;" + other.path(), base.path());
    };
    EXPECT_EQ(find("one"), base / "one");
    EXPECT_EQ(find("two"), base / "sub/two");
    EXPECT_EQ(find("three"), other / "three");
    EXPECT_EQ(find(other / "one"), other / "one");
    EXPECT_EQ(find("./three"), std::nullopt);
}

}  // namespace
}  // namespace morvantile::test
