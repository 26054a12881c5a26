/*
 * Each Context shares a ContextState holding the done flag, the error, the deadline and the
 * callbacks to run at the end. finish flips the state once and runs the callbacks. Children
 * subscribe to their parent's onDone, and deadlines are queued on one process-wide timer thread
 * that holds only weak pointers. A Subscription removes its callback by id when reset or
 * destroyed.
 */
#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace tesk {
namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Context::time_point> deadline;
  unsigned long nextId = 1;
  std::map<unsigned long, std::function<void()>> callbacks;
  Context::Subscription parentLink;  // removed from the parent when this context goes away

  // Only the first call has any effect, so a cancel racing a deadline keeps whichever reason came
  // first.
  void finish(const char* why) {
    std::map<unsigned long, std::function<void()>> fns;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      // A deadline becomes ErrorKind::NoAnswer, and any other reason becomes Canceled.
      err = fail(std::string_view(why) == kDeadlineExceeded ? ErrorKind::NoAnswer : ErrorKind::Canceled, why);
      // Callbacks run after the lock is released, so a callback may call back into this context,
      // for example to reset a Subscription.
      fns.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) fn();
  }
};

namespace {

// One thread for all deadlines of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer t;
    return t;
  }
  void add(Context::time_point at, std::weak_ptr<ContextState> s) {
    {
      std::lock_guard lk(mu_);
      q_.push({at, std::move(s)});
    }
    cv_.notify_one();
  }
  ~DeadlineTimer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  struct Entry {
    Context::time_point at;
    std::weak_ptr<ContextState> s;
    // With std::greater the priority queue becomes a min-heap, so top() is the earliest deadline.
    bool operator>(const Entry& o) const { return at > o.at; }
  };
  DeadlineTimer() : thread_([this] { run(); }) {}
  void run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto at = q_.top().at;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      // A context already destroyed only leaves an expired weak pointer, which is skipped.
      auto s = q_.top().s.lock();
      q_.pop();
      if (!s) continue;
      // Unlocked while finishing, because callbacks may create new deadlines, and add takes mu_.
      lk.unlock();
      s->finish(kDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> q_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace
}  // namespace detail

using detail::ContextState;

Context Context::background() { return Context(std::make_shared<ContextState>()); }

Context Context::withCancel() const {
  auto child = std::make_shared<ContextState>();
  {
    std::lock_guard lk(s_->mu);
    // The child reports the parent's deadline, which withDeadline then compares against.
    child->deadline = s_->deadline;
  }
  std::weak_ptr<ContextState> weak = child;
  // Weak references keep the parent from owning the child. The link is stored in the child, so
  // destroying the child removes its callback from the parent.
  child->parentLink = onDone([weak, parent = std::weak_ptr<ContextState>(s_)] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (!c) return;
    // Children end for the same reason as their parent.
    bool deadline = p && p->err.contains("deadline");
    c->finish(deadline ? kDeadlineExceeded : kContextCanceled);
  });
  return Context(child);
}

Context Context::withDeadline(time_point at) const {
  Context c = withCancel();
  {
    std::lock_guard lk(c.s_->mu);
    // An equal or sooner parent deadline already ends the child through the parent link, so no
    // timer entry is queued.
    if (c.s_->deadline && *c.s_->deadline <= at) return c;  // the parent's is sooner
    c.s_->deadline = at;
  }
  // A deadline already past ends the context at once rather than through the timer thread.
  if (at <= std::chrono::steady_clock::now()) {
    c.s_->finish(kDeadlineExceeded);
  } else {
    detail::DeadlineTimer::instance().add(at, c.s_);
  }
  return c;
}

Context Context::withTimeout(std::chrono::steady_clock::duration d) const {
  return withDeadline(std::chrono::steady_clock::now() + d);
}

void Context::cancel() const { s_->finish(kContextCanceled); }

bool Context::done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

Error Context::err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Context::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

bool Context::waitFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return s_->done; });
}

Context::Subscription Context::onDone(std::function<void()> fn) const {
  Subscription sub;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      sub.state_ = s_;
      sub.id_ = s_->nextId++;
      s_->callbacks.emplace(sub.id_, std::move(fn));
      return sub;
    }
  }
  // An already-ended context runs fn here, outside the lock, and returns an empty Subscription.
  fn();
  return sub;
}

Context::Subscription& Context::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    // Clearing the source's id keeps its later reset from erasing the callback that now belongs to
    // this object.
    o.id_ = 0;
  }
  return *this;
}

Context::Subscription::~Subscription() { reset(); }

void Context::Subscription::reset() {
  if (auto s = state_.lock()) {
    std::lock_guard lk(s->mu);
    // Erasing id 0 is harmless, since ids start at 1.
    s->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

}  // namespace tesk
