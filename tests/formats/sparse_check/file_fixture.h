// A sparse file of the test's own making, opened as an object for the checkers and the walks to read.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "storage/objlib/objlib.h"
#include "support/temp_dir.h"

namespace morvantile::test {

class SparseFileTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ObjLib_Init()); }
    void TearDown() override {
        object_ = {};
        ObjLib_Exit();
    }

    // Writes `bytes` as the file and opens it for reading and writing.
    void OpenObject(ByteView bytes) {
        object_ = {};
        WriteFile(path_, bytes);
        ASSERT_TRUE(ObjLib_Open({.path = path_, .flags = kFileIOReadWrite}, &object_).ok());
    }

    // Closes the object and returns what the file holds.
    Bytes Contents() {
        object_ = {};
        return ReadFile(path_);
    }

    TempDir dir_;
    std::string path_ = dir_ / "disk-s.pelk";
    ObjLibHandle object_;
};

}  // namespace morvantile::test
