/*
 * Copies any disk that the library opens into a new disk of the type asked for, with a progress bar.
 *
 * Usage: convert SOURCE DESTINATION [TYPE]. TYPE is a create type by name ("monolithicSparse", "monolithicFlat",
 * "twoGbMaxExtentSparse", "twoGbMaxExtentFlat", "streamOptimized") or by number; without it the copy has the source's
 * own type. The exit status is 0 on success, 2 for a bad command line and 1 when the library refuses or fails.
 */
#include <morvantile/morvantile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Turns the command line into one clone call of the library. The type travels as a number in which
   0 means that none was given, and that value selects a copy like the source. The library is
   started before the conversion and shut down after it, whether or not the copy succeeded. Log
   lines and warnings go to standard error, while the progress bar and the final message go to
   standard output. */
static const struct {
    const char* name;
    MorvantileDiskLibCreateType type;
} kTypes[] = {
    {"monolithicSparse", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE},
    {"monolithicFlat", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT},
    {"twoGbMaxExtentSparse", MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE},
    {"twoGbMaxExtentFlat", MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT},
    {"streamOptimized", MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED},
    {"legacySparse", MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE},
    {"krell", MORVANTILE_DISKLIB_CREATE_KRELL},
};

/* Set once in main, before the library is given OnLog, so that messages from the start-up are
   already filtered by it. */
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

/* `data` points to the percentage drawn last, owned by the caller, so the bar is redrawn only when
   the whole percentage changes. A total of 0 counts as finished, which also avoids dividing by it. */
static bool ShowProgress(void* data, uint64_t done, uint64_t total) {
    int* shown = data;
    const int width = 50;
    const int percent = total != 0 ? (int)(done * 100 / total) : 100;
    if (percent != *shown) {
        *shown = percent;
        /* The carriage return draws over the previous bar. At 37% the 50 columns hold 37 * 50 /
           100 = 18 marks and 32 blanks. */
        printf("\r[%.*s%*s] %3d%%", percent * width / 100, "##################################################",
               width - percent * width / 100, "", percent);
        if (percent == 100) {
            printf("\n");
        }
        /* The line has no newline until 100%, so without the flush it could stay in the output
           buffer unseen. */
        fflush(stdout);
    }
    return true;
}

/* 0 when the text names no type. */
static MorvantileDiskLibCreateType ParseType(const char* text) {
    char* end = NULL;
    const long number = strtol(text, &end, 10);
    /* Only text that is a number to its end counts as one: "2x" goes on to the names. The empty
       text needs its own test, since strtol stops at its end too. A number out of range gives 0
       without trying the names. */
    if (*text != '\0' && *end == '\0') {
        return number > 0 && number < MORVANTILE_DISKLIB_CREATE_UNKNOWN ? (MorvantileDiskLibCreateType)number : 0;
    }
    for (size_t i = 0; i < sizeof kTypes / sizeof kTypes[0]; ++i) {
        if (strcmp(text, kTypes[i].name) == 0) {
            return kTypes[i].type;
        }
    }
    return 0;
}

static int Fail(const char* what, MorvantileDiskLibError error) {
    fprintf(stderr, "convert: %s: %s\n", what, Morvantile_DiskLib_Err2String(error));
    return EXIT_FAILURE;
}

static int Convert(const char* sourcePath, const char* destinationPath, MorvantileDiskLibCreateType type) {
    MorvantileDiskLibHandle source = NULL;
    MorvantileDiskLibCreateParam request;
    MorvantileDiskLibError error = Morvantile_DiskLib_OpenWithPassPhrase(
        sourcePath, MORVANTILE_DISKLIB_OPEN_LOCK | MORVANTILE_DISKLIB_OPEN_PARENT | MORVANTILE_DISKLIB_OPEN_RDONLY,
        NULL, &source);
    /* No percentage equals -1, so even a first report of 0% is drawn. */
    int shown = -1;
    if (error != MORVANTILE_DISKLIB_SUCCESS) {
        return Fail(sourcePath, error);
    }
    if (type == 0) {
        error = Morvantile_DiskLib_CloneCreateParam(source, MORVANTILE_DISKLIB_CLONE_LIKE_SOURCE, destinationPath, 0, 0,
                                                    0, &request);
    } else {
        /* An adapter outside the known ones makes the clone take the source's. */
        error = Morvantile_DiskLib_CloneCreateParam(source, MORVANTILE_DISKLIB_CLONE_CUSTOM, destinationPath,
                                                    MORVANTILE_DISKLIB_ADAPTER_LSILOGIC, type,
                                                    MORVANTILE_DISKLIB_ALLOC_ON_DEMAND, &request);
        request.adapterType = 0;
    }
    if (error == MORVANTILE_DISKLIB_SUCCESS) {
        error = Morvantile_DiskLib_Clone(source, &request, ShowProgress, &shown);
        /* A clone that stops partway leaves the cursor behind the bar, and the newline puts the
           next message on its own line. At -1 nothing was drawn, and at 100 the callback has ended
           the line itself. */
        if (shown >= 0 && shown < 100) {
            printf("\n");
        }
    }
    if (error != MORVANTILE_DISKLIB_SUCCESS) {
        /* The result of this close is dropped, so that the error reported is the one that stopped
           the copy. */
        Morvantile_DiskLib_Close(source);
        return Fail(destinationPath, error);
    }
    error = Morvantile_DiskLib_Close(source);
    if (error != MORVANTILE_DISKLIB_SUCCESS) {
        return Fail(sourcePath, error);
    }
    printf("%s: a copy of %s\n", destinationPath, sourcePath);
    return EXIT_SUCCESS;
}

int main(int argc, char** argv) {
    const MorvantileZevkTunables defaults = {-1, -1, -1, -1, -1, -1, -1};
    MorvantileDiskLibCreateType type = 0;
    int status = EXIT_FAILURE;

    /* ParseType runs only when there is a third argument. Its 0 must end the program here, because
       Convert would take it as a wish for the source's own type. */
    if (argc < 3 || argc > 4 || (argc == 4 && (type = ParseType(argv[3])) == 0)) {
        fprintf(stderr, "usage: convert SOURCE DESTINATION [TYPE]\n");
        return 2;
    }
    verbose = getenv("MORVANTILE_LOG") != NULL;
    if (!Morvantile_Init(OnLog, OnWarning, false, NULL, defaults, 0)) {
        fprintf(stderr, "convert: the library did not start.\n");
        return EXIT_FAILURE;
    }
    status = Convert(argv[1], argv[2], type);
    Morvantile_Exit();
    return status;
}
