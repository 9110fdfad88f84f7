#include "storage/dict/dict_line.h"

#include "base/bytes.h"
#include "base/escape.h"

namespace morvantile {
namespace {

class Scanner {
public:
    explicit Scanner(std::string_view text) : rest_(text) {}

    void SkipBlanks() { Take(rest_.find_first_not_of(" \t")); }
    std::string_view TakeUntil(std::string_view stops) { return Take(rest_.find_first_of(stops)); }
    bool Skip(char c) { return rest_.starts_with(c) && !Take(1).empty(); }

    bool OnlyCommentLeft() {
        SkipBlanks();
        return rest_.empty() || rest_.starts_with('#');
    }

private:
    std::string_view Take(size_t length) {
        const std::string_view taken = rest_.substr(0, length);
        rest_.remove_prefix(taken.size());
        return taken;
    }

    std::string_view rest_;
};

}  // namespace

DictLine DictLL_UnmarshalLine(std::string_view line) {
    Scanner scanner(UpToNul(line));
    if (scanner.OnlyCommentLeft()) {
        return {DictLine::Kind::BlankOrComment};
    }
    const std::string_view name = scanner.TakeUntil(" \t#=");
    scanner.SkipBlanks();
    if (name.empty() || !scanner.Skip('=')) {
        return {DictLine::Kind::Malformed};
    }
    scanner.SkipBlanks();
    const bool quoted = scanner.Skip('"');
    const std::string_view value = scanner.TakeUntil(quoted ? "\"" : " \t#");
    if ((quoted && !scanner.Skip('"')) || !scanner.OnlyCommentLeft()) {
        return {DictLine::Kind::Malformed};
    }
    return {DictLine::Kind::Entry, name, MoveToSecret(Escape_Decode('|', value))};
}

SecretString MoveToSecret(std::string&& text) {
    SecretString secret(UpToNul(text));
    explicit_bzero(text.data(), text.size());
    return secret;
}

}  // namespace morvantile
