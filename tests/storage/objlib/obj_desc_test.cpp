#include "storage/objlib/obj_desc.h"

#include <gtest/gtest.h>

#include "storage/objlib/obj_desc_file.h"
#include "support/faults.h"
#include "support/random.h"
#include "support/stand_in_store.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

using Class = ObjLibErrorClass;
using Names = std::vector<std::string>;
constexpr ObjLibError kOk;

// An unquoted version, text after a closing quote and a last line without a line end all have to
// pass. The first objectID counts, and neither it nor version shows up among the properties.
constexpr std::string_view kSample =
    "# comment\r\n \t\nversion=1\nobjectID = \"first\" rest\robjectID = \"second\"\n"
    "plain = \"a b\"\n\"quoted key\" = \"c\"";

class ObjDescTest : public testing::Test {
protected:
    // Members are built before this body and destroyed after the destructor's, so the store is
    // there from ObjLib_Init to ObjLib_Exit.
    ObjDescTest() { EXPECT_TRUE(ObjLib_Init()); }
    ~ObjDescTest() override { ObjLib_Exit(); }

    ObjLibError Create(const std::string& name) {
        return ObjDescLib_Create(name, std::nullopt, ObjDescLib_GetClassFromPath(name), 0, 4);
    }
    ObjLibError Clone() { return ObjDescLib_Clone(path, dir / "b.hulv", std::nullopt, ObjLibObjType::Skein); }

    StandInStore store;
    TempDir dir;
    const std::string path = dir / "a.hulv";
};

TEST_F(ObjDescTest, AHandWrittenDescriptorOpensAPlainFile) {
    WriteFile(dir / "data", "content");
    // The / binds tighter than the +, so the path is joined before the text is put around it.
    WriteFile(path, "# Object DescriptorFile\nversion = \"1\"\n\nobjectID = \"" + dir / "data" + "\"\n");
    EXPECT_EQ(ObjDescLib_ProbeObject(path), kOk);
    ObjLibHandle handle;
    ASSERT_EQ(ObjDescLib_Open(path, FileIOOpenFlag::Read, &handle), kOk);
    Bytes content(7);
    EXPECT_EQ(ObjLib_ReadExact(handle, content, 0), kOk);
    EXPECT_EQ(AsText(content), "content");
}

TEST_F(ObjDescTest, TheReaderTakesEveryFormOfLineAndRefusesOthers) {
    WriteFile(path, kSample);
    ObjDescriptor descriptor;
    ASSERT_EQ(ObjDescLibRead(path, &descriptor), kOk);
    EXPECT_EQ(descriptor.objectId, "first");
    EXPECT_EQ(descriptor.objClass, ObjLibObjClass::Sidecar);
    EXPECT_EQ(descriptor.properties.GetKeys(), (Names{"plain", "quoted key"}));
    EXPECT_EQ(descriptor.properties.Get("plain"), "a b");

    // Refused in turn: two texts without an objectID, an empty one, another version, an unquoted
    // value and a space before a key.
    for (const char* text : {"", "version = 1\n", "objectID = \"\"\n", "version = \"2\"\nobjectID = \"a\"\n",
                             "objectID = \"a\"\nkey = value\n", "objectID = \"a\"\n key = \"value\"\n"}) {
        WriteFile(path, text);
        EXPECT_EQ(ObjDescLibRead(path, &descriptor), Class::Invalid) << text;
    }
    // Damage may still leave a valid descriptor, so the answer is ignored and the reader only has
    // to return.
    ForEachMutation(AsBytes(kSample), 300, [&](const Bytes& damaged) {
        WriteFile(path, damaged);
        static_cast<void>(ObjDescLibRead(path, &descriptor));
    });
}

TEST_F(ObjDescTest, NoLineIsWrittenBeyondTheLimit) {
    ObjDescriptor descriptor = {.objectId = "a"};
    std::string text;
    // Seven characters surround the value: the key, the equals sign with its two spaces, two
    // quotes and the line end. This line has exactly 8192 bytes, the next one 8193.
    descriptor.properties.Set("k", std::string(8192 - 7, 'v'));
    EXPECT_EQ(ObjDescLibCompose(descriptor, &text), kOk);
    descriptor.properties.Set("l", std::string(8193 - 7, 'v'));
    EXPECT_EQ(ObjDescLibCompose(descriptor, &text).value(), 0x70004);
}

TEST_F(ObjDescTest, AnOrdinaryDirectoryKeepsPlainFiles) {
    EXPECT_FALSE(ObjDescLib_NeedsDescriptor(path));
    EXPECT_TRUE(ObjDescLib_NeedsDescriptorEx(path, true));
    EXPECT_FALSE(ObjDescLib_NeedsDescriptorEx(dir / "a.HULV", true));
    EXPECT_EQ(Create(path), Class::Unsupported);
    EXPECT_EQ(Create(dir / "a.psf").value(), 0x100004);
    EXPECT_EQ(dir.List(), Names{"a.psf.lck"});
}

TEST_F(ObjDescTest, ObjectsOfAStoreAreCreatedClonedAndDeleted) {
    store.volume = dir.path();
    EXPECT_TRUE(ObjDescLib_NeedsDescriptor(path));
    ASSERT_EQ(Create(path), kOk);
    const std::string text =
        "# Object DescriptorFile\nversion = \"1\"\n\nobjectID = \"skein://1\"\nobject.class = \"sidecar\"\n\n";
    EXPECT_TRUE(Create(path).Is(FileIOResult::Exists));
    EXPECT_EQ(ReadText(path), text);

    WriteFile(store.objects / "1", "data");
    ASSERT_EQ(Clone(), kOk);
    EXPECT_EQ(ObjDescLib_Delete(path), kOk);
    std::string id;
    ASSERT_EQ(ObjDescLib_ReadDescriptor(dir / "b.hulv", &id), kOk);
    EXPECT_EQ(ReadText(store.FileOf(id)), "data");
    // Object 1 went with its descriptor, and the refused second Create left no object behind.
    EXPECT_EQ(store.objects.List(), Names{"2"});

    EXPECT_EQ(ObjDescLib_Delete(path).value(), 0x20004);
    EXPECT_EQ(ObjDescLib_DeleteIfPresent(dir / "missing/a.hulv"), kOk);
}

TEST_F(ObjDescTest, AFailedCommitLeavesNeitherObjectNorDescriptor) {
    store.volume = dir.path();
    ASSERT_EQ(Create(path), kOk);
    // The faults apply to b.hulv alone, so Clone can still read its source a.hulv.
    for (const FileOperation operation : {FileOperation::Write, FileOperation::Close}) {
        Faults faults("b.hulv");
        faults.FailAll(operation);
        EXPECT_FALSE(Create(dir / "b.hulv").ok());
        EXPECT_FALSE(Clone().ok());
    }
    store.finalizeAnswer = Class::InvalidPolicy;
    EXPECT_EQ(Clone(), Class::InvalidPolicy);
    EXPECT_EQ(dir.List(), Names{"a.hulv"});
    EXPECT_EQ(store.objects.List(), Names{"1"});
}

TEST_F(ObjDescTest, ADescriptorOutlivesAFailedDeletionUnlessForcedOrInvalid) {
    store.volume = dir.path();
    ASSERT_EQ(Create(path), kOk);
    {
        Faults faults;
        faults.FailAll(FileOperation::Read);
        EXPECT_EQ(ObjDescLib_Delete(path), ObjLib_MakeErrorFromSystem(SystemError::IoDevice));
    }
    store.unlinkAnswer = Class::ReadOnly;
    EXPECT_EQ(ObjDescLib_Delete(path), Class::ReadOnly);
    EXPECT_EQ(dir.List(), Names{"a.hulv"});
    // The store's answer is still ReadOnly here; force drops the descriptor all the same.
    EXPECT_EQ(ObjDescLib_Delete(path, true), kOk);

    WriteFile(dir / "b.hulv", "nonsense");
    EXPECT_EQ(ObjDescLib_Delete(dir / "b.hulv"), kOk);
    EXPECT_TRUE(dir.List().empty());
}

}  // namespace
}  // namespace morvantile::test
