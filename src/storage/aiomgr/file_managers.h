// The two built-in managers, which both work on FileIO. Each logs its statistics when it ends.
#pragma once

#include <memory>

#include "storage/aiomgr/aiomgr.h"

namespace morvantile {

std::shared_ptr<AIOMgr> AIOMgr_MakeSimple();
std::shared_ptr<AIOMgr> AIOMgr_MakeUnbuf();

}  // namespace morvantile
