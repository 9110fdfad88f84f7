/*
 * Connections to a machine's authentication daemon, which logs a client in and hands it over to a service. These
 * functions reach the local daemon; connections to a remote one are made with the ZEVK functions and read here.
 *
 * A remote daemon that offers TLS is always verified. WARNING: when the caller gives no verification record and the
 * daemon offers no TLS, the login goes over the network unencrypted. Give a record to rule that out.
 *
 * Remote connections obey the environment:
 *   ZELVAR_HTTPSPROXY        "host:port" of an HTTPS proxy to go through; read once
 *   ZELVAR_HTTPSTUNNEL_DWEM  "1" to reach the daemon through its machine's port 443; read once
 *   MORVANTILE_XPAS_KEY      the eight characters that scramble a password; they must match the daemon's
 *
 * Parameters and connections are each used by one thread at a time.
 */
#ifndef MORVANTILE_CNX_H
#define MORVANTILE_CNX_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Says whom to connect to, and for what. It serves any number of connections. */
typedef struct MorvantileCnxConnectParams MorvantileCnxConnectParams;

/* Serves one connect, and keeps its error. */
typedef struct MorvantileCnxConnection MorvantileCnxConnection;

typedef uint32_t MorvantileCnxError;

enum {
    MORVANTILE_CNX_SUCCESS = 0,
    MORVANTILE_CNX_ERROR_CONNECT = 2,          /* the daemon cannot be reached or verified, or started no service */
    MORVANTILE_CNX_ERROR_INVALID_ARGUMENT = 3, /* the parameters are incomplete or unusable */
    MORVANTILE_CNX_ERROR_REFUSED = 4,          /* the login or the service */
    MORVANTILE_CNX_ERROR_NOT_CONNECTED = 5,
    MORVANTILE_CNX_ERROR_UNSUPPORTED = 6, /* the daemon's version, or it lacks TLS or the command */
    MORVANTILE_CNX_ERROR_TIMEOUT = 7,
    MORVANTILE_CNX_ERROR_CONNECTION_LOST = 10,
    MORVANTILE_CNX_ERROR_UNEXPECTED_REPLY = 11,
    MORVANTILE_CNX_ERROR_MALFORMED_REPLY = 12,
    MORVANTILE_CNX_ERROR_PROXY = 14,
    MORVANTILE_CNX_ERROR_NOT_RUNNING = 16 /* of Morvantile_Cnx_IsVmRunning */
};

/* Empty parameters and a fresh connection, each to be freed by its own function. NULL when memory is short. */
MorvantileCnxConnectParams* Morvantile_Cnx_NewConnectParams(void);
MorvantileCnxConnection* Morvantile_Cnx_NewConnection(void);

/* NULL is ignored. Freeing a connection closes its socket, unless a session has taken that over. */
void Morvantile_Cnx_FreeConnectParams(MorvantileCnxConnectParams* params);
void Morvantile_Cnx_FreeConnection(MorvantileCnxConnection* connection);

/* Makes `params` ask the local daemon to start the service that has `tag`, which is copied. With a NULL argument it
 * does nothing. */
void Morvantile_Cnx_SetStartServiceConnectionParams(MorvantileCnxConnectParams* params, const char* tag);

/* Connects as `params` say. After false, Morvantile_Cnx_GetLastError tells why. */
bool Morvantile_Cnx_Connect(MorvantileCnxConnectParams* params, MorvantileCnxConnection* connection);

/* The connection's error; MORVANTILE_CNX_ERROR_INVALID_ARGUMENT for a NULL connection. `text` may be NULL. Otherwise it
 * receives the error's text, to be freed with Morvantile_FreeString, or NULL when there is none. */
MorvantileCnxError Morvantile_Cnx_GetLastError(const MorvantileCnxConnection* connection, char** text);

/* MORVANTILE_CNX_SUCCESS when a virtual machine's pipe exists or appears within `timeoutMs`, else
 * MORVANTILE_CNX_ERROR_NOT_RUNNING. A pipe is a Unix stream socket in the abstract namespace; backslashes at the start
 * of its name are ignored. Its owner sees a connection that closes at once. Any thread may call this. */
MorvantileCnxError Morvantile_Cnx_IsVmRunning(const char* pipeName, uint32_t timeoutMs);

#ifdef __cplusplus
}
#endif

#endif
