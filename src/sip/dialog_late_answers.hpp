#pragma once
// The 2xx answers to one INVITE of ours that come after its sender stopped waiting: repeated answers whose
// ACK got lost, answers of further branches, an answer that crossed the CANCEL or came after the time limit.
// They can come before the sender has settled what the outcome means for the dialog; they are held until it
// has, so that each one is judged by that outcome and none goes unacknowledged.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/reaper.hpp"
#include "sip/message.hpp"

namespace tesk::sip {

// The dialog for a late-answer handler, which the INVITE's transaction keeps for as long as a 2xx can still
// come (64*T1): that long the dialog outlives whatever ended the call. The last copy may go on the I/O
// thread as the transaction ends, which must not release a dialog: that is done on the clean-up thread.
template <class T>
std::shared_ptr<T> keptForLateAnswers(std::shared_ptr<T> dialog) {
  T* p = dialog.get();
  return std::shared_ptr<T>(p, [owner = std::move(dialog)](T*) mutable {
    (void)releaseElsewhere([last = std::move(owner)] {});  // not posted: released here after all
  });
}

class LateAnswerGate : public std::enable_shared_from_this<LateAnswerGate> {
 public:
  using Handler = std::function<void(const Message&)>;

  static std::shared_ptr<LateAnswerGate> create() { return std::shared_ptr<LateAnswerGate>(new LateAnswerGate()); }

  // For UserAgent::RequestOptions::onLateAnswer.
  Handler sink() {
    return [self = shared_from_this()](const Message& m) { self->arrive(m); };
  }

  // From now on answers go to handler; those held so far are handed to it at once, on this thread.
  void settle(Handler handler) {
    std::vector<Message> held;
    {
      std::lock_guard lk(mu_);
      handler_ = handler;
      held.swap(held_);
    }
    for (const auto& m : held) handler(m);
  }

 private:
  LateAnswerGate() = default;

  void arrive(const Message& m) {
    Handler h;
    {
      std::lock_guard lk(mu_);
      if (!handler_) {
        held_.push_back(m);
        return;
      }
      h = handler_;
    }
    h(m);
  }

  std::mutex mu_;
  Handler handler_;
  std::vector<Message> held_;
};

}  // namespace tesk::sip
