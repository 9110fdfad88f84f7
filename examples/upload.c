/*
 * Logs in to the authentication daemon of a host, and puts a local disk to a path on its server with a progress bar.
 *
 * Usage: upload HOST PORT USER THUMBPRINT LOCAL-DISK SERVER-PATH
 *
 * The password is read from the environment variable MORVANTILE_PASSWORD, so that it never shows in a list of
 * processes. THUMBPRINT is the SHA-1 of the daemon's certificate, as hexadecimal bytes joined by colons; the server's
 * certificate must be the one that the daemon names. An existing disk at SERVER-PATH is replaced.
 */
#include <morvantile/morvantile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define BAR_WIDTH 40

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

/* Redraws the bar only when the percent changes. */
static bool OnProgress(void* data, int32_t percent) {
    int32_t* shown = data;
    if (percent != *shown) {
        const int filled = percent * BAR_WIDTH / 100;
        fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################", BAR_WIDTH - filled, "",
                (int)percent);
        fflush(stderr);
        *shown = percent;
    }
    return true;
}

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "Usage: %s HOST PORT USER THUMBPRINT LOCAL-DISK SERVER-PATH\n", argv[0]);
        return EXIT_FAILURE;
    }
    const char* host = argv[1];
    const long port = strtol(argv[2], NULL, 10);
    const char* user = argv[3];
    const char* thumbprint = argv[4];
    const char* localDisk = argv[5];
    const char* serverPath = argv[6];
    const char* password = getenv("MORVANTILE_PASSWORD");
    verbose = getenv("MORVANTILE_VERBOSE") != NULL;
    if (port <= 0 || port > 65535 || password == NULL) {
        fprintf(stderr, "Give a port from 1 to 65535, and the password in MORVANTILE_PASSWORD.\n");
        return EXIT_FAILURE;
    }
    if (strlen(thumbprint) >= sizeof(((MorvantileZevkSSLVerifyParam*)0)->expectedThumbprint) ||
        strlen(host) >= sizeof(((MorvantileZevkSSLVerifyParam*)0)->hostName)) {
        fprintf(stderr, "The host name or the thumbprint is too long.\n");
        return EXIT_FAILURE;
    }

    MorvantileZevkTunables defaults;
    memset(&defaults, 0, sizeof defaults);
    if (!Morvantile_Init(OnLog, OnWarning, true, NULL, defaults, 0)) {
        fprintf(stderr, "The library did not start.\n");
        return EXIT_FAILURE;
    }

    MorvantileZevkSSLVerifyParam verify;
    memset(&verify, 0, sizeof verify);
    strcpy(verify.hostName, host);
    strcpy(verify.expectedThumbprint, thumbprint);
    MorvantileZevkSession* session = NULL;
    MorvantileCnxConnection* connection = NULL;
    char* errorText = NULL;
    int status = EXIT_SUCCESS;
    if (!Morvantile_Zevk_EstablishAuthdConnectionEx2(host, &verify, user, password, false, NULL, (int32_t)port, true,
                                                     &session, &connection, &errorText)) {
        fprintf(stderr, "Could not log in to %s: %s\n", host, errorText != NULL ? errorText : "no reason given");
        Morvantile_FreeString(errorText);
        Morvantile_Exit();
        return EXIT_FAILURE;
    }

    int32_t shown = -1;
    const MorvantileZevkError error =
        Morvantile_Zevk_PutFile(session, localDisk, NULL, serverPath, MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_OVERWRITE,
                                NULL, NULL, OnProgress, &shown);
    if (error == MORVANTILE_ZEVK_SUCCESS) {
        OnProgress(&shown, 100);
        fprintf(stderr, "\nPut %s to %s.\n", localDisk, serverPath);
    } else {
        fprintf(stderr, "\nThe put failed: %s\n", Morvantile_Zevk_GetLastError(session));
        status = EXIT_FAILURE;
    }
    Morvantile_Zevk_DestroySessionAndCnx(session, connection);
    Morvantile_Exit();
    return status;
}
