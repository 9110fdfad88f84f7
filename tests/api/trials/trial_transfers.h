// The transfers that the trials run: a stand-in server that keeps what it is given, and a session that puts, gets
// and copies through the exports.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "morvantile/zevk.h"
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
    explicit TrialSession(bool local = false) {
        EXPECT_EQ(Morvantile_Zevk_AllocateSession(&session_), MORVANTILE_ZEVK_SUCCESS);
        MorvantileZevkClientParams params;
        Morvantile_Zevk_InitParams(&params);
        if (local) {
            params.kind = MORVANTILE_ZEVK_CLIENT_LOCAL;
        } else {
            std::strcpy(params.ownGreeting, "client greeting");
            std::strcpy(params.expectedGreeting, "server greeting");
            std::strcpy(params.host, "127.0.0.1");
            params.port = TrialServer().port();
        }
        result_ = Morvantile_Zevk_NewClient(&params, session_);
    }
    TrialSession(const TrialSession&) = delete;
    TrialSession& operator=(const TrialSession&) = delete;
    ~TrialSession() { Morvantile_Zevk_CloseSession(session_); }

    bool Put(const std::string& local, const std::string& remote, uint32_t type) const {
        return result_ == MORVANTILE_ZEVK_SUCCESS &&
               Morvantile_Zevk_PutFile(session_, local.c_str(), nullptr, remote.c_str(), type, 0, nullptr, nullptr,
                                       nullptr, nullptr) == MORVANTILE_ZEVK_SUCCESS;
    }
    bool Get(const std::string& remote, const std::string& local, uint32_t type, uint32_t flags = 0) const {
        return result_ == MORVANTILE_ZEVK_SUCCESS &&
               Morvantile_Zevk_GetFile(session_, remote.c_str(), local.c_str(), type, flags, nullptr, nullptr, nullptr,
                                       nullptr) == MORVANTILE_ZEVK_SUCCESS;
    }
    bool Copy(const std::string& from, const std::string& to, uint32_t type, uint32_t flags = 0) const {
        return result_ == MORVANTILE_ZEVK_SUCCESS &&
               Morvantile_Zevk_LocalCopy(session_, from.c_str(), nullptr, to.c_str(), type, flags, nullptr, nullptr,
                                         nullptr, nullptr) == MORVANTILE_ZEVK_SUCCESS;
    }

private:
    MorvantileZevkSession* session_ = nullptr;
    MorvantileZevkError result_ = MORVANTILE_ZEVK_SUCCESS;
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
