#include "net/nbdclient/client.h"

#include "base/log.h"
#include "extent/disk_name.h"
#include "net/nbdclient/block_connection.h"
#include "net/nbdclient/zevk_connection.h"

namespace morvantile {
namespace {

constexpr const char* kOpen = "NBD_ClientOpen";

std::unique_ptr<NbdConnection> MakeConnection(NbdConnectionKind kind) {
    return NbdIsBlockKind(kind) ? NbdMakeBlockConnection(kind) : NbdMakeZevkConnection(kind);
}

template <typename Transfer>
NBDError TransferEntries(IOVecEntries entries, bool read, Transfer transfer) {
    if (entries.size() == 1) {
        return transfer(MutableByteView(entries.front().base, entries.front().length));
    }
    Bytes gathered(IOV_TotalLength(entries));
    if (!read) {
        IOV_WriteIovToBuf(entries, gathered);
    }
    const NBDError result = transfer(MutableByteView(gathered));
    if (read && result == NBDError::Success) {
        IOV_WriteBufToIov(gathered, entries);
    }
    return result;
}

}  // namespace

NBDError NBD_ClientOpen(std::string_view connectionString, uint32_t clientFlags, OpenFlags openFlags,
                        std::unique_ptr<NbdContext>* context, NbdDiskInfo* info, DiskLibError* error) {
    context->reset();
    *error = kSuccess;
    if (clientFlags != 0) {
        return NBDError::InvalidInput;
    }
    // Whatever credentials hold, nothing after the host's port reaches the log.
    const std::string printable = DiskLibPrintableName(connectionString);
    Log("%s: attempting to create connection to %s\n", kOpen, printable);

    NbdConnectionTarget target;
    if (const NBDError result = NbdParseConnectionString(connectionString, &target); result != NBDError::Success) {
        return result;
    }
    std::unique_ptr<NbdConnection> connection = MakeConnection(target.kind);

    std::string errorText;
    if (const NBDError result = connection->Connect(target, &errorText); result != NBDError::Success) {
        Log("%s: Couldn't connect to %s:%d %s\n", kOpen, target.host, target.port, errorText);
        (void)connection->Disconnect();
        return result;
    }
    // A password that holds an "@" ends up in the path.
    Log("Opening file %s (%s)\n", DiskLibPrintableName(target.path), printable);
    if (const NBDError result = connection->Open(target.path, openFlags, info, error); result != NBDError::Success) {
        (void)connection->Disconnect();
        return result;
    }
    // The tail of a disk that ends inside a sector could be neither read nor written.
    if (info->size % kSectorSize != 0) {
        Log("%s: the size of %s, %I64u bytes, is not a whole number of sectors\n", kOpen,
            DiskLibPrintableName(target.path), info->size);
        DiskLibError ignored;
        (void)connection->Close(&ignored);
        (void)connection->Disconnect();
        *info = {};
        return NBDError::DeviceServer;
    }
    *context = std::make_unique<NbdContext>(target.kind, std::move(connection));
    return NBDError::Success;
}

NBDError NBD_ClientClose(std::unique_ptr<NbdContext> context, DiskLibError* error) {
    *error = kSuccess;
    NbdConnection& connection = context->connection();
    const NBDError closed = connection.Close(error);
    // The replies of the last writes come in only now; a failure among them fails the close.
    const NBDError disconnected = connection.Disconnect();
    return closed != NBDError::Success ? closed : disconnected;
}

NBDError NBDReadWrapper(NbdContext& context, uint64_t startSector, IOVecEntries entries, DiskLibError* error) {
    *error = kSuccess;
    return TransferEntries(
        entries, true, [&](MutableByteView buffer) { return context.connection().Read(startSector, buffer, error); });
}

NBDError NBDWriteWrapper(NbdContext& context, uint64_t startSector, IOVecEntries entries, DiskLibError* error) {
    *error = kSuccess;
    return TransferEntries(
        entries, false, [&](MutableByteView buffer) { return context.connection().Write(startSector, buffer, error); });
}

NBDError NBD_ClientSync(NbdContext& context) {
    return context.connection().Flush();
}

NBDError NBD_ClientDDBGet(NbdContext& context, const std::string& key, std::optional<std::string>* value,
                          DiskLibError* error) {
    *error = kSuccess;
    value->reset();
    return context.connection().DDBGet(key, value, error);
}

NBDError NBD_ClientDDBSet(NbdContext& context, const std::string& key, const std::string& value, DiskLibError* error) {
    *error = kSuccess;
    return context.connection().DDBSet(key, value, error);
}

NBDError NBD_ClientDDBEnum(NbdContext& context, std::vector<std::string>* keys, DiskLibError* error) {
    *error = kSuccess;
    keys->clear();
    return context.connection().DDBEnum(keys, error);
}

}  // namespace morvantile
