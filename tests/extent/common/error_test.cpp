/*
 * Checks how error codes of other libraries become one 32-bit value, and how such a value becomes
 * text. The low byte names the family and the bits above it carry the detail. The tables pair
 * inputs with literal results, so a change of the packing or of a special case shows up as a
 * different number.
 */
#include <gmock/gmock.h>

#include "extent/error_conversion.h"
#include "support/log_capture.h"

namespace morvantile {
namespace {

using enum DiskLibErrorType;

TEST(DiskLibErrorTest, ForeignErrorsAreUnwrappedOrPacked) {
    const struct {
        DiskLibErrorType type;
        uint64_t detail;
        // ObjLib 5 packs as 5 << 8 | 0x4B = 0x54B. FileIO and System details sit higher, so 5
        // gives 0x5008 and 0x50009. Some codes become a plain value instead, as System 12 becomes
        // 38. Bits that do not fit are dropped: IOMgr 0x1234000D keeps 0x34000D.
        uint32_t expected;
    } cases[] = {
        {FileIO, 0, 0},
        {FileIO, 5, 0x5008},
        {FileIO, 6, 25},
        {FileIO, 11, 13},
        {System, 4, 40},
        {System, 5, 0x50009},
        {System, 12, 38},
        {System, 206, 45},
        {IOMgr, 11, 6},
        {IOMgr, 0x60003, 25},
        {IOMgr, 0x1234000D, 0x34000D07},
        {ObjLib, 0x7000020001, 13},  // a system error within a manager's error
        {ObjLib, 5, 0x54B},
        {ObjLib, 11, 57},
        {ObjLib, 19, 0x148},
        {ObjLib, 22, 0x164B},
        {FiltLib, 25, 58},
        {FiltLib, 27, 0x1B4E},
        {Zlib, static_cast<uint32_t>(-3), 0xFFFFFD38},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DiskLib_MakeError(c.type, c.detail).value(), c.expected) << int(c.type) << " " << c.detail;
    }
    EXPECT_EQ(DiskLib_MakeErrorFromPlugin(0), kSuccess);
    // The low 16 bits are kept, giving 0x19 << 8 | 0x3E. When they are zero, as in the next case,
    // the result is still an error and not success.
    EXPECT_EQ(DiskLib_MakeErrorFromPlugin(0x100010019).value(), 0x193Eu);
    EXPECT_EQ(DiskLib_MakeErrorFromPlugin(0x10000), Plugin);
}

TEST(DiskLibErrorTest, GenericFileFailureTakesTheLastErrorAndIsNeverSuccess) {
    for (const auto& [last, expected] : {std::pair{112u, 13u}, {5, 0x50009}, {0, 0x2008}}) {
        // Set just before the call, which reads it; a last error of 0 must still give a failure.
        platform::SetLastError(SystemError{last});
        EXPECT_EQ(DiskLib_MakeErrorFromFileIO(FileIOResult::Generic).value(), expected);
    }
}

TEST(DiskLibErrorTest, TextsComeFromTheFamilyOfTheDetail) {
    const std::pair<DiskLibError, std::string> cases[] = {
        {kSuccess, "The operation completed successfully"},
        {Dirty, "The disk state is inconsistent"},
        {DiskLib_MakeError(FileIO, 4), FileIO_ErrorString(FileIOResult::Lock)},
        {DiskLib_MakeError(System, 5), platform::ErrorText(SystemError::AccessDenied)},
        {DiskLib_MakeError(ObjLib, 5), ObjLib_Err2String(ObjLibErrorClass::ReadPastEnd)},
        {DiskLib_MakeError(ObjLib, 19), "The number of snapshots for this file has exceeded supported limits"},
        {{Snapshot, 9}, "Invalid snapshot error"},
        {DiskLib_MakeErrorFromFiltLib(FiltLibResult::StunError), "Stun required"},
        {DiskLib_MakeErrorFromChangeTracker(ChangeTrackerError::InvalidSize), "Nonmatching disk size"},
        {DiskLib_MakeErrorFromNBD(NBDError::DiskLib), "NBD_ERR_DISKLIB"},
        {DiskLib_MakeErrorFromThirdParty(V2iUtilError::LibraryVersion), "Could not determine DLL version"},
        {{ThirdParty, 14}, "invalid V2IErr"},
        {{Plugin, 25}, "Object not found"},
        {{Plugin, 999}, "Unknown error"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(DiskLib_Err2String(error), text);
    }
    EXPECT_STREQ(Err2MsgString(NotEncrypted), "@&!*@*@(msg.disklib.NOTENCRYPTED)Not an encrypted disk");
}

TEST(DiskLibErrorTest, AnyValueFromAHostHasAText) {
    const test::LogCapture log;
    for (uint32_t kind = 0; kind < 80; ++kind) {
        for (const uint32_t detail : {0u, 1u, 2u, 3u, 16u, 32u, 0xF0u, 0x8000u, 0xFF0001u, 0xFFFFFFu}) {
            EXPECT_NE(DiskLib_Err2String(DiskLibError::FromValue(detail << 8 | kind)), nullptr);
        }
    }
    // 80 is the first family number past the loop above; it is logged and gets a general text.
    EXPECT_STREQ(DiskLib_Err2String(DiskLibError::FromValue(80)), "Invalid Disklib error");
    EXPECT_TRUE(log.Contains("invalid DiskLibError: 0x50"));
}

}  // namespace
}  // namespace morvantile
