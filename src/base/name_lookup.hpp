#pragma once
// Name look-ups (getaddrinfo, res_query) cannot be interrupted, and with a DNS server that does not answer
// they last as long as the system resolver's time-outs. They run on a few workers of their own that are never
// joined, so that neither a caller who stops waiting nor the program's end waits for one.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tesk {

// Queues job for a look-up worker; an error, and job dropped, when every worker is taken and the few places
// in the queue are too.
Error postLookup(std::function<void()> job);

// Runs lookup on a look-up worker and waits for its result until ctx ends: then the context's error, while the
// look-up finishes on its own and its result is dropped.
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
  if (Error err = postLookup([settle, lookup = std::move(lookup)] { settle(lookup()); })) return err;
  auto sub = ctx.onDone([settle, ctx] { settle(ctx.err()); });
  std::unique_lock lk(state->mu);
  state->cv.wait(lk, [&] { return state->value.has_value(); });
  return std::move(*state->value);
}

}  // namespace tesk
