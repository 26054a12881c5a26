#include "base/name_lookup.hpp"

#include "base/worker_pool.hpp"

namespace tesk {

Error postLookup(std::function<void()> job) {
  // Few workers: a look-up that hangs holds one, and the queue refuses rather than grows. Never destroyed,
  // so never joined.
  static auto* workers = new WorkerPool({.workers = 4, .queueLimit = 16});
  return workers->post(std::move(job));
}

}  // namespace tesk
