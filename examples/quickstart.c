/* The smallest host: it starts the library, shows what it logs, and shuts it down. */
#include <morvantile/morvantile.h>
#include <stdio.h>
#include <stdlib.h>

static void OnLog(const char* format, va_list args) {
    printf("log: ");
    vprintf(format, args);
}

static void OnWarning(const char* format, va_list args) {
    fprintf(stderr, "warning: ");
    vfprintf(stderr, format, args);
}

int main(void) {
    const MorvantileZevkTunables defaults = {-1, -1, -1, -1, -1, -1, -1};

    if (!Morvantile_Init(OnLog, OnWarning, false, NULL, defaults, 0)) {
        fprintf(stderr, "The library did not start.\n");
        return EXIT_FAILURE;
    }
    printf("The library is running; its text is in %s.\n",
           Morvantile_Unicode_EncodingEnumToName(Morvantile_Unicode_GetCurrentEncoding()));
    Morvantile_Exit();
    return EXIT_SUCCESS;
}
