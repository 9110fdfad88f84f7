/*
 * Start-up, shut-down, logging, and the release of memory that the library hands out.
 *
 * All text is UTF-8. The library starts no thread: every function works on the thread that calls it. When memory runs
 * out, or the library finds itself inconsistent, it reports to standard error and the log and ends the process with
 * status 255.
 */
#ifndef MORVANTILE_BASE_H
#define MORVANTILE_BASE_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Receives log text, to be printed as by vprintf. A line ends with its own "\n". It is called on whichever thread
 * logs, on several at once, and may call the library. */
typedef void (*MorvantileLogFunc)(const char* format, va_list args);

/* Settings of ZEVK transfers. A negative value asks for the default. */
typedef struct MorvantileZevkTunables {
    int32_t clientTimeoutMs; /* put into new client parameters; 180,000 by default */
    int32_t reserved;        /* has no effect */
    int32_t readTimeoutMs;   /* of every read from the peer, and the keep-alive time; 60,000 by default */
    int32_t writeTimeoutMs;  /* 600,000 by default */
    int32_t openOption1;     /* these two go to the server with each request to open a disk; 0 by default */
    int32_t openOption2;
    int32_t pingRetries; /* pings after a read timed out; 1 by default, which 0 asks for too */
} MorvantileZevkTunables;

/* Starts the library. Calls are counted: only the first does anything, and each that succeeds needs a Morvantile_Exit.
 * Call both from one thread, before and after all other use.
 *
 * `warning` receives the warnings and `log` all other lines, first those that were logged while the library was not
 * started. `initZevk` asks for network transfer, which alone uses the remaining arguments: `sslDirectory` is where
 * OpenSSL is looked for, and may be NULL.
 *
 * Returns false, with nothing started, when a callback is NULL or the disk library cannot start, for the library or
 * for the network transfer that `initZevk` asks for. */
bool Morvantile_Init(MorvantileLogFunc log, MorvantileLogFunc warning, bool initZevk, const char* sslDirectory,
                     MorvantileZevkTunables tunables, uint32_t zevkLogLevel);

/* Undoes one Morvantile_Init. After the last the callbacks are no longer called, and every disk still open is closed,
 * unless a Morvantile_Init started ZEVK: ZEVK holds the disk library until the process ends, so those disks stay open.
 * One call too many is only a warning. */
void Morvantile_Exit(void);

/* Release memory and text that the library handed out. NULL is ignored. Any thread may call them. */
void Morvantile_Free(void* memory);
void Morvantile_FreeString(char* text);

#ifdef __cplusplus
}
#endif

#endif
