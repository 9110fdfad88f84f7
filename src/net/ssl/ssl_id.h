// The identities of TLS servers, and the database of those that the host has learnt.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "morvantile/ssl_id.h"

namespace morvantile {

// What an identity's bytes are. The host may use further numbers.
enum class SslIdKind : uint32_t { Sha1Thumbprint = MORVANTILE_SSL_ID_SHA1_THUMBPRINT };

// At least one byte, and its kind.
class SslId {
public:
    // Reads hexadecimal bytes that are separated by colons. None for any other text.
    static std::optional<SslId> FromHexDump(SslIdKind kind, std::string_view text);

    SslIdKind kind() const { return kind_; }
    // Two lower-case digits for each byte, joined by colons.
    const std::string& GetAsHexDump() const { return text_; }

private:
    SslId(SslIdKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    SslIdKind kind_;
    std::string text_;
};

// One identity for each kind and host name, whose case does not matter. Any thread may use it, also before SSL_Init.
class SslIdDb {
public:
    // Replaces the host's identity and counts one use. Entries that were last added over five minutes ago go first.
    void AddKnownId(std::string_view hostName, const SslId& id);
    std::optional<SslId> GetKnownId(std::string_view hostName, SslIdKind kind);
    // Takes one use back; the entry goes with its last.
    void DeleteKnownId(std::string_view hostName, SslIdKind kind);

private:
    struct Entry {
        std::string hostName;
        SslId id;
        uint32_t useCount;
        uint64_t addedAt;  // microseconds since the system started
    };

    std::list<Entry>::iterator FindEntry(std::string_view hostName, SslIdKind kind);
    void Expire(uint64_t now);

    std::list<Entry> entries_;  // in the order of their first addition
};

// The process's one database.
SslIdDb& SslIdDb_OpenMemoryDb();

}  // namespace morvantile
