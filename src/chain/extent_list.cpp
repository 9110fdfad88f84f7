/*
 * Closes extents in list order, going on past failures; an empty list gives success.
 */
#include "chain/extent_list.h"

namespace morvantile {

DiskLibError DiskLinkCloseExtents(ExtentList* extents) {
    DiskLibError result;
    for (const std::unique_ptr<Extent>& extent : *extents) {
        if (const DiskLibError error = extent->Close(); Failed(error)) {
            result = error;
        }
    }
    extents->clear();
    return result;
}

}  // namespace morvantile
