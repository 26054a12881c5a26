#pragma once
// Name look-ups (getaddrinfo, res_query) cannot be interrupted, and with a DNS server that does not answer
// they last as long as the system resolver's time-outs. They run on threads of their own that are never
// joined, so that neither a caller who stops waiting nor the program's end waits for one.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tesk {

// A failed getaddrinfo (its result code) for host: a name server that did not answer, one that said the name
// does not exist (which also says the network works), or another failure of the system.
Error addressLookupError(int rc, const std::string& host);

// Look-ups run at once for callers that still wait for them.
inline constexpr std::size_t kLookupWorkers = 4;
// Threads of look-ups at most, those still stuck in a resolver whose caller gave up included.
inline constexpr std::size_t kLookupThreadLimit = 16;

// A queued or running look-up.
class LookupTicket {
 public:
  virtual ~LookupTicket() = default;
  // Its caller stops waiting: a look-up not yet started never starts, and a running one no longer counts
  // against the workers (it may hold its thread until the resolver gives up).
  virtual void abandon() = 0;
};

// Queues job for a look-up thread; it waits while kLookupWorkers look-ups of waiting callers run, or while
// every thread is taken. An error, and job dropped, only when no thread runs and none can be started.
Result<std::shared_ptr<LookupTicket>> postLookup(std::function<void()> job);

// Runs lookup on a look-up thread and waits for its result until ctx ends: then the context's error, while a
// look-up that started finishes on its own and its result is dropped.
template <typename T>
Result<T> lookUp(const Context& ctx, std::function<Result<T>()> lookup) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> value;
  };
  auto state = std::make_shared<State>();
  auto settle = [state](Result<T> r) {
    std::lock_guard lk(state->mu);
    if (!state->value) state->value.emplace(std::move(r));
    state->cv.notify_all();
  };
  auto ticket = postLookup([settle, lookup = std::move(lookup)] { settle(lookup()); });
  if (!ticket) return ticket.error();
  auto sub = ctx.onDone([settle, ctx, t = *ticket] {
    t->abandon();
    settle(ctx.err());
  });
  std::unique_lock lk(state->mu);
  state->cv.wait(lk, [&] { return state->value.has_value(); });
  return std::move(*state->value);
}

}  // namespace tesk
