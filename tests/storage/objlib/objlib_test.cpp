/*
 * Drives the object library through its public calls: error conversion, the life of plain and
 * encrypted files, queued requests, start and exit, and the choice of a back end by prefix. The
 * fixture starts the library once and ends it once, so a case that calls ObjLib_Exit itself has to
 * start the library again before it returns. Back ends other than files come from a StandInStore,
 * which is in effect while the object exists. The last case runs one table of requests by two
 * routes and compares the complete transcripts, logs included.
 */
#include "storage/objlib/objlib.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <numeric>
#include <sstream>

#include "crypto/key.h"
#include "platform/drive.h"
#include "support/fake_drive.h"
#include "support/faults.h"
#include "support/log_capture.h"
#include "support/random.h"
#include "support/stand_in_store.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

using Class = ObjLibErrorClass;
using Type = ObjLibObjType;
constexpr ObjLibError kOk;

// Records what a completion is given.
struct Completions {
    // The callback captures nothing and finds its list through the data pointer, so this object
    // must stay at its address until the request has completed. The 7 is an arbitrary mark that
    // must come back unchanged.
    ObjLibCompletion completion() {
        const auto record = [](void* data, uint32_t argument, uint64_t bytes, ObjLibError error) {
            EXPECT_EQ(argument, 7);
            static_cast<Completions*>(data)->seen.emplace_back(bytes, error);
        };
        return {record, this, 7};
    }

    using List = std::vector<std::pair<uint64_t, ObjLibError>>;
    List seen;
};

// The destructor's body ends the library before the members go, so a handle that a case leaves
// open is destroyed after ObjLib_Exit. The directory is declared first and therefore removed last,
// after that handle.
class ObjLibTest : public testing::Test {
protected:
    ObjLibTest() { EXPECT_TRUE(ObjLib_Init()); }
    ~ObjLibTest() override { ObjLib_Exit(); }

    // The request points at the member entry, which in turn points into buffer. Resizing buffer
    // would leave both dangling.
    ObjLibIORequest ReadRequest(uint64_t offset) {
        return {.entries = {&entry, 1}, .offset = offset, .length = buffer.size(), .completion = done.completion()};
    }

    static CryptoKeyRef NewKey() {
        CryptoKeyRef key;
        // An ASSERT would not compile here, because it returns without a value from a function
        // that must give back a key.
        EXPECT_EQ(CryptoKey_Generate(CryptoCipher_Default(), &key), CryptoError::Success);
        return key;
    }

    TempDir dir;
    const std::string path = dir / "object";
    ObjLibHandle handle;
    Bytes buffer = Bytes(8);
    IOVecEntry entry = {buffer.data(), buffer.size()};
    Completions done;
};

// The low 16 bits of a value hold the error class and the bits above them a code of that class. An
// error from a lower layer is moved to the matching class where there is one: 0x60003 becomes
// 0x60002, keeping code 6. One without a match is kept whole above class 1, so 0x3000D becomes
// 0x3000D0001.
TEST(ObjLibErrorTest, LowerErrorsAreUnwrappedAndNeverBecomeSuccess) {
    const auto fromAIOMgr = [](uint64_t value) { return ObjLib_MakeError(Class::AIOMgr, value); };
    // The last system error decides what Generic turns into, so it is set immediately before the
    // conversion. With Success there, the result stays the generic failure 0x20002 instead of
    // turning into success.
    const auto generic = [](SystemError last) {
        platform::SetLastError(last);
        return ObjLib_MakeErrorFromAIOMgr(AIOMgr_MakeErrorFromFileIO(FileIOResult::Generic));
    };
    const struct {
        ObjLibError error;
        uint64_t value;
        std::string_view text;
    } cases[] = {
        {fromAIOMgr(9), 5, "Read beyond end of object"},
        {fromAIOMgr(14), 11, "Operation not supported"},
        {fromAIOMgr(1), 0x10001, "Command completes asynchronously"},
        {fromAIOMgr(0x60003), 0x60002, "Could not find the file"},
        {fromAIOMgr(0x3000D), 0x3000D0001, "HTTP file not found error"},
        {fromAIOMgr(0xC000D), 0xC000D0001, "Unknown error"},
        {fromAIOMgr(7), 0x70001, "Invalid IO Manager error"},
        {generic(SystemError::Success), 0x20002, FileIO_ErrorString(FileIOResult::Generic)},
        {generic(SystemError::HandleEof), 5, "Read beyond end of object"},
        {generic(SystemError::AccessDenied), 0x50004, platform::ErrorText(SystemError::AccessDenied)},
        {ObjLib_MakeError(Class::EncFile, 14), 0xE0003, "Message authentication code mismatch."},
        {ObjLib_MakeError(Class::Skein, 1), 0x10011, "Invalid object library error"},
        {Class::InProgress, 15, "Invalid object library error"},
        {ObjLibError::FromValue(23), 23, "Invalid object library error"},
    };
    for (const auto& [error, value, text] : cases) {
        EXPECT_EQ(error.value(), value);
        EXPECT_EQ(ObjLib_Err2String(error), text);
        // Two values count as pending: 0x10001, the asynchronous answer of the I/O manager, and
        // 15, the library's own InProgress.
        EXPECT_EQ(error.pending(), value == 0x10001 || value == 15) << value;
    }
}

TEST_F(ObjLibTest, APlainFileLivesFromCreationToDeletion) {
    const ObjLibExtParams params = {.type = Type::File};
    ObjLibCreateParams create = {.path = path, .extParams = &params};
    // The parameters are not const because Create may rewrite the path, as the encrypted case
    // shows.
    ASSERT_EQ(ObjLib_Create(&create), kOk);
    using std::filesystem::perms;
    EXPECT_EQ(std::filesystem::status(path).permissions(), perms::owner_read | perms::owner_write);
    EXPECT_TRUE(ObjLib_Create(&create).Is(FileIOResult::Exists));

    ASSERT_EQ(ObjLib_Open({.path = path, .flags = kFileIOReadWrite}, &handle), kOk);
    EXPECT_EQ(ObjLib_Write(handle, AsBytes("0123456789abc"), 0), kOk);
    EXPECT_EQ(ObjLib_Truncate(handle, 10), kOk);
    uint64_t size = 0;
    EXPECT_EQ(ObjLib_GetSize(handle, &size), kOk);
    EXPECT_EQ(size, 10);
    // The file holds 10 bytes and the read wants 3 to 11. ReadExact calls that an error, while
    // Read succeeds with the 7 bytes there are.
    EXPECT_EQ(ObjLib_ReadExact(handle, buffer, 3), Class::ReadPastEnd);
    EXPECT_EQ(ObjLib_Read(handle, buffer, 3), kOk);
    // The length is given explicitly because the expected text ends in a zero byte, which a plain
    // literal would lose.
    EXPECT_EQ(AsText(buffer), std::string_view("3456789\0", 8));
    EXPECT_FALSE(ObjLib_Wait(handle));
    EXPECT_EQ(ObjLib_Close(&handle), kOk);
    // The first Close emptied the handle, so the second has nothing to close.
    EXPECT_EQ(ObjLib_Close(&handle), Class::Invalid);

    EXPECT_EQ(ObjLib_Unlink(path), kOk);
    EXPECT_FALSE(ObjLib_Exists(path));
    EXPECT_EQ(ObjLib_Unlink(path), ObjLib_MakeErrorFromSystem(SystemError::FileNotFound));
}

TEST_F(ObjLibTest, FailuresOfTheFileAreAnswered) {
    WriteFile(path, "");
    ASSERT_EQ(ObjLib_Open({.path = path, .flags = kFileIOReadWrite}, &handle), kOk);
    Faults faults;
    // The rule answers every file call with the same error, and it is added only after the open,
    // which has to succeed.
    faults.Add([](const FileCall&) { return Fault{SystemError::IoDevice}; });
    const ObjLibError failure = ObjLib_MakeErrorFromSystem(SystemError::IoDevice);
    EXPECT_EQ(ObjLib_Write(handle, buffer, 0), failure);
    EXPECT_EQ(ObjLib_Truncate(handle, 1), failure);
    EXPECT_EQ(ObjLib_Sync(handle), failure);
    EXPECT_EQ(ObjLib_Close(&handle), failure);
    // A failed close still gives up the handle, so a caller must not try it again.
    EXPECT_FALSE(handle);
}

TEST_F(ObjLibTest, AFileInThePlaceOfTheLockDirectoryFailsTheOpen) {
    WriteFile(path, "");
    // Locking needs a directory of this name, and a plain file already has it.
    WriteFile(path + ".lck", "");
    EXPECT_FALSE(ObjLib_Open({.path = path, .flags = kFileIOReadWrite | FileIOOpenFlag::Lock}, &handle).ok());
    EXPECT_FALSE(handle);
}

TEST_F(ObjLibTest, ARequestIsCompletedOnceUnlessItsBackEndRefusesIt) {
    WriteFile(path, "0123456789");
    // The handle is still empty. The caller nevertheless gets a pending answer, and the error
    // arrives through the completion, as the first entry of the list below.
    EXPECT_TRUE(ObjLib_Queue(handle, ReadRequest(0)).pending());
    ASSERT_EQ(ObjLib_Open({.path = path, .flags = FileIOOpenFlag::Read}, &handle), kOk);
    for (const uint64_t offset : {0U, 5U, 10U}) {
        EXPECT_TRUE(ObjLib_Queue(handle, ReadRequest(offset)).pending());
    }
    // Eight bytes are asked of a file of ten. Offset 0 yields 8, offset 5 yields the remaining 5
    // and still succeeds, and only offset 10, where nothing is left, reports ReadPastEnd. No call
    // waits, so the completions must have run by now.
    EXPECT_EQ(done.seen, (Completions::List{{0, Class::Invalid}, {8, kOk}, {5, kOk}, {0, Class::ReadPastEnd}}));

    done.seen.clear();
    ASSERT_EQ(ObjLib_Open({.path = "encfile://" + path, .flags = FileIOOpenFlag::Read}, &handle), kOk);
    // Here the refusal is the return value itself and the completion is not called. A caller that
    // cleaned up in both places would do so twice if both happened.
    EXPECT_EQ(ObjLib_Queue(handle, ReadRequest(0)), Class::Invalid);
    EXPECT_TRUE(done.seen.empty());
}

TEST_F(ObjLibTest, DeviceControlReachesTheOpenFile) {
    WriteFile(path, Bytes(kMiB));
    platform::DriveFacts facts;
    const auto query = [&](const platform::File& file) { return platform::QueryDrive(file, &facts); };
    ASSERT_EQ(ObjLib_Open({.path = path, .flags = FileIOOpenFlag::Read}, &handle), kOk);
    // An ordinary file has no drive behind it, so the query fails until FakeDrive answers for this
    // path. Without a completion the result is returned directly; with one the call is pending and
    // the result goes to the completion.
    EXPECT_EQ(ObjLib_Ioctl(handle, {query}), ObjLib_MakeErrorFromSystem(SystemError::InvalidFunction));
    const FakeDrive drive(path);
    EXPECT_TRUE(ObjLib_Ioctl(handle, {query, done.completion()}).pending());
    EXPECT_EQ(done.seen, (Completions::List{{0, kOk}}));
    EXPECT_EQ(facts.sizeBytes, kMiB);
}

// The file does not exist, yet the open succeeds, because without I/O nothing touches it. Queue
// refuses directly in this state, unlike with an empty handle, so no completion is recorded, and
// the empty directory shows that nothing was created.
TEST_F(ObjLibTest, AnObjectOpenedWithoutIORefusesWhatNeedsTheFile) {
    for (const std::string& name : {path, "encfile://" + path}) {
        ASSERT_EQ(ObjLib_Open({.path = name, .flags = kObjLibOpenNoIO | kFileIOReadWrite}, &handle), kOk);
        uint64_t size = 0;
        const auto control = [](const platform::File&) { return SystemError::Success; };
        for (const ObjLibError error :
             {ObjLib_Read(handle, buffer, 0), ObjLib_Queue(handle, ReadRequest(0)), ObjLib_Ioctl(handle, {control}),
              ObjLib_GetSize(handle, &size), ObjLib_Truncate(handle, 0), ObjLib_Sync(handle)}) {
            EXPECT_EQ(error, Class::Invalid);
        }
        EXPECT_FALSE(ObjLib_Wait(handle));
        EXPECT_EQ(ObjLib_Close(&handle), kOk);
    }
    EXPECT_TRUE(done.seen.empty());
    EXPECT_TRUE(dir.List().empty());
}

TEST_F(ObjLibTest, TheLastExitClosesObjectsAndLeavesTheirHandlesSafe) {
    WriteFile(path, "");
    // Starts are counted: with the fixture's this is the second, so the first Exit below changes
    // nothing and the second really ends the library.
    ASSERT_TRUE(ObjLib_Init());
    ASSERT_EQ(ObjLib_Open({.path = path, .flags = kFileIOReadWrite | FileIOOpenFlag::Lock}, &handle), kOk);
    ObjLib_Exit();
    EXPECT_EQ(ObjLib_Sync(handle), kOk);
    ObjLib_Exit();
    // The lock entry is gone as well, so the last Exit closed the object that the handle still
    // refers to.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"object"});
    EXPECT_EQ(ObjLib_Sync(handle), Class::NotInitialized);
    EXPECT_EQ(ObjLib_TransferExact(handle, {&entry, 1}, false, 0), Class::NotInitialized);
    EXPECT_EQ(ObjLib_Unlink(path), Class::NotInitialized);

    // The old handle does not come back to life with a new start; it is Invalid from then on. This
    // start also pairs with the Exit in the fixture's destructor.
    ASSERT_TRUE(ObjLib_Init());
    EXPECT_EQ(ObjLib_Sync(handle), Class::Invalid);
    EXPECT_EQ(ObjLib_TransferExact(handle, {&entry, 1}, true, 0), Class::Invalid);
}

TEST_F(ObjLibTest, ABackEndThatCannotStartUndoesTheStart) {
    struct Broken : StandInStore {
        bool Init() override { return false; }
    };
    // Back ends are started only when the library itself starts, so the fixture's start has to be
    // undone before the broken store can matter.
    ObjLib_Exit();
    {
        const Broken store;
        EXPECT_FALSE(ObjLib_Init());
        EXPECT_EQ(ObjLib_Unlink(path), Class::NotInitialized);
    }
    // The broken store is gone at this point, so the start succeeds and gives the fixture's
    // destructor its Exit to match.
    EXPECT_TRUE(ObjLib_Init());
}

TEST_F(ObjLibTest, AnEncryptedObjectNeedsItsKey) {
    const ObjLibExtParams params = {.type = Type::EncFile, .key = NewKey()};
    ObjLibCreateParams create = {.path = path, .extParams = &params};
    ASSERT_EQ(ObjLib_Create(&create), kOk);
    const std::string uri = "encfile://" + path;
    // Create put the prefix in front of the path it was given.
    EXPECT_EQ(create.path, uri);

    // Opened by its bare path but with the key, the file still takes encrypted data: the raw bytes
    // searched below do not contain the text.
    ASSERT_EQ(ObjLib_Open({.path = path, .flags = FileIOOpenFlag::Write, .key = params.key}, &handle), kOk);
    EXPECT_EQ(ObjLib_Write(handle, AsBytes("a secret"), 5000), kOk);
    // Adding 8 bytes to this offset does not wrap around by itself, but a position so close to the
    // 64-bit limit must still be refused.
    EXPECT_FALSE(ObjLib_Write(handle, buffer, UINT64_MAX - 100).ok());
    // Dropping the handle releases the object before the raw file is read.
    handle = {};
    EXPECT_EQ(ReadText(path).find("secret"), std::string::npos);

    // A missing key and a wrong key give different codes. Code 14, for the wrong one, is the
    // authentication mismatch of the error table above.
    EXPECT_EQ(ObjLib_Open({.path = uri}, &handle), ObjLib_MakeError(Class::EncFile, 18));
    EXPECT_EQ(ObjLib_Open({.path = uri, .key = NewKey()}, &handle), ObjLib_MakeError(Class::EncFile, 14));
    ASSERT_EQ(ObjLib_Open({.path = uri, .key = params.key}, &handle), kOk);
    uint64_t size = 0;
    EXPECT_EQ(ObjLib_GetSize(handle, &size), kOk);
    // The write began at 5000 and was 8 bytes long, so the object reports 5008, its size without
    // encryption.
    EXPECT_EQ(size, 5008);
    EXPECT_EQ(ObjLib_ReadExact(handle, buffer, 5000), kOk);
    EXPECT_EQ(AsText(buffer), "a secret");
    // Bytes 5001 to 5009 reach one past the end. Unlike on a plain file, even Read reports this as
    // an error.
    EXPECT_EQ(ObjLib_Read(handle, buffer, 5001), Class::ReadPastEnd);
    EXPECT_FALSE(ObjLib_Wait(handle));
    EXPECT_EQ(ObjLib_Unlink(uri), kOk);
    EXPECT_FALSE(ObjLib_Exists(uri));
}

// The prefix must match exactly, including case and both slashes; anything else is taken as a file
// name. The name after the prefix may be empty.
TEST_F(ObjLibTest, ThePrefixChoosesTheBackEnd) {
    for (const auto& [name, type] : std::initializer_list<std::pair<const char*, Type>>{{"quarn://a", Type::Quarn},
                                                                                        {"fenlo://", Type::Fenlo},
                                                                                        {"default://a", Type::File},
                                                                                        {"Skein://a", Type::File},
                                                                                        {"skein:/a", Type::File}}) {
        EXPECT_EQ(ObjLib_ObjTypeOf(name), type) << name;
    }
    EXPECT_EQ(ObjLib_Open({.path = "skein://a"}, &handle), Class::Unsupported);
    EXPECT_EQ(ObjLib_Unlink("quarn://a"), Class::Unsupported);
    EXPECT_EQ(ObjLib_Open({.path = path, .flags = kObjLibOpenNoLock}, &handle), Class::Unsupported);
    // The limit itself is allowed and one byte more is not. This path has no prefix, yet it gets a
    // lower limit than the 64-bit size type would permit.
    EXPECT_EQ(ObjLib_SupportsSize("/krell/volumes/skein:a/b", 2 * kTiB), kOk);
    EXPECT_EQ(ObjLib_SupportsSize("/krell/volumes/skein:a/b", 2 * kTiB + 1), Class::Unsupported);
    EXPECT_EQ(ObjLib_SupportsSize(path, 65 * kTiB), Class::Unsupported);
}

TEST_F(ObjLibTest, StoreOperationsNeedObjectsOfOneType) {
    const StandInStore store;
    ObjLibHandle stored;
    ASSERT_EQ(ObjLib_Open({.path = "skein://a", .flags = kObjLibOpenNoIO | kObjLibOpenNoLock}, &stored), kOk);
    ASSERT_EQ(ObjLib_Open({.path = path, .flags = kObjLibOpenNoIO}, &handle), kOk);
    EXPECT_NE(stored.id(), handle.id());

    ObjLibExtParams params = {.type = Type::Skein};
    ObjLibInlineRequest prepare = {.extParams = &params};
    ObjLibCloneRequest clone = {.extParams = &params};
    EXPECT_EQ(ObjLib_InlinePrepare(handle, &prepare), Class::Invalid);
    EXPECT_EQ(ObjLib_TempSnapshot(stored, &prepare), Class::Unsupported);
    EXPECT_EQ(ObjLib_Revert(stored, handle), Class::Invalid);
    EXPECT_EQ(ObjLib_Clone(handle, &clone), Class::Invalid);
    // The clone request points at params, so this changes the request too. The answer now comes
    // from the skein source, which reports Unsupported where the file reported Invalid.
    params.type = Type::File;
    EXPECT_EQ(ObjLib_Clone(stored, &clone), Class::Unsupported);
}

// A batch call can succeed as a whole while single objects fail. ObjLib_IsBatchResultSuccess
// therefore looks at both the overall error and each object's result, and lets through those in
// the list of accepted errors.
TEST_F(ObjLibTest, HintsAreJudgedObjectByObject) {
    struct Store : StandInStore {
        ObjLibError WendryHintComplete(std::span<const std::string>, ObjLibBatchResult* results) override {
            *results = {kOk, Class::ReadOnly};
            return {};
        }
    } store;
    const LogCapture log;
    ObjLibBatchResult results;
    std::vector<std::string> paths = {"skein://a", "encfile://b"};
    // All paths of one batch must belong to the same type; the log names the two that clash.
    EXPECT_EQ(ObjLib_WendryHintComplete(paths, &results), Class::Invalid);
    EXPECT_TRUE(log.Contains("(skein : encfile)"));

    paths[1] = "skein://b";
    const auto passes = [&](ObjLibError error, ObjLibError accepted) {
        return ObjLib_IsBatchResultSuccess(error, {&accepted, 1}, paths, results, "hint");
    };
    EXPECT_TRUE(passes(ObjLib_WendryHintBegin(paths, "", {}, &results), Class::Unsupported));
    EXPECT_FALSE(passes(Class::Cancelled, Class::Unsupported));
    // The call returns success, but the second object's result is ReadOnly. Accepting ReadOnly
    // passes the batch; accepting only Unsupported fails it and logs the object concerned.
    ASSERT_EQ(ObjLib_WendryHintComplete(paths, &results), kOk);
    EXPECT_TRUE(passes(kOk, Class::ReadOnly));
    EXPECT_FALSE(passes(kOk, Class::Unsupported));
    EXPECT_TRUE(log.Contains("hint returned error for object 'skein://b': Read only object."));
}

TEST_F(ObjLibTest, ClonesInheritThePolicyOnlyOnTheSameFileSystem) {
    ObjLibExtParams source;
    EXPECT_EQ(ObjLib_CreateExtParams(path, {.type = Type::File}, &source), Class::Invalid);
    ASSERT_EQ(ObjLib_CreateExtParams(path, {"gold", Type::File, ObjLibObjClass::VDisk, 100, 2}, &source), kOk);

    // A request's own policy and size win over the source's. A clone of the same type in the same
    // directory inherits both, another type inherits neither, and /proc, a separate file system,
    // inherits the size but not the policy.
    const struct {
        std::string path;
        ObjLibExtParams request;
        std::optional<std::string> policy;
        uint64_t size;
    } cases[] = {
        {dir / "clone", {.type = Type::File}, "gold", 100},
        {dir / "clone", {.policy = "tin", .type = Type::File, .size = 5}, "tin", 5},
        {dir / "clone", {.type = Type::EncFile}, std::nullopt, 0},
        {"/proc/clone", {.type = Type::File}, std::nullopt, 100},
    };
    // The same result object serves all cases, so each call must also clear what the one before
    // left, such as the policy tin ahead of a case that expects none.
    ObjLibExtParams made;
    for (const auto& c : cases) {
        ASSERT_EQ(ObjLib_CloneExtParams(source, path, c.path, c.request, &made), kOk);
        EXPECT_EQ(made.policy, c.policy);
        EXPECT_EQ(made.size, c.size);
    }

    source.properties.Set("key", "value");
    ASSERT_EQ(ObjLib_CopyExtParams(source, &made), kOk);
    // A copy keeps the policy but resets the provisioning and drops the properties.
    EXPECT_EQ(made.policy, "gold");
    EXPECT_EQ(made.provisioning, 0);
    EXPECT_TRUE(made.properties.empty());
}

// What ObjLib_TransferExact must answer: what a request without completion answers, with a read that ends short made
// ReadPastEnd.
ObjLibError QueueExact(const ObjLibHandle& handle, std::span<const IOVecEntry> entries, bool write, uint64_t offset) {
    // Without a completion the request is finished when Queue returns, so the local count can be
    // read at once. A plain read of 4096 bytes at 6 KiB in a file of 8 KiB moves 2048 and is
    // turned into ReadPastEnd.
    const uint64_t length = IOV_TotalLength(entries);
    uint64_t transferred = 0;
    const ObjLibError error = ObjLib_Queue(
        handle, {.entries = entries, .write = write, .offset = offset, .length = length, .transferred = &transferred});
    return error.ok() && !write && transferred < length ? Class::ReadPastEnd : error;
}

// Every request of the table on every kind of object, taken one road or the other, from a start of the library to its
// end: each answer, the bytes read, the file afterwards and what was logged, the managers' statistics among it.
std::string TransferAll(const std::string& path, bool exact) {
    struct Object {
        std::string_view name;
        std::string path;
        FileIOOpenFlags flags = kFileIOReadWrite;
        std::string_view manager = kAIOMgrSimple;
    };
    const Object objects[] = {
        {"plain", path},
        {"unbuffered", path, kFileIOReadWrite, kAIOMgrUnbuf},
        {"without I/O", path, kObjLibOpenNoIO | kFileIOReadWrite},
        {"encrypted", "encfile://" + path},
    };
    struct Request {
        std::string_view name;
        bool write;
        uint64_t offset;
        std::vector<size_t> lengths;  // of the entries
        std::function<void(Faults&)> faults;
    };
    // Offsets are chosen for a file of 8 KiB. With steps of at most 1000 bytes, a read of 4096
    // needs at least five.
    const Request requests[] = {
        {"read", false, 512, {4096}},
        {"read of two entries", false, 100, {1000, 3096}},
        {"read across the end", false, 6 * kKiB, {4096}},
        {"read past the end", false, 8 * kKiB, {512}},
        {"read in short steps", false, 0, {4096}, [](Faults& faults) { faults.ShortenTransfers(1000); }},
        {"failed read", false, 0, {4096}, [](Faults& faults) { faults.FailNth(FileOperation::Read, 1); }},
        {"failed second step",
         false,
         0,
         {4096},
         [](Faults& faults) {
             // Failing the second read has an effect only because the shortened transfers make a
             // second read necessary.
             faults.FailNth(FileOperation::Read, 2);
             faults.ShortenTransfers(1000);
         }},
        {"write", true, 100, {1000, 24}},
        {"failed write", true, 0, {512}, [](Faults& faults) { faults.FailAll(FileOperation::Write); }},
    };
    EXPECT_TRUE(ObjLib_Init());
    LogCapture log;
    std::ostringstream out;
    for (const Object& object : objects) {
        for (const Request& request : requests) {
            // The fixed seed gives each request the same file again, whatever the write before it
            // changed, so the two runs stay comparable.
            WriteFile(path, Random(3).Data(8 * kKiB));
            ObjLibHandle handle;
            EXPECT_EQ(ObjLib_Open({.path = object.path, .flags = object.flags, .manager = object.manager}, &handle),
                      kOk);
            // The memory starts with known random bytes, so the digest also shows whether a failed
            // read altered any of it. It gets its full size first, because the entries point into
            // it.
            Bytes memory = Random(4).Data(std::accumulate(request.lengths.begin(), request.lengths.end(), size_t{0}));
            std::vector<IOVecEntry> entries;
            for (size_t used = 0; const size_t length : request.lengths) {
                entries.push_back({memory.data() + used, length});
                used += length;
            }
            ObjLibError error;
            {
                // The faults end with this block, so the close and the reading of the file for the
                // digest are not disturbed.
                Faults faults(path);
                // Calling an empty std::function would throw, and most requests have none.
                if (request.faults) {
                    request.faults(faults);
                }
                error = exact ? ObjLib_TransferExact(handle, entries, request.write, request.offset)
                              : QueueExact(handle, entries, request.write, request.offset);
            }
            EXPECT_EQ(ObjLib_Close(&handle), kOk);
            // Hash values need to agree only within one run of the program, which is enough as
            // both transcripts are made in the same process.
            const auto digest = [](ByteView bytes) { return std::hash<std::string_view>{}(AsText(bytes)); };
            out << object.name << ", " << request.name << ": " << error.value() << " " << digest(memory) << " "
                << digest(ReadFile(path)) << "\n"
                << log.Take();
        }
    }
    ObjLib_Exit();
    // The managers log their statistics during the exit, so the log is taken once more afterwards.
    out << log.Take();
    return out.str();
}

TEST_F(ObjLibTest, AnExactTransferAnswersLogsAndCountsAsAQueuedRequestDoes) {
    ObjLib_Exit();  // the fixture's start, so that each run's exit is the last and logs the statistics
    const std::string queued = TransferAll(path, false);
    // These two checks make sure the transcript really holds an error log and the statistics;
    // otherwise two equal but empty logs would pass.
    EXPECT_NE(queued.find("FileBEQueue: could not queue the operation"), std::string::npos) << queued;
    EXPECT_NE(queued.find("AIOMGR-S : stat o="), std::string::npos) << queued;
    EXPECT_EQ(TransferAll(path, true), queued);
    EXPECT_TRUE(ObjLib_Init());
}

}  // namespace
}  // namespace morvantile::test
