#include "support/stand_in_daemon.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

namespace morvantile::test {
namespace {

std::string Unscramble(const std::string& text) {
    const char* setting = std::getenv("MORVANTILE_XPAS_KEY");
    const std::string key = setting != nullptr ? setting : "Mv7qTe2x";
    Bytes bytes(text.size() + 1);
    const int size = EVP_DecodeBlock(bytes.data(), AsBytes(text).data(), static_cast<int>(text.size()));
    std::string password;
    for (size_t i = 0; std::cmp_less(i, size); ++i) {
        password += static_cast<char>(bytes[i] ^ (key[i % 8] + 128));
    }
    return password.substr(0, password.find('\0'));
}

bool AsksForService(const std::string& word) {
    return word == "GLOBAL" || word == "CONNECT_DRAVA" || word == "PROXY";
}

}  // namespace

std::vector<std::string> StandInDaemon::commands() const {
    const std::lock_guard guard(mutex_);
    return commands_;
}

size_t StandInDaemon::commandsInTheClear() const {
    const std::lock_guard guard(mutex_);
    return commandsInTheClear_;
}

void StandInDaemon::Serve(Peer& peer) {
    if (script_.prelude) {
        script_.prelude(peer);
    }
    peer.Write(script_.banner + "\r\n");
    if (script_.banner.find("SSL") != std::string::npos &&
        !peer.StartTls(script_.certificate, script_.renegotiateWith.has_value())) {
        return;
    }
    std::string userName;
    while (const std::optional<std::string> line = peer.ReadLine()) {
        {
            const std::lock_guard guard(mutex_);
            commands_.push_back(*line);
            commandsInTheClear_ += peer.tls() == nullptr ? 1 : 0;
        }
        const std::string word = line->substr(0, line->find(' '));
        if (word == "SESSION") {
            continue;
        }
        if (word == "USER" && script_.renegotiateWith && !peer.Renegotiate(*script_.renegotiateWith)) {
            return;
        }
        const std::string reply = Answer(word, line->substr(std::min(line->size(), word.size() + 1)), &userName);
        if (reply.empty() || !peer.Write(reply + "\r\n")) {
            return;
        }
        if (AsksForService(word) && reply.starts_with("200")) {
            peer.DropTls();
            return script_.service ? script_.service(peer) : peer.AwaitClose();
        }
    }
}

std::string StandInDaemon::Answer(const std::string& word, const std::string& argument, std::string* userName) const {
    if (word == "USER") {
        *userName = argument;
    }
    if (const auto scripted = script_.replies.find(word); scripted != script_.replies.end()) {
        return scripted->second;
    }
    if (word == "USER") {
        return "331 Password required for " + argument + ".";
    }
    if (word == "PASS" || word == "XPAS") {
        const std::string password = word == "XPAS" ? Unscramble(argument) : argument;
        return *userName == script_.userName && password == script_.password ? "230 User logged in."
                                                                             : "530 Login incorrect.";
    }
    if (word == "BANNER") {
        return script_.banner;
    }
    if (word == "THUMBPRINT") {
        return "200 " + thumbprint();
    }
    return AsksForService(word) ? "200 Connect " + argument : "500 Unknown command.";
}

}  // namespace morvantile::test
