#include "net/zevk/callbacks.h"

#include "base/arithmetic.h"
#include "net/zevk/log.h"

namespace morvantile {

int32_t ZevkPercent(uint64_t done, uint64_t total) {
    if (done >= total) {
        return kPercentComplete;
    }
    const std::optional<uint64_t> scaled = CheckedMultiply(done, kPercentComplete);
    return static_cast<int32_t>(scaled ? *scaled / total : done / (total / kPercentComplete));
}

bool ZevkProgressCbWrapper(void* callback, uint64_t done, uint64_t total) {
    if (total == 0) {
        ZevkLogDebug("%s: max is 0!", __func__);
        return false;
    }
    return callback == nullptr || (*static_cast<const ZevkProgressCallback*>(callback))(ZevkPercent(done, total));
}

bool ZevkObjProgressCbWrapper(void* progress) {
    const auto& [done, total, callback] = *static_cast<const ZevkObjProgress*>(progress);
    if (total == 0) {
        ZevkLogError("%s: Total bytes is 0!", __func__);
        return false;
    }
    return callback(ZevkPercent(done, total));
}

}  // namespace morvantile
