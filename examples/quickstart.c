/*
 * A first tour: make a disk, write to it, put a child on top, write again, clone the chain into one compressed disk
 * with a progress bar, and check that the clone holds what the chain shows.
 *
 * Usage: quickstart [DIRECTORY]. The disks go into DIRECTORY, which must exist, or into a new directory under /tmp;
 * they are deleted at the end unless MORVANTILE_KEEP is set.
 */
#define _POSIX_C_SOURCE 200809L

#include <morvantile/morvantile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Builds a two-link chain of sparse disks, flattens it into a stream-optimized clone and reads
   both back to compare them. The steps are joined by &&, so the first failure skips the rest, yet
   clean-up and shutdown still run. Each step opens the disks it needs and closes them before the
   next one starts. Two buffers of one chunk each, allocated in main, serve all the writes and the
   comparison. Sizes and offsets are counted in sectors, 2048 to the MiB. */
#define CAPACITY_SECTORS (64u * 2048u) /* 64 MiB */
#define CHUNK_SECTORS 2048u            /* 1 MiB */
#define PATH_SIZE 4096

static bool verbose;

static void OnLog(const char* format, va_list args) {
    if (verbose) {
        vfprintf(stderr, format, args);
    }
}

static void OnWarning(const char* format, va_list args) {
    fprintf(stderr, "warning: ");
    vfprintf(stderr, format, args);
}

/* Passes success on as true and prints the failure otherwise, so calls can be chained with && and
   the message names the step that stopped the chain. */
static bool Check(MorvantileDiskLibError error, const char* what) {
    if (error != MORVANTILE_DISKLIB_SUCCESS) {
        fprintf(stderr, "Could not %s: %s\n", what, Morvantile_DiskLib_Err2String(error));
        return false;
    }
    return true;
}

static bool ShowProgress(void* data, uint64_t done, uint64_t total) {
    /* Kept between calls and never reset, which suits the single clone of this program. It starts
       at -1 so that 0% is drawn too. */
    static int shown = -1;
    const int width = 40;
    const int percent = total != 0 ? (int)(done * 100 / total) : 100;
    if (percent == shown) {
        return true;
    }
    shown = percent;
    /* Here `data` is the label in front of the bar, not a place to keep state. At 50% the 40
       columns hold 20 marks and 20 blanks. */
    printf("\r  %s [%.*s%*s] %3d%%", (const char*)data, percent * width / 100,
           "########################################", width - percent * width / 100, "", percent);
    if (percent == 100) {
        printf("\n");
    }
    fflush(stdout);
    return true;
}

/* Fills `count` sectors with a pattern that tells each sector and each pass apart. */
static void Fill(unsigned char* buffer, uint64_t firstSector, uint64_t count, unsigned pass) {
    for (uint64_t i = 0; i < count * MORVANTILE_DISKLIB_SECTOR_SIZE; ++i) {
        /* Worked through for pass 1 from sector 0: byte 0 is 31, and byte 512, the first of sector
           1, is 1 + 31 + 512 = 544, which the mask cuts to 32. The same place in pass 2 is 31
           higher, so data left over from another pass shows up in a comparison. */
        buffer[i] = (unsigned char)((firstSector * 7 + i / MORVANTILE_DISKLIB_SECTOR_SIZE + pass * 31 + i) & 0xFF);
    }
}

/* Writes one chunk at every `stride` sectors, starting at `firstSector`. Both should be multiples
   of CHUNK_SECTORS, so that the last chunk ends within the capacity. The buffer must hold a whole
   chunk and is overwritten. */
static bool WriteStripes(const char* path, unsigned pass, uint64_t firstSector, uint64_t stride,
                         unsigned char* buffer) {
    MorvantileDiskLibHandle disk = NULL;
    if (!Check(Morvantile_DiskLib_OpenWithPassPhrase(
                   path, MORVANTILE_DISKLIB_OPEN_LOCK | MORVANTILE_DISKLIB_OPEN_PARENT, NULL, &disk),
               "open the disk")) {
        return false;
    }
    bool ok = true;
    uint64_t written = 0;
    for (uint64_t sector = firstSector; ok && sector < CAPACITY_SECTORS; sector += stride) {
        Fill(buffer, sector, CHUNK_SECTORS, pass);
        ok = Check(Morvantile_DiskLib_Write(disk, sector, CHUNK_SECTORS, buffer, NULL, NULL), "write");
        written += CHUNK_SECTORS;
    }
    /* The close stands on the left of && so that it runs after a failed write as well; a failed
       close also makes the result false. */
    ok = Check(Morvantile_DiskLib_Close(disk), "close the disk") && ok;
    if (ok) {
        printf("  wrote %llu MiB to %s\n", (unsigned long long)(written / 2048), path);
    }
    return ok;
}

/* Compares every sector of two disks. */
static bool Compare(const char* chainPath, const char* clonePath, unsigned char* left, unsigned char* right) {
    MorvantileDiskLibHandle chain = NULL;
    MorvantileDiskLibHandle clone = NULL;
    const MorvantileDiskLibOpenFlags flags =
        MORVANTILE_DISKLIB_OPEN_LOCK | MORVANTILE_DISKLIB_OPEN_PARENT | MORVANTILE_DISKLIB_OPEN_RDONLY;
    /* If the chain does not open, the clone is not tried and its handle stays NULL, which is what
       the closes below go by. */
    bool ok = Check(Morvantile_DiskLib_OpenWithPassPhrase(chainPath, flags, NULL, &chain), "open the chain") &&
              Check(Morvantile_DiskLib_OpenWithPassPhrase(clonePath, flags, NULL, &clone), "open the clone");
    for (uint64_t sector = 0; ok && sector < CAPACITY_SECTORS; sector += CHUNK_SECTORS) {
        ok = Check(Morvantile_DiskLib_Read(chain, sector, CHUNK_SECTORS, left, NULL, NULL), "read the chain") &&
             Check(Morvantile_DiskLib_Read(clone, sector, CHUNK_SECTORS, right, NULL, NULL), "read the clone");
        /* Whole chunks are compared, so the sector in the message is the first of the differing
           MiB and not necessarily the one that differs. */
        if (ok && memcmp(left, right, (size_t)CHUNK_SECTORS * MORVANTILE_DISKLIB_SECTOR_SIZE) != 0) {
            fprintf(stderr, "The clone differs from the chain at sector %llu.\n", (unsigned long long)sector);
            ok = false;
        }
    }
    if (clone != NULL) {
        ok = Check(Morvantile_DiskLib_Close(clone), "close the clone") && ok;
    }
    if (chain != NULL) {
        ok = Check(Morvantile_DiskLib_Close(chain), "close the chain") && ok;
    }
    return ok;
}

static bool MakeChild(const char* basePath, const char* childPath) {
    MorvantileDiskLibHandle base = NULL;
    MorvantileDiskLibCreateParam request;
    if (!Check(Morvantile_DiskLib_OpenWithPassPhrase(basePath, MORVANTILE_DISKLIB_OPEN_NOIO, NULL, &base),
               "open the base")) {
        return false;
    }
    /* The first call fills in the request that the second one uses, so the second must not run
       when the first has failed. */
    bool ok = Check(Morvantile_DiskLib_CreateChildCreateParam(base, childPath, &request), "describe a child") &&
              Check(Morvantile_DiskLib_CreateChild(base, &request, NULL, NULL), "make the child");
    ok = Check(Morvantile_DiskLib_Close(base), "close the base") && ok;
    if (ok) {
        printf("  made the child %s on top of it\n", childPath);
    }
    return ok;
}

static bool CloneChain(const char* childPath, const char* clonePath) {
    MorvantileDiskLibHandle chain = NULL;
    MorvantileDiskLibCreateParam request;
    const MorvantileDiskLibOpenFlags flags =
        MORVANTILE_DISKLIB_OPEN_LOCK | MORVANTILE_DISKLIB_OPEN_PARENT | MORVANTILE_DISKLIB_OPEN_RDONLY;
    /* Opened with its parents, the child reads as the whole chain, so the clone receives the data
       of both links. */
    if (!Check(Morvantile_DiskLib_OpenWithPassPhrase(childPath, flags, NULL, &chain), "open the chain")) {
        return false;
    }
    bool ok = Check(Morvantile_DiskLib_CloneCreateParam(
                        chain, MORVANTILE_DISKLIB_CLONE_CUSTOM, clonePath, MORVANTILE_DISKLIB_ADAPTER_LSILOGIC,
                        MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED, MORVANTILE_DISKLIB_ALLOC_UNSET, &request),
                    "describe the clone") &&
              Check(Morvantile_DiskLib_Clone(chain, &request, ShowProgress, "cloning"), "clone the chain");
    ok = Check(Morvantile_DiskLib_Close(chain), "close the chain") && ok;
    return ok;
}

/* Only informs: a disk that cannot be opened or queried prints nothing and does not change the
   program's result. */
static void ShowSize(const char* path) {
    MorvantileDiskLibHandle disk = NULL;
    MorvantileDiskLibInfo* info = NULL;
    if (Morvantile_DiskLib_OpenWithPassPhrase(path, MORVANTILE_DISKLIB_OPEN_NOIO, NULL, &disk) == 0) {
        if (Morvantile_DiskLib_GetInfo(disk, &info) == 0) {
            /* Capacity comes in sectors and is divided by 2048 for MiB; the space used comes in
               bytes and is divided by 1024 for KiB. */
            printf("  %s: %llu MiB of capacity in %llu KiB\n", path, (unsigned long long)(info->capacity / 2048),
                   (unsigned long long)(info->spaceUsed / 1024));
            Morvantile_DiskLib_FreeInfo(info);
        }
        Morvantile_DiskLib_Close(disk);
    }
}

int main(int argc, char** argv) {
    const MorvantileZevkTunables defaults = {-1, -1, -1, -1, -1, -1, -1};
    /* An array and not a pointer to a literal, because mkdtemp replaces the X's in place. A
       directory from the command line overwrites the template. */
    char directory[PATH_SIZE] = "/tmp/morvantile-quickstart-XXXXXX";
    /* The extra 16 bytes take the file name: a directory of 4095 characters, the 11 of
       "/child.pelk" and the final zero make 4107, within 4112. */
    char basePath[PATH_SIZE + 16];
    char childPath[PATH_SIZE + 16];
    char clonePath[PATH_SIZE + 16];
    /* Only the presence of the variable counts; an empty value keeps the disks too. */
    const bool keep = getenv("MORVANTILE_KEEP") != NULL;
    const bool ownDirectory = argc < 2;
    unsigned char* left = malloc((size_t)CHUNK_SECTORS * MORVANTILE_DISKLIB_SECTOR_SIZE);
    unsigned char* right = malloc((size_t)CHUNK_SECTORS * MORVANTILE_DISKLIB_SECTOR_SIZE);
    MorvantileDiskLibCreateParam request;
    bool ok = false;

    verbose = getenv("MORVANTILE_LOG") != NULL;
    if (left == NULL || right == NULL) {
        fprintf(stderr, "Out of memory.\n");
        return EXIT_FAILURE;
    }
    if (ownDirectory ? mkdtemp(directory) == NULL : snprintf(directory, sizeof directory, "%s", argv[1]) < 0) {
        perror("quickstart: directory");
        return EXIT_FAILURE;
    }
    snprintf(basePath, sizeof basePath, "%s/base.pelk", directory);
    snprintf(childPath, sizeof childPath, "%s/child.pelk", directory);
    snprintf(clonePath, sizeof clonePath, "%s/clone.pelk", directory);

    if (!Morvantile_Init(OnLog, OnWarning, false, NULL, defaults, 0)) {
        fprintf(stderr, "The library did not start.\n");
        return EXIT_FAILURE;
    }
    printf("Working in %s\n", directory);

    /* The members that are not assigned below stay zero. */
    memset(&request, 0, sizeof request);
    request.adapterType = MORVANTILE_DISKLIB_ADAPTER_LSILOGIC;
    request.createType = MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE;
    request.fileName = basePath;
    request.u.monolithicSparse.capacity = CAPACITY_SECTORS;
    request.u.monolithicSparse.grainSize = 128;
    /* Pass 1 puts MiB 0, 4, ... 60 into the base; the child then gets MiB 2, 6, ... 62 in pass 2
       and MiB 0, 8, ... 56 in pass 3. The clone thus has to take MiB 0 from the child although the
       base holds it too, MiB 4 from the base, MiB 2 from the child alone, and MiB 1 from neither. */
    if (Check(Morvantile_DiskLib_Create(&request, NULL, NULL), "make the disk")) {
        printf("  made the sparse disk %s of %u MiB\n", basePath, CAPACITY_SECTORS / 2048);
        /* Every fourth MiB into the base, then every eighth MiB, half of them over the base's, into the child. */
        ok = WriteStripes(basePath, 1, 0, 4 * CHUNK_SECTORS, left) && MakeChild(basePath, childPath) &&
             WriteStripes(childPath, 2, 2 * CHUNK_SECTORS, 4 * CHUNK_SECTORS, left) &&
             WriteStripes(childPath, 3, 0, 8 * CHUNK_SECTORS, left) && CloneChain(childPath, clonePath) &&
             Compare(childPath, clonePath, left, right);
    }
    if (ok) {
        printf("The clone holds what the two links show:\n");
        ShowSize(basePath);
        ShowSize(childPath);
        ShowSize(clonePath);
    }
    /* Runs after a failure as well, when some of the disks may not exist, so the results are
       ignored. The child goes before the base it depends on. Only a directory made by this run is
       removed, and rmdir does that only if it is empty. */
    if (!keep) {
        Morvantile_DiskLib_Unlink(clonePath, NULL);
        Morvantile_DiskLib_Unlink(childPath, NULL);
        Morvantile_DiskLib_Unlink(basePath, NULL);
        if (ownDirectory) {
            rmdir(directory);
        }
    }
    /* Comes after the unlinks, which are library calls themselves. */
    Morvantile_Exit();
    free(left);
    free(right);
    printf(ok ? "Done.\n" : "Failed.\n");
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
