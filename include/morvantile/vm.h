/*
 * Virtual machines: whether a disk may be mounted without harming a machine that uses it, and the defaults of the
 * built-in table of guest operating systems.
 */
#ifndef MORVANTILE_VM_H
#define MORVANTILE_VM_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the disk at `path` may be opened and written without harming a virtual machine in its directory: one whose
 * snapshot tree depends on the disk's present contents, or one suspended with the disk attached. Whatever cannot be
 * analysed, such as a configuration that is encrypted or whose snapshot dictionary is locked, makes the disk unsafe;
 * the reasons go to the warning callback. A directory that cannot be read makes it safe, and a NULL path unsafe.
 * Needs Morvantile_Init; any thread may call it. */
bool Morvantile_Snapshot_IsDiskMountSafe(const char* path);

/* The defaults of one guest for one size, filled in by Morvantile_GosTable_FindGuestOsInfo. Each field is named for
 * where it comes from: the guest's own words, or the size class that holds the size asked for.
 *
 * Only the guests "windows9", "ubuntu-64", "dos" and "halvane6" have numbers of their own. Every other guest gives its
 * family's defaults: those of "windows9" for the Windows family, of "ubuntu-64" for Linux, OS X and Solaris, of
 * "halvane6" for Tarn, and of "dos" for the rest. */
typedef struct MorvantileGosTableGuestOsInfo {
    uint32_t guestWord12;
    uint32_t guestWord13;
    uint64_t classValue1;
    uint64_t classValue2; /* a negative class value is taken from the size: size - its magnitude */
    uint64_t classValue3;
    uint64_t guestWords4And5;
    uint32_t guestWord7;
    uint32_t guestWord6;
    uint8_t classFlag;
} MorvantileGosTableGuestOsInfo;

/* Looks the guest `key` up, without regard to case, in table `version` (8 or 7), or in the newest that has it for 0.
 * False, with `info` unchanged, for a key that is not there and for a NULL key or record. Any thread may call it, and
 * it needs no Morvantile_Init. */
bool Morvantile_GosTable_FindGuestOsInfo(uint32_t version, const char* key, uint64_t size,
                                         MorvantileGosTableGuestOsInfo* info);

#ifdef __cplusplus
}
#endif

#endif
