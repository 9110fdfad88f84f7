/*
 * The identities of TLS servers, and the database of known ones. Before opening a remote disk whose server the system
 * does not trust, add the thumbprint of the server's certificate here.
 *
 * Any thread may call these functions, and none needs Morvantile_Init.
 */
#ifndef MORVANTILE_SSL_ID_H
#define MORVANTILE_SSL_ID_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Some bytes, and a number that says what they are. */
typedef struct MorvantileSslId MorvantileSslId;

/* Holds one identity for each kind and host name. The case of a name does not matter. */
typedef struct MorvantileSslIdDb MorvantileSslIdDb;

/* The kind that the library itself looks for. The host may store others. */
enum { MORVANTILE_SSL_ID_SHA1_THUMBPRINT = 1 };

/* The identity that `text` spells as hexadecimal bytes separated by colons ("01:AB:ff"), to be released with
 * Morvantile_SslId_Release. White space around a byte is allowed. NULL for NULL, and for an empty or any other text. */
MorvantileSslId* Morvantile_SslId_FromHexDump(uint32_t kind, const char* text);

/* Two lower-case digits for each byte, joined by colons. The text lives as long as the identity. NULL for NULL. */
const char* Morvantile_SslId_GetAsHexDump(const MorvantileSslId* id);

/* NULL is ignored. */
void Morvantile_SslId_Release(MorvantileSslId* id);

/* The process's one database, which lives in memory. Every call gives the same. */
MorvantileSslIdDb* Morvantile_SslIdDb_OpenMemoryDb(void);

/* Does nothing: the database and its entries last as long as the process. */
void Morvantile_SslIdDb_CloseMemoryDb(void);

/* Stores a copy of `id` in place of the host's earlier one of that kind, and counts one use. Each connection to a
 * remote disk takes one use, so add the identity before every open. An entry that was last added more than five minutes
 * ago may be dropped by a later add. False only when an argument is NULL. */
bool Morvantile_SslIdDb_AddKnownId(MorvantileSslIdDb* db, const char* hostName, const MorvantileSslId* id);

/* A copy of the host's identity, to be released with Morvantile_SslId_Release; NULL when none is known. */
MorvantileSslId* Morvantile_SslIdDb_GetKnownId(MorvantileSslIdDb* db, const char* hostName, uint32_t kind);

/* Takes one use back, and drops the entry with its last. True also for an unknown host; false only when an argument is
 * NULL. */
bool Morvantile_SslIdDb_DeleteKnownId(MorvantileSslIdDb* db, const char* hostName, uint32_t kind);

#ifdef __cplusplus
}
#endif

#endif
