// The client of disks on other machines. A connection string names the disk and how to reach it (see
// connection_string.h); the client connects, opens the disk and then reads and writes its sectors for the NBD extent.
//
// A context belongs to one thread at a time. Every operation returns an NBDError; where the server or the disk
// library gave a disk-library error, the result is NBDError::DiskLib and that error is in the out argument.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_vec.h"
#include "extent/error.h"
#include "extent/error_details.h"
#include "extent/open_flags.h"
#include "net/nbdclient/connection_string.h"

namespace morvantile {

// What the open learns of the disk.
struct NbdDiskInfo {
    uint64_t size = 0;        // in bytes
    uint32_t sectorSize = 0;  // 512 for the block protocol, else the server's
    uint64_t capacity = 0;    // in sectors of 512 bytes
    uint32_t cylinders = 0;
    uint32_t heads = 0;
    uint32_t sectorsPerTrack = 0;
};

// The operations of one kind of connection. Sectors are of 512 bytes.
class NbdConnection {
public:
    virtual ~NbdConnection() = default;

    // `errorText` receives the reason of a failure where there is one.
    virtual NBDError Connect(const NbdConnectionTarget& target, std::string* errorText) = 0;
    virtual NBDError Open(const std::string& path, OpenFlags flags, NbdDiskInfo* info, DiskLibError* error) = 0;
    virtual NBDError Read(uint64_t startSector, MutableByteView buffer, DiskLibError* error) = 0;
    virtual NBDError Write(uint64_t startSector, ByteView data, DiskLibError* error) = 0;
    // Waits for the server to answer every write sent so far, and reports the first that failed.
    virtual NBDError Flush() = 0;
    // Closes the disk on the server.
    virtual NBDError Close(DiskLibError* error) = 0;
    // Ends the connection; what it returns is the last word on the writes.
    virtual NBDError Disconnect() = 0;
    // An absent key is success without a value.
    virtual NBDError DDBGet(const std::string& key, std::optional<std::string>* value, DiskLibError* error) = 0;
    virtual NBDError DDBSet(const std::string& key, const std::string& value, DiskLibError* error) = 0;
    virtual NBDError DDBEnum(std::vector<std::string>* keys, DiskLibError* error) = 0;
};

// One open remote disk.
class NbdContext {
public:
    NbdContext(NbdConnectionKind kind, std::unique_ptr<NbdConnection> connection)
        : kind_(kind), connection_(std::move(connection)) {}

    NbdConnectionKind kind() const { return kind_; }
    NbdConnection& connection() { return *connection_; }

private:
    NbdConnectionKind kind_;
    std::unique_ptr<NbdConnection> connection_;
};

// Connects and opens the disk. `clientFlags` must be 0. On failure nothing stays open.
NBDError NBD_ClientOpen(std::string_view connectionString, uint32_t clientFlags, OpenFlags openFlags,
                        std::unique_ptr<NbdContext>* context, NbdDiskInfo* info, DiskLibError* error);

// Closes the disk and the connection, and frees the context. A failure means that a write may not have reached the
// server's disk.
NBDError NBD_ClientClose(std::unique_ptr<NbdContext> context, DiskLibError* error);

// Transfer the entries' bytes from or to the disk at `startSector`. Several entries travel as one buffer.
NBDError NBDReadWrapper(NbdContext& context, uint64_t startSector, IOVecEntries entries, DiskLibError* error);
NBDError NBDWriteWrapper(NbdContext& context, uint64_t startSector, IOVecEntries entries, DiskLibError* error);

// Returns once the server has answered every write so far.
NBDError NBD_ClientSync(NbdContext& context);

NBDError NBD_ClientDDBGet(NbdContext& context, const std::string& key, std::optional<std::string>* value,
                          DiskLibError* error);
NBDError NBD_ClientDDBSet(NbdContext& context, const std::string& key, const std::string& value, DiskLibError* error);
NBDError NBD_ClientDDBEnum(NbdContext& context, std::vector<std::string>* keys, DiskLibError* error);

}  // namespace morvantile
