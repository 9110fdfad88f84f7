// A sparse bitmap over all 32-bit indexes.
#pragma once

#include <cstdint>
#include <memory>

namespace morvantile {

// A radix tree of three levels in which a subtree of equal bits takes no memory, so long runs are nearly free. All bits
// start clear. The owner serialises access.
class Bitmap {
public:
    Bitmap();
    Bitmap(Bitmap&&) noexcept;
    Bitmap& operator=(Bitmap&&) noexcept;
    ~Bitmap();

    bool Test(uint32_t index) const;
    // Returns the bit's previous value.
    bool Set(uint32_t index, bool value);
    // The first index after `position` whose bit has `value`; `position` itself when there is none.
    uint32_t FindNext(uint32_t position, bool value) const;

private:
    struct Root;
    std::unique_ptr<Root> root_;
};

}  // namespace morvantile
