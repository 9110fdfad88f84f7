// The host's callbacks of a transfer, and the adapters that let the layers below report to them. Each answers whether
// to go on, which a callback without a function always does.
#pragma once

#include <cstdint>
#include <string>

#include "morvantile/zevk.h"

namespace morvantile {

inline constexpr int32_t kPercentComplete = 100;

struct ZevkOpenCallback {
    MorvantileZevkOpenFunc function = nullptr;
    void* data = nullptr;

    bool operator()(const std::string& name) const { return function == nullptr || function(name.c_str(), data); }
};

struct ZevkProgressCallback {
    MorvantileZevkProgressFunc function = nullptr;
    void* data = nullptr;

    bool operator()(int32_t percent) const { return function == nullptr || function(data, percent); }
};

// `done` of `total` as 0 to 100, whatever their size. Nothing of nothing is complete.
int32_t ZevkPercent(uint64_t done, uint64_t total);

// A progress function of the disk library, whose data is a ZevkProgressCallback or null. A total of 0 cancels.
bool ZevkProgressCbWrapper(void* callback, uint64_t done, uint64_t total);

struct ZevkObjProgress {
    uint64_t done = 0;
    uint64_t total = 0;
    ZevkProgressCallback callback;
};

// A progress function for storage objects, whose data is a ZevkObjProgress. A total of 0 cancels.
bool ZevkObjProgressCbWrapper(void* progress);

}  // namespace morvantile
