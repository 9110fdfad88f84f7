/*
 * Morvantile: virtual disks, and the transfer of files and disks between machines. This header gathers the whole
 * interface; start with Morvantile_Init in base.h.
 */
#ifndef MORVANTILE_MORVANTILE_H
#define MORVANTILE_MORVANTILE_H

#include "morvantile/base.h"
#include "morvantile/cnx.h"
#include "morvantile/disklib.h"
#include "morvantile/ssl_id.h"
#include "morvantile/unicode.h"
#include "morvantile/vm.h"
#include "morvantile/zevk.h"

#endif
