// A callback that is only borrowed.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace morvantile {

template <typename Signature>
class FunctionRef;

// Refers to a lambda without owning it or allocating. For parameters: it must not outlive the call it is passed to.
template <typename Result, typename... Args>
class FunctionRef<Result(Args...)> {
public:
    // The constraint keeps copies and moves away from this constructor.
    template <typename Callable>
    requires(!std::is_same_v<std::remove_cvref_t<Callable>, FunctionRef> &&
             std::is_invocable_r_v<Result, Callable&, Args...>)
        // NOLINTNEXTLINE(bugprone-forwarding-reference-overload)
        FunctionRef(Callable&& callable)
        : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
          invoke_([](void* target, Args... args) -> Result {
              return (*static_cast<std::remove_reference_t<Callable>*>(target))(std::forward<Args>(args)...);
          }) {}

    Result operator()(Args... args) const { return invoke_(callable_, std::forward<Args>(args)...); }

private:
    void* callable_;
    Result (*invoke_)(void*, Args...);
};

}  // namespace morvantile
