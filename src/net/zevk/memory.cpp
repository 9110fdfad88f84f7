/*
 * Keeps count of the memory reserved for streams against a total limit and a stream limit, both
 * shared by the whole process; it allocates nothing itself. A reservation must fit both budgets or
 * changes neither, and is given back later by the same size.
 */
#include "net/zevk/memory.h"

#include <atomic>
#include <string>

#include "base/arithmetic.h"
#include "base/format.h"
#include "net/zevk/log.h"

namespace morvantile {
namespace {

constexpr uint32_t kDefaultTotalLimit = 48 * kMiB;
constexpr uint32_t kDefaultStreamLimit = 16 * kMiB;

struct Budget {
    std::atomic<uint32_t> limit;
    std::atomic<uint64_t> reserved = 0;
};

constinit Budget totalBudget{kDefaultTotalLimit};
constinit Budget streamBudget{kDefaultStreamLimit};

ZevkError Refuse(std::string text, std::string* why) {
    ZevkLogError("%s", text);
    if (why != nullptr) {
        *why = std::move(text);
    }
    return ZevkError::NoMemory;
}

ZevkError ZevkCheckAndReserveMem(Budget& budget, uint32_t size, std::string* why) {
    // A size beyond the whole limit can never fit, so it gets a text that does not suggest closing
    // sessions.
    if (size > totalBudget.limit) {
        return Refuse(Str_Format("%s: Cannot allocate memory of size %u because it will increase the memory beyond the "
                                 "maximum allocated memory for ZEVK",
                                 "ZevkCheckAndReserveMem", size),
                      why);
    }
    const uint32_t limit = budget.limit;
    // Adds first and tests afterwards, so two threads cannot both claim the same free space. With
    // 40 MiB reserved of 48, another 16 makes 56 and is taken back.
    if (const uint64_t before = budget.reserved.fetch_add(size); before + size > limit) {
        budget.reserved -= size;
        return Refuse(Str_Format("%s: Cannot allocate any more memory as ZEVK is already using %u and allocating %u "
                                 "will make it more than the maximum allocated: %u. Please close some sessions and "
                                 "try again",
                                 "ZevkCheckAndReserveMem", before, size, limit),
                      why);
    }
    return ZevkError::Success;
}

}  // namespace

ZevkError ZevkReserveStreamMem(uint32_t size, std::string* why) {
    RETURN_IF_ERROR(ZevkCheckAndReserveMem(totalBudget, size, why));
    if (const ZevkError error = ZevkCheckAndReserveMem(streamBudget, size, why); Failed(error)) {
        // The total was already charged and must be released, or each refusal would shrink it for
        // good.
        totalBudget.reserved -= size;
        return error;
    }
    ZevkLogDebug("%s: Allocated stream memory of size %u\n", __func__, size);
    return ZevkError::Success;
}

void ZevkUnreserveStreamMem(uint32_t size) {
    streamBudget.reserved -= size;
    totalBudget.reserved -= size;
    ZevkLogDebug("%s: Freed stream memory of size %u\n", __func__, size);
}

void Zevk_SetServerMemoryLimits(uint32_t total, uint32_t stream) {
    total = total != 0 ? total : kDefaultTotalLimit;
    stream = stream != 0 ? stream : kDefaultStreamLimit;
    if (total > kDefaultTotalLimit) {
        ZevkLogError("%s : maxMemLimit is greater than the default Zevk limit", __func__);
    }
    if (stream > kDefaultStreamLimit) {
        ZevkLogError("%s : maxMemStreamLimit is greater than the default Zevk limit", __func__);
    }
    // Follows the defaults, so a total of 8 MiB with a stream limit of 0 gives 16 and then 8.
    if (stream > total) {
        ZevkLogError("%s : maxStreamMemLimit is greater than maxMemLimit. Limiting maxStreamMemLimit to maxMemLimit",
                     __func__);
        stream = total;
    }
    totalBudget.limit = total;
    streamBudget.limit = stream;
}

// Call it only while nothing is reserved: a later release would subtract from 0 and wrap the
// unsigned count.
void ZevkResetMemory() {
    totalBudget.reserved = 0;
    streamBudget.reserved = 0;
    Zevk_SetServerMemoryLimits(0, 0);
}

}  // namespace morvantile
