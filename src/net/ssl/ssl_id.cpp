/*
 * Turns colon-separated hexadecimal text into one canonical form, and keeps a list of such
 * identities by host name and kind. The public database methods take the state lock and then work
 * through FindEntry, whose iterator is good only while that lock is held. Old entries are dropped
 * when an identity is added, not when one is looked up.
 */
#include "net/ssl/ssl_id.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/hostinfo.h"
#include "base/log.h"
#include "base/strings.h"
#include "crypto/openssl.h"

namespace morvantile {
namespace {

constexpr int kHexadecimal = 16;
constexpr uint64_t kEntryLifetimeUs = 300'000'000;

}  // namespace

std::optional<SslId> SslId::FromHexDump(SslIdKind kind, std::string_view text) {
    std::string canonical;
    while (!StrUtil_TrimWhitespace(text).empty()) {
        const ParsedNumber<int32_t> byte = StrUtil_ParseNumber<int32_t>(text, kHexadecimal);
        text = StrUtil_TrimWhitespace(text.substr(byte.length));
        // Refuses text without a number, a value outside 0 to 255, and anything but a colon after
        // the number. "A:ff" becomes "0a:ff", while "100" is 256 and gives none.
        if (byte.length == 0 || !std::in_range<uint8_t>(byte.value) || !(text.empty() || text.starts_with(':'))) {
            return std::nullopt;
        }
        text.remove_prefix(text.empty() ? 0 : 1);
        canonical += Str_Format(canonical.empty() ? "%02x" : ":%02x", byte.value);
    }
    return canonical.empty() ? std::nullopt : std::optional(SslId(kind, std::move(canonical)));
}

void SslIdDb::AddKnownId(std::string_view hostName, const SslId& id) {
    const std::lock_guard guard(SSLStateLock());
    const uint64_t now = Hostinfo_SystemUpTime();
    // Runs before the search, so an entry that is dropped here starts again with a count of one.
    Expire(now);
    if (const auto entry = FindEntry(hostName, id.kind()); entry != entries_.end()) {
        entry->id = id;
        ++entry->useCount;
        entry->addedAt = now;
    } else {
        entries_.push_back({.hostName = std::string(hostName), .id = id, .useCount = 1, .addedAt = now});
    }
}

std::optional<SslId> SslIdDb::GetKnownId(std::string_view hostName, SslIdKind kind) {
    const std::lock_guard guard(SSLStateLock());
    const auto entry = FindEntry(hostName, kind);
    return entry != entries_.end() ? std::optional(entry->id) : std::nullopt;
}

void SslIdDb::DeleteKnownId(std::string_view hostName, SslIdKind kind) {
    const std::lock_guard guard(SSLStateLock());
    // The count is lowered only when an entry was found. An unknown name changes nothing.
    if (const auto entry = FindEntry(hostName, kind); entry != entries_.end() && --entry->useCount == 0) {
        entries_.erase(entry);
    }
}

std::list<SslIdDb::Entry>::iterator SslIdDb::FindEntry(std::string_view hostName, SslIdKind kind) {
    return std::ranges::find_if(entries_, [&](const Entry& entry) {
        return entry.id.kind() == kind && StrUtil_CaselessEquals(entry.hostName, hostName);
    });
}

void SslIdDb::Expire(uint64_t now) {
    // An entry added at 1,000,000 goes once `now` is above 301,000,000. The front is read afresh
    // in each round, so no iterator has to survive the log call.
    while (!entries_.empty() && entries_.front().addedAt + kEntryLifetimeUs < now) {
        // Taken out first: the host's log callback may come back into the database.
        const Entry expired = std::move(entries_.front());
        entries_.pop_front();
        Log("%s: Expiring SSL ID mapping, hostname %s SSL ID %s\n", "MemoryDbMappingsExpire", expired.hostName,
            expired.id.GetAsHexDump());
    }
}

SslIdDb& SslIdDb_OpenMemoryDb() {
    // Never destroyed, so threads that still run while the process exits can use it.
    static auto& database = *new SslIdDb;
    return database;
}

}  // namespace morvantile
