/* Plug-in libraries for the tests, one for each VARIANT:
 *   1 a disk plug-in "mem" of memory disks, a second-rank "mem" and "mem2", and a NAS plug-in "nasfix";
 *   2 descriptors that must not register: no name, version 2, a negative check word;
 *   3 no entry symbol;
 *   4 a disk plug-in whose init fails.
 * A disk "mem://late..." finishes its requests only when polled. Counters say what the library called. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "morvantile/plugin.h"

/* Each variant uses some of the functions below. */
#pragma GCC diagnostic ignored "-Wunused-function"

#define SECTOR 512
/* With sectors of 512 bytes this makes a disk of 1048576 bytes, which FixtureDisk holds whole. */
#define SECTORS 2048

/* The object behind the handles that Open gives out. There is a single static one, so two opens
   share its data, its value and its pending request, and the later open clears what was written
   through the earlier one. */
typedef struct FixtureDisk {
    MorvantilePluginDiskInfo info;
    unsigned char data[SECTORS * SECTOR];
    /* Set by Open from the path. ReadWrite then answers MORVANTILE_QEL_ASYNC instead of 0 and
       leaves the completion call to Poll. */
    int late;
    /* One request that waits for the poll. */
    int pending;
    /* The caller's own pointer, handed back unread to pendingDone. Both have a meaning only while
       pending is 1. */
    void* pendingData;
    MorvantilePluginIODoneFunc pendingDone;
    /* The value of "own.key", at most 63 characters and the terminator. */
    char value[64];
} FixtureDisk;

static FixtureDisk disk;
/* The counters and switches have external linkage, unlike the functions here, because the tests
   reach them by name, as in Int("fixtureNasStarts"). A renamed or static one breaks that lookup,
   and the C compiler will not notice. Nothing in this library sets the counters back, so tests
   compare with a value that they read before. */
int fixtureExitCalls;
int fixtureInitCalls;
int fixtureGeometryCalls;
/* The flags of the last open that succeeded; an open of "missing" leaves them alone. */
unsigned fixtureOpenFlags;
/* For the NAS plug-in: the outcome it writes into each request, and what it saw. */
MorvantileQelError fixtureNasOutcome;
/* Anything but 0 makes StartSession refuse with this value, so a test can withdraw the plug-in
   from a file system at run time. */
MorvantileQelError fixtureNasStartResult;
/* Request copies at most 511 characters into these arrays. The last byte keeps its static zero, so
   the text stays terminated even when it is cut. */
char fixtureNasSource[512];
char fixtureNasDestination[512];
uint32_t fixtureNasFlags;
/* Counts sessions that were granted, while fixtureNasStarts also counts the refused ones. */
int fixtureNasSessions;
int fixtureNasStarts;
int fixtureNas2Starts;
int fixtureNasCopies; /* whether a clone that succeeds makes its file */
/* An outcome that the plug-in leaves unwritten. */
#define FIXTURE_NO_OUTCOME 0xFFFF

static MorvantileQelError Init(MorvantilePluginLogFunc log, MorvantilePluginLogFunc warning,
                               MorvantilePluginLogFunc panic) {
    (void)panic;
    /* Counted before the result is chosen, so the failing init of variant 4 shows in the counter
       as well. */
    ++fixtureInitCalls;
    log("fixture plug-in %d starts\n", VARIANT);
    warning("fixture plug-in %s\n", "warns");
    return VARIANT == 4 ? 77 : 0;
}

static void Exit(void) {
    ++fixtureExitCalls;
}

static MorvantileQelError Open(const char* path, uint32_t flags, void** object) {
    if (strcmp(path, "missing") == 0) {
        return 4;
    }
    fixtureOpenFlags = flags;
    /* Clears the sectors and any pending request of an earlier open. The fields below must be set
       after it. */
    memset(&disk, 0, sizeof disk);
    disk.info.capacity = SECTORS;
    disk.info.adapterType = 4;
    disk.info.cid = 0x1234abcd;
    disk.info.virtualHWVersion = 7;
    disk.late = strncmp(path, "late", 4) == 0;
    strcpy(disk.value, "from the plug-in");
    *object = &disk;
    return 0;
}

/* The disk is static, so there is nothing to free; its content stays until the next Open clears
   it. */
static MorvantileQelError Close(void* object) {
    (void)object;
    return 0;
}

/* Copies at once in both modes; a late disk defers only the completion. There is room for one
   waiting request, so a late request has to be polled before the next one is sent. */
static MorvantileQelError ReadWrite(void* object, bool read, uint64_t sector, uint64_t count, void* buffer,
                                    MorvantilePluginIODoneFunc done, void* data) {
    FixtureDisk* d = object;
    /* Sector 2040 with a count of 8 ends at 2048 and passes; sector 2041 with the same count ends
       at 2049 and is refused before a byte moves. */
    if (sector + count > SECTORS) {
        return 16001;
    }
    if (read) {
        memcpy(buffer, d->data + sector * SECTOR, count * SECTOR);
    } else {
        memcpy(d->data + sector * SECTOR, buffer, count * SECTOR);
    }
    if (!d->late) {
        return 0;
    }
    d->pending = 1;
    d->pendingDone = done;
    d->pendingData = data;
    return MORVANTILE_QEL_ASYNC;
}

static bool Poll(void* object) {
    FixtureDisk* d = object;
    if (d->pending) {
        /* Cleared before the callback runs, so that a callback which sends a further late request
           finds its pending mark still set afterwards. */
        d->pending = 0;
        d->pendingDone(d->pendingData, 0);
    }
    return false;
}

/* Serves the two-step query of DisplayName and GetValue: a null buffer yields the size with the
   terminator, 12 for "memory disk", and the "too small" answer; the second call must bring at
   least that much room. A real buffer that is too short is an invalid argument, and *needed is not
   written then. */
static MorvantileQelError Answer(const char* text, char* buffer, size_t size, size_t* needed) {
    if (buffer == NULL) {
        *needed = strlen(text) + 1;
        return MORVANTILE_QEL_E_BUFFER_TOOSMALL;
    }
    if (size < strlen(text) + 1) {
        return MORVANTILE_QEL_E_INVALID_ARG;
    }
    memcpy(buffer, text, strlen(text) + 1);
    return 0;
}

static MorvantileQelError DisplayName(const char* path, char* buffer, size_t size, size_t* needed) {
    (void)path;
    return Answer("memory disk", buffer, size, needed);
}

static MorvantileQelError GetKeys(void* object, char* buffer, size_t size, size_t* needed) {
    /* Names end with a zero each, and an empty name ends the list. The literal adds one more zero,
       so sizeof gives 15. The name "uuid" is listed, yet GetValue knows only "own.key" and answers
       that it is not found. */
    static const char keys[] = "own.key\0uuid\0\0";
    (void)object;
    if (buffer == NULL) {
        *needed = sizeof keys;
        return MORVANTILE_QEL_E_BUFFER_TOOSMALL;
    }
    /* Unlike Answer, this cuts the list to a short buffer and still reports success. */
    memcpy(buffer, keys, size < sizeof keys ? size : sizeof keys);
    return 0;
}

static MorvantileQelError GetValue(void* object, const char* key, char* buffer, size_t size, size_t* needed) {
    FixtureDisk* d = object;
    if (strcmp(key, "own.key") != 0) {
        return MORVANTILE_QEL_E_DISK_KEY_NOTFOUND;
    }
    return Answer(d->value, buffer, size, needed);
}

static MorvantileQelError SetValue(void* object, const char* key, const char* value) {
    FixtureDisk* d = object;
    /* The length check keeps the strcpy below within the array: 63 characters fit, 64 are refused
       and the old value stays. */
    if (strcmp(key, "own.key") != 0 || strlen(value) >= sizeof d->value) {
        return 16002;
    }
    strcpy(d->value, value);
    return 0;
}

static MorvantileQelError SetGeometry(void* object, int32_t adapter, uint32_t cylinders, uint32_t heads,
                                      uint32_t sectors, uint32_t biosCylinders, uint32_t biosHeads,
                                      uint32_t biosSectors) {
    (void)object;
    (void)adapter;
    (void)cylinders;
    (void)biosCylinders;
    (void)biosHeads;
    (void)biosSectors;
    /* Counts refused geometries too, since the check comes after it. */
    ++fixtureGeometryCalls;
    /* It takes any geometry of 32 heads or fewer. */
    return heads <= 32 && sectors > 0 ? 0 : 16003;
}

static MorvantileQelError StartSession(const MorvantileNasPluginFsInfo* fs, uint32_t reserved, uintptr_t session[2]) {
    (void)fs;
    (void)reserved;
    /* Counted before the refusal, so a test can see that a file system was probed even when no
       session came of it. */
    ++fixtureNasStarts;
    if (fixtureNasStartResult != 0) {
        return fixtureNasStartResult;
    }
    ++fixtureNasSessions;
    /* Two arbitrary marks. EndSession and Request compare them, which shows whether the library
       hands back both words in their order. */
    session[0] = 11;
    session[1] = 22;
    return 0;
}

/* A second NAS plug-in, which takes no file system. */
static MorvantileQelError RefuseSession(const MorvantileNasPluginFsInfo* fs, uint32_t reserved, uintptr_t session[2]) {
    (void)fs;
    (void)reserved;
    (void)session;
    /* Every probe of this plug-in ends in a refusal, so the counter tells how often file systems
       were probed afresh. */
    ++fixtureNas2Starts;
    return 9;
}

static MorvantileQelError EndSession(uintptr_t a, uintptr_t b) {
    return a == 11 && b == 22 ? 0 : 1;
}

/* Copies a file, as a filer would clone it. */
static MorvantileQelError CopyFile(const char* source, const char* destination) {
    char buffer[65536];
    size_t got;
    FILE* in = fopen(source, "rb");
    FILE* out = NULL;
    MorvantileQelError result = 0;
    if (in == NULL) {
        return MORVANTILE_QEL_E_FILE_NOT_FOUND;
    }
    /* The "x" makes fopen fail when the destination exists, so a clone never overwrites a file.
       Any other failure to create it is reported as the same error. */
    out = fopen(destination, "wbx");
    if (out == NULL) {
        fclose(in);
        return MORVANTILE_QEL_E_FILE_ALREADY_EXISTS;
    }
    while ((got = fread(buffer, 1, sizeof buffer, in)) > 0) {
        if (fwrite(buffer, 1, got, out) != got) {
            result = MORVANTILE_QEL_E_DISK_FULL;
            break;
        }
    }
    fclose(in);
    fclose(out);
    return result;
}

/* A clone is recorded, and made when it is to succeed; a reserve reports 1 MiB done. */
static MorvantileQelError Request(uintptr_t a, uintptr_t b, void* request) {
    /* The same pointer is viewed as both request types; the magic decides which view may be used
       beyond that field. */
    MorvantileNasPluginCloneRequest* clone = request;
    MorvantileNasPluginReserveRequest* reserve = request;
    MorvantileQelError* result = NULL;
    /* With the wrong session words the request is refused and its result stays unwritten. */
    if (a != 11 || b != 22) {
        return 3;
    }
    if (clone->magic == MORVANTILE_NAS_CLONE_MAGIC) {
        strncpy(fixtureNasSource, clone->source, sizeof fixtureNasSource - 1);
        strncpy(fixtureNasDestination, clone->destination, sizeof fixtureNasDestination - 1);
        fixtureNasFlags = clone->flags;
        result = clone->result;
    } else if (reserve->magic == MORVANTILE_NAS_RESERVE_MAGIC) {
        strncpy(fixtureNasSource, reserve->path, sizeof fixtureNasSource - 1);
        /* The report is made only when the requester asked for an interval. The byte count must be
           stored first, because the callback receives nothing but the progress structure. */
        if (reserve->progress->reportInterval != 0) {
            reserve->progress->bytesSinceReport = 1 << 20;
            reserve->progress->report(reserve->progress);
        }
        result = reserve->result;
    } else {
        return 3;
    }
    /* The magic is tested again because a reserve request has no source and destination to copy.
       When a copy is made, its own error becomes the outcome, so a destination that exists fails
       the clone even with fixtureNasOutcome at 0. */
    if (fixtureNasOutcome == 0 && clone->magic == MORVANTILE_NAS_CLONE_MAGIC && fixtureNasCopies) {
        *result = CopyFile(clone->source, clone->destination);
    } else if (fixtureNasOutcome != FIXTURE_NO_OUTCOME) {
        *result = fixtureNasOutcome;
    }
    return 99; /* not looked at */
}

/* Does nothing; it fills the fourth NAS entry, which nasWithout in variant 2 leaves null. */
static void Required(void) {}

/* The entries are positional, so their order must follow the operations structure of the plug-in
   header. */
#define DISK_OPS \
    { Open, Close, ReadWrite, DisplayName, Poll, GetKeys, GetValue, SetValue, SetGeometry }

#if VARIANT == 1
static const MorvantilePluginDescriptor memDisk = {1,    0,    MORVANTILE_PLUGIN_TYPE_DISK, "mem",
                                                   Init, Exit, {.disk = DISK_OPS}};
/* Only the first three operations are given; the remaining ones are null by C's initializer rules,
   as are its init and exit here. */
static const MorvantilePluginDescriptor memSecond = {1,    0,    MORVANTILE_PLUGIN_TYPE_DISK_SECOND, "mem",
                                                     NULL, NULL, {.disk = {Open, Close, ReadWrite}}};
static const MorvantilePluginDescriptor mem2 = {1,    0,    MORVANTILE_PLUGIN_TYPE_DISK_SECOND, "mem2",
                                                NULL, NULL, {.disk = {Open, Close, ReadWrite}}};
static const MorvantilePluginDescriptor nas = {
    1, 0, MORVANTILE_PLUGIN_TYPE_NAS, "nasfix", NULL, NULL, {.nas = {StartSession, EndSession, Request, Required}}};
static const MorvantilePluginDescriptor nasRefusing = {
    1, 0, MORVANTILE_PLUGIN_TYPE_NAS, "nasfix2", NULL, NULL, {.nas = {RefuseSession, EndSession, Request, Required}}};
/* The null pointer ends the list. Both "mem" descriptors stand in it, told apart by their type. */
static const MorvantilePluginDescriptor* const list[] = {&memDisk, &memSecond, &mem2, &nas, &nasRefusing, NULL};
#elif VARIANT == 2
/* Each descriptor of this variant spoils a single thing, here the name, so that one check alone
   has to reject it. Init is present and would count a call. */
static const MorvantilePluginDescriptor unnamed = {1,    0,    MORVANTILE_PLUGIN_TYPE_DISK, NULL,
                                                   Init, Exit, {.disk = DISK_OPS}};
static const MorvantilePluginDescriptor later = {2,    0,    MORVANTILE_PLUGIN_TYPE_DISK, "later",
                                                 Init, Exit, {.disk = DISK_OPS}};
static const MorvantilePluginDescriptor skipped = {1,    -1,   MORVANTILE_PLUGIN_TYPE_DISK, "skipped",
                                                   Init, Exit, {.disk = DISK_OPS}};
/* Lacks the ReadWrite operation; the other optional operations are null as in memSecond. */
static const MorvantilePluginDescriptor noWrite = {1,    0,    MORVANTILE_PLUGIN_TYPE_DISK,  "nowrite",
                                                   Init, Exit, {.disk = {Open, Close, NULL}}};
static const MorvantilePluginDescriptor nasWithout = {
    1, 0, MORVANTILE_PLUGIN_TYPE_NAS, "nas9", Init, Exit, {.nas = {StartSession, EndSession, Request, NULL}}};
/* The type 7 is none of those that the other descriptors use. */
static const MorvantilePluginDescriptor odd = {1, 0, 7, "odd", Init, Exit, {.disk = DISK_OPS}};
static const MorvantilePluginDescriptor* const list[] = {&unnamed, &later, &skipped, &noWrite, &nasWithout, &odd, NULL};
#elif VARIANT == 4
static const MorvantilePluginDescriptor refusing = {1,    0,    MORVANTILE_PLUGIN_TYPE_DISK, "refusing",
                                                    Init, Exit, {.disk = DISK_OPS}};
static const MorvantilePluginDescriptor* const list[] = {&refusing, NULL};
#endif

#if VARIANT != 3
/* The symbol is a variable that holds the list's address: one load from it gives the list, a
   second gives the first descriptor pointer. */
const MorvantilePluginDescriptor* const* QelDiskLibPlugin_EntryPoint = list;
#else
int fixtureNothingHere;
#endif
