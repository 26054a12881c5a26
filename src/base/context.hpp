#pragma once
// Cancellation with parents, children and deadlines. A Context is a cheap shared handle:
// copies see the same state, and cancelling a context cancels its children.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace tesk {

namespace detail {
struct ContextState;
}

class Context {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // The root context: never ends.
  static Context background();

  Context withCancel() const;
  Context withDeadline(time_point deadline) const;
  Context withTimeout(std::chrono::steady_clock::duration d) const;

  // Ends this context and its children with "context canceled". Ending twice does nothing.
  void cancel() const;

  bool done() const;
  // Empty while the context runs; "context canceled" or "context deadline exceeded" after.
  Error err() const;
  std::optional<time_point> deadline() const;

  // Blocks until the context ends.
  void wait() const;
  // Blocks until the context ends or d passes; true when it ended.
  bool waitFor(std::chrono::steady_clock::duration d) const;

  // Runs fn once when the context ends (at once, on this thread, when it already has).
  // fn runs on the thread that ends the context, with no context lock held.
  // The returned handle removes fn when destroyed before the context ends.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();
    void reset();

   private:
    friend class Context;
    std::weak_ptr<detail::ContextState> state_;
    unsigned long id_ = 0;
  };
  [[nodiscard]] Subscription onDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

inline const char* kContextCanceled = "context canceled";
inline const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace tesk
