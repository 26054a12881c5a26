#include "base/reaper.hpp"

#include <limits>

#include "base/worker_pool.hpp"

namespace tesk {

Error releaseElsewhere(std::function<void()> release) {
  // Few objects need it (user agents, one per connection attempt), so the queue is not bounded.
  static WorkerPool pool({.workers = 1, .queueLimit = std::numeric_limits<std::size_t>::max() / 2});
  return pool.post(std::move(release));
}

}  // namespace tesk
