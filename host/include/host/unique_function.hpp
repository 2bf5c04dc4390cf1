#pragma once
// A callable that may own move-only state (a frame buffer, a promise, a unique_ptr), for tasks and
// posted closures. std::function must be copyable and g++ 12 has no std::move_only_function.
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace host {

template <typename Signature>
class UniqueFunction;

namespace detail {
template <typename T>
inline constexpr bool is_std_function = false;
template <typename S>
inline constexpr bool is_std_function<std::function<S>> = true;
}  // namespace detail

template <typename R, typename... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() noexcept = default;
  UniqueFunction(std::nullptr_t) noexcept {}  // NOLINT: implicit like std::function's

  template <typename F, typename D = std::decay_t<F>,
            typename = std::enable_if_t<!std::is_same_v<D, UniqueFunction> && std::is_invocable_r_v<R, D&, Args...>>>
  UniqueFunction(F&& f) {  // NOLINT: implicit so that lambdas convert as they do to std::function
    // An empty std::function or null pointer stays empty here rather than throwing when called.
    if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D> || detail::is_std_function<D>) {
      if (!f) return;
    }
    callable_ = std::make_unique<Model<D>>(std::forward<F>(f));
  }

  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;
  UniqueFunction(const UniqueFunction&) = delete;
  UniqueFunction& operator=(const UniqueFunction&) = delete;
  UniqueFunction& operator=(std::nullptr_t) noexcept {
    callable_.reset();
    return *this;
  }

  explicit operator bool() const noexcept { return callable_ != nullptr; }

  // Calling an empty one throws std::bad_function_call, as std::function does.
  R operator()(Args... args) {
    if (!callable_) throw std::bad_function_call();
    return callable_->call(std::forward<Args>(args)...);
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual R call(Args&&... args) = 0;
  };
  template <typename F>
  struct Model final : Concept {
    template <typename G>
    explicit Model(G&& g) : f(std::forward<G>(g)) {}
    R call(Args&&... args) override { return std::invoke(f, std::forward<Args>(args)...); }
    F f;
  };
  std::unique_ptr<Concept> callable_;
};

// Work for a thread, a pool or the main loop.
using Task = UniqueFunction<void()>;

}  // namespace host
