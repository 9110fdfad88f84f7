// Flat disks, laid out by hand.
#pragma once

#include <string>
#include <string_view>

#include "base/arithmetic.h"
#include "support/temp_dir.h"

namespace morvantile::test {

// Writes "<name>.pelk" and its extent "<name>-flat.pelk", and returns the descriptor's path. `extraLines` go at the end
// of the descriptor, where they can add entries or override a header field.
inline std::string WriteFlatDisk(const TempDir& dir, const std::string& name, ByteView content,
                                 std::string_view extraLines = "") {
    WriteFile(dir / (name + "-flat.pelk"), content);
    WriteFile(dir / (name + ".pelk"),
              "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\nRW " +
                  std::to_string(content.size() / kSectorSize) + " FLAT \"" + name + "-flat.pelk\" 0\n" +
                  "ddb.adapterType = \"lsilogic\"\n" + std::string(extraLines));
    return dir / (name + ".pelk");
}

}  // namespace morvantile::test
