// Writes the normal text of a descriptor.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/format.h"
#include "base/secret.h"
#include "chain/descriptor/info.h"

namespace morvantile {

// A descriptor states the newest feature that its disk uses, so that a reader which lacks it stays away.
inline constexpr int32_t kDescriptorVersionPlain = 1;
inline constexpr int32_t kDescriptorVersionEncrypted = 2;
inline constexpr int32_t kDescriptorVersionChangeTracking = 3;
inline constexpr int32_t kDescriptorVersionObjects = 4;
inline constexpr int32_t kDescriptorVersionFilters = 5;  // or sidecars

DiskLibError DescriptorUpdateVersion(DescriptorInfo& descriptor);

// A descriptor's text in the making, with the lines that the full form and that of a new link share. It is wiped when
// it goes, since it may be the content of an encrypted package.
class DescriptorText {
public:
    template <typename... Args>
    void Add(std::string_view format, const Args&... args) {
        text_ += Str_Format(format, args...);
    }

    // `encoding` is given when the header declares it.
    void AddVersion(int32_t version, std::optional<UnicodeEncoding> encoding);
    void AddKeyId(uint32_t keyId);
    DiskLibError AddKeySafe(const KeySafe& safe);
    void AddExtentHeading();
    void AddChangeTrackPath(std::string_view path);
    void AddDdbHeading();
    void AddDdbEntry(std::string_view key, std::string_view value);

    std::string_view view() const { return text_; }

private:
    SecretString text_;
};

// The descriptor's encoding becomes UTF-8 when it cannot hold one of the file names. `Inval` for a line break in a name
// or in the database.
DiskLibError DescriptorComposeNormal(DescriptorInfo& descriptor, DescriptorText* text);

}  // namespace morvantile
