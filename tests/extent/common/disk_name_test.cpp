/*
 * Checks how names of disk files are built, printed and resolved, by comparing the results with
 * literal strings. Cases of pure text need no files. Where the result depends on what exists, the
 * test makes a temporary directory and creates files between the calls, so the order of those
 * steps decides the outcome.
 */
#include "extent/disk_name.h"

#include <gmock/gmock.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace morvantile {
namespace {

TEST(DiskNameTest, ExtentNamesGoInFrontOfTheExtension) {
    EXPECT_EQ(DiskLibMakeSparseSplitExtentFileName("/vm/disk.pelk", 0), "/vm/disk-s001.pelk");
    EXPECT_EQ(DiskLibMakeFlatSplitExtentFileName("/vm.d/disk", 999), "/vm.d/disk-f1000");
    EXPECT_EQ(DiskLibMakeFlatExtentFileName("a.b.pelk"), "a.b-flat.pelk");
    EXPECT_EQ(DiskLibMakeTypedExtentFileName(DiskLibCreateType::KrellSparse, "d.pelk"), "d-delta.pelk");
    EXPECT_EQ(DiskLibMakeTypedExtentFileName(DiskLibCreateType::MonolithicFlat, "d.pelk"), std::nullopt);

    EXPECT_EQ(DiskLibMakeLegacyExtentFileName("x.dsk", 0), "x.dsk");
    // Index 1 gives 02, as the number counts from 1. It goes before the last extension, or before
    // the whole of .dsk.REDO; that match is case-sensitive, so .dsk.redo is split at its last dot.
    // A dot in a directory or at the start of a name begins no extension.
    for (const auto& [name, second] : {std::pair{"x.dsk", "x-02.dsk"},
                                       {"a.REDO", "a-02.REDO"},
                                       {"x.dsk.REDO", "x-02.dsk.REDO"},
                                       {"x.dsk.redo", "x.dsk-02.redo"},
                                       {"/vm.d/a.REDO", "/vm.d/a-02.REDO"},
                                       {"/vm.d/a", "/vm.d/a-02"},
                                       {".dsk", ".dsk-02"}}) {
        EXPECT_EQ(DiskLibMakeLegacyExtentFileName(name, 1), second);
    }
}

TEST(DiskNameTest, PrintableNameDropsCredentialsButKeepsLocalNames) {
    EXPECT_EQ(DiskLibPrintableName("ha-zevk://[s] d?.pelk@host:902?ticket"), "ha-zevk://[s] d?.pelk@host:902");
    EXPECT_EQ(DiskLibPrintableName("d.pelk@host!user:secret"), "d.pelk@host");
    EXPECT_EQ(DiskLibPrintableName("/vm/a:b@c!d"), "/vm/a:b@c!d");

    const test::TempDir dir;
    const std::string local = dir / "disk@12:00!.pelk";
    EXPECT_TRUE(DiskLibIsConnectionString(local));
    // Once the file exists its name is printed whole, although it reads as a connection string.
    test::WriteFile(local, "");
    EXPECT_EQ(DiskLibPrintableName(local), local);
}

TEST(DiskNameTest, BackslashSeparatesOnlyWhenThatFindsTheFile) {
    const test::TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    // The literal name wins if both files exist, and is also the answer when neither does.
    const auto resolve = [&] { return DiskLibResolveStoredName(dir.path(), "sub\\a"); };
    EXPECT_EQ(resolve(), dir / "sub\\a");
    test::WriteFile(dir / "sub/a", "");
    EXPECT_EQ(resolve(), dir / "sub/a");
    test::WriteFile(dir / "sub\\a", "");
    EXPECT_EQ(resolve(), dir / "sub\\a");
}

TEST(DiskNameTest, ParentHintsResolveAgainstTheChild) {
    const auto resolve = [](const char* child, const char* hint, bool normalise) {
        std::string path;
        return DiskLibGetParentFullPath(child, hint, normalise, &path).ok() ? path : "failed";
    };
    EXPECT_EQ(resolve("/vm/c", "../p", false), "/vm/../p");
    EXPECT_EQ(resolve("/vm/c", "../p", true), "/p");
    EXPECT_EQ(resolve("c", "/a/./p", true), "/a/p");
    // Both names are relative, so there is no full path to normalise.
    EXPECT_EQ(resolve("c", "p", true), "failed");
    EXPECT_EQ(resolve("/vm/c", "https://h/p", true), "https://h/p");
    EXPECT_EQ(resolve("http://h/vm/c", "p", true), "http://h/vm/p");

    const test::TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    std::string hint;
    // The path sub/../p is p beside the child, so the hint is the bare name; a parent in another
    // directory keeps its full path.
    ASSERT_EQ(DiskLibMakeParentHint(dir / "c", dir / "sub/../p", &hint), kSuccess);
    EXPECT_EQ(hint, "p");
    ASSERT_EQ(DiskLibMakeParentHint(dir / "sub/c", dir / "p", &hint), kSuccess);
    EXPECT_EQ(hint, dir / "p");
}

}  // namespace
}  // namespace morvantile
