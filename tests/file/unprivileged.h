// Makes permissions bind a test that runs as root.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace morvantile::test {

// Acts as "nobody" for as long as it lives, and gives that user `directory`.
class Unprivileged {
public:
    explicit Unprivileged(const std::string& directory) {
        constexpr uid_t kNobody = 65534;
        if (wasRoot_) {
            EXPECT_EQ(chown(directory.c_str(), kNobody, kNobody), 0);
            EXPECT_EQ(seteuid(kNobody), 0);
        }
    }
    Unprivileged(const Unprivileged&) = delete;
    Unprivileged& operator=(const Unprivileged&) = delete;
    ~Unprivileged() { EXPECT_TRUE(!wasRoot_ || seteuid(0) == 0); }

private:
    const bool wasRoot_ = geteuid() == 0;
};

}  // namespace morvantile::test
