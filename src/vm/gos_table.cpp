#include "vm/gos_table.h"

#include "base/strings.h"

namespace morvantile {
namespace {

const GosTableSizeClass& SizeClassFor(std::span<const GosTableSizeClass> classes, uint64_t size) {
    size_t chosen = 0;
    for (size_t row = 1; row < classes.size() && classes[row].threshold != 0; ++row) {
        if (classes[row].threshold > size) {
            break;
        }
        chosen = row;
    }
    return classes[chosen];
}

void Fill(const GosTableGuestNumbers& numbers, uint64_t size, MorvantileGosTableGuestOsInfo* info) {
    const GosTableSizeClass& sizeClass = SizeClassFor(numbers.sizeClasses, size);
    info->guestWord12 = numbers.Word(12);
    info->guestWord13 = numbers.Word(13);
    info->classValue1 = sizeClass.value1;
    info->classValue2 = sizeClass.value2 >= 0 ? static_cast<uint64_t>(sizeClass.value2)
                                              : size - static_cast<uint64_t>(-int64_t{sizeClass.value2});
    info->classValue3 = sizeClass.value3;
    info->guestWords4And5 = (uint64_t{numbers.Word(5)} << 32) | numbers.Word(4);
    info->guestWord7 = numbers.Word(7);
    info->guestWord6 = numbers.Word(6);
    info->classFlag = sizeClass.flag ? 1 : 0;
}

}  // namespace

bool GosTable_FindGuestOsInfo(uint32_t version, std::string_view key, uint64_t size,
                              MorvantileGosTableGuestOsInfo* info) {
    for (const GosTableVersion& row : GosTable_Versions()) {
        if (version != 0 && version != row.version) {
            continue;
        }
        for (const GosTableFamily& family : row.families) {
            for (const GosTableGuest& guest : family.guests) {
                if (StrUtil_CaselessEquals(guest.key, key)) {
                    Fill(guest.numbers, size, info);
                    return true;
                }
            }
        }
    }
    return false;
}

}  // namespace morvantile
