// A physical drive for a test, without a device.
#pragma once

#include <string>
#include <utility>

#include "platform/drive.h"

namespace morvantile::test {

// While one lives, the library takes the existing file `imagePath` for a drive. The fields may be changed meanwhile.
class FakeDrive : public platform::FakeDrive {
public:
    explicit FakeDrive(std::string image) : platform::FakeDrive{std::move(image)} { platform::AttachFakeDrive(this); }
    FakeDrive(const FakeDrive&) = delete;
    FakeDrive& operator=(const FakeDrive&) = delete;
    ~FakeDrive() { platform::DetachFakeDrive(this); }
};

}  // namespace morvantile::test
