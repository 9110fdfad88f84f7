// Flat disks, laid out by hand.
#pragma once

#include <string>
#include <string_view>

#include "base/arithmetic.h"
#include "support/temp_dir.h"

namespace morvantile::test {

// Writes "<name>.pelk" and its extent "<name>-flat.pelk", and returns the descriptor's path. `extraLines` go at the end
// of the descriptor; a header field among them takes the place of the usual one.
inline std::string WriteFlatDisk(const TempDir& dir, const std::string& name, ByteView content,
                                 std::string_view extraLines = "") {
    std::string extra = "\n";
    extra.append(extraLines);
    std::string text = "# Disk DescriptorFile\nversion=1\n";
    for (const std::string field :
         {"encoding=\"UTF-8\"", "CID=12345678", "parentCID=ffffffff", "createType=\"monolithicFlat\""}) {
        std::string key = "\n";
        key.append(field, 0, field.find('=') + 1);
        if (extra.find(key) == std::string::npos) {
            text += field + "\n";
        }
    }
    text += "RW " + std::to_string(content.size() / kSectorSize) + " FLAT \"" + name + "-flat.pelk\" 0\n";
    WriteFile(dir / (name + "-flat.pelk"), content);
    WriteFile(dir / (name + ".pelk"), text + "ddb.adapterType = \"lsilogic\"" + extra);
    return dir / (name + ".pelk");
}

}  // namespace morvantile::test
