// Undoes what a failure would leave behind.
#pragma once

#include <utility>

namespace morvantile {

// Runs `action` when the scope ends, unless it was dismissed.
template <typename Action>
class [[nodiscard]] ScopeGuard {
public:
    explicit ScopeGuard(Action action) : action_(std::move(action)) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

    ~ScopeGuard() {
        if (armed_) {
            action_();
        }
    }

    void Dismiss() { armed_ = false; }

private:
    Action action_;
    bool armed_ = true;
};

}  // namespace morvantile
