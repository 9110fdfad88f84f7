// The transfers that the trials run: a stand-in server that keeps what it is given, and a session that puts, gets
// and copies through the exports.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "morvantile/zevk.h"
#include "support/zevk_client.h"
#include "support/zevk_server.h"

namespace morvantile::test {

inline bool trialServerMade = false;

// The stand-in server of the program.
inline ZevkTestServer& TrialServer() {
    static ZevkTestServer server;
    trialServerMade = true;
    return server;
}

// Waits until the trial server serves no client, when there is one. A fork must follow this: a child that copies a
// thread of the server in the middle of an allocation finds the allocator's lock taken for ever.
inline void QuietTrialServer() {
    if (trialServerMade) {
        TrialServer().AwaitClients();
    }
}

// A session with the trial server, or with none for local copies.
class TrialSession {
public:
    explicit TrialSession(bool local = false)
        : client_(local ? ZevkClient(LocalCopies{}) : ZevkClient(TrialServer().port())) {}

    bool Put(const std::string& local, const std::string& remote, uint32_t type) const {
        return client_.result() == MORVANTILE_ZEVK_SUCCESS &&
               Morvantile_Zevk_PutFile(client_.get(), local.c_str(), nullptr, remote.c_str(), type, 0, nullptr, nullptr,
                                       nullptr, nullptr) == MORVANTILE_ZEVK_SUCCESS;
    }
    bool Get(const std::string& remote, const std::string& local, uint32_t type, uint32_t flags = 0) const {
        return client_.result() == MORVANTILE_ZEVK_SUCCESS &&
               Morvantile_Zevk_GetFile(client_.get(), remote.c_str(), local.c_str(), type, flags, nullptr, nullptr,
                                       nullptr, nullptr) == MORVANTILE_ZEVK_SUCCESS;
    }
    bool Copy(const std::string& from, const std::string& to, uint32_t type, uint32_t flags = 0) const {
        return client_.result() == MORVANTILE_ZEVK_SUCCESS &&
               Morvantile_Zevk_LocalCopy(client_.get(), from.c_str(), nullptr, to.c_str(), type, flags, nullptr,
                                         nullptr, nullptr, nullptr) == MORVANTILE_ZEVK_SUCCESS;
    }

private:
    const ZevkClient client_;
};

// The disk "src.pelk" of `dir` onto the disk "got.pelk" there with the overwrite flag: copied, or, with `local`
// false, got back from the trial server, to which `OfferForReplacing` puts it first.
inline bool OfferForReplacing(const std::string& dir) {
    return TrialSession().Put(dir + "/src.pelk", "/store/replacing.pelk", MORVANTILE_ZEVK_DISK);
}
// The new disk takes the layout that `flags` ask for.
inline bool ReplaceWithSource(const std::string& dir, bool local, uint32_t flags = 0) {
    const std::string got = dir + "/got.pelk";
    flags |= MORVANTILE_ZEVK_OVERWRITE;
    return local ? TrialSession(true).Copy(dir + "/src.pelk", got, MORVANTILE_ZEVK_DISK, flags)
                 : TrialSession().Get("/store/replacing.pelk", got, MORVANTILE_ZEVK_DISK, flags);
}

}  // namespace morvantile::test
