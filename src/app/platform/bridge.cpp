/*
 * Links page calls to the worker pool. Bridge::call hands each call to CallRunner::submit, which
 * runs it on the pool and posts the outcome to the GUI thread. There the Bridge emits result with
 * the page's id. caughtUp marks the page as listening.
 */
#include "app/platform/bridge.hpp"

#include <QPointer>

#include "app/platform/gui_thread.hpp"

namespace tesk::app {

void CallRunner::submit(QString fullName, QString argsJson, QObject* guard,
                        std::function<void(const CallOutcome&)> done) {
  // The QPointer becomes null when guard is deleted, which the posted callback checks.
  QPointer<QObject> alive(guard);
  pool_.start([this, fullName = std::move(fullName), argsJson = std::move(argsJson), alive, done = std::move(done)] {
    CallOutcome out = methods_.call(fullName.toStdString(), argsJson.toStdString());
    // The page may have gone while the method ran; the check happens on the GUI thread.
    postToGui([alive, done, out = std::move(out)] {
      if (alive) done(out);
    });
  });
}

Bridge::Bridge(CallRunner& runner, std::function<void()> startDrag, QObject* parent)
    : QObject(parent), runner_(runner), startDrag_(std::move(startDrag)) {}

void Bridge::call(const QString& fullName, const QString& argsJson, const QString& id) {
  // The id goes back unchanged, so the page can match each answer to its call.
  runner_.submit(fullName, argsJson, this, [this, id](const CallOutcome& out) {
    emit result(id, out.ok, QString::fromStdString(out.text));
  });
}

void Bridge::startDrag() {
  if (startDrag_) startDrag_();
}

void Bridge::caughtUp(const QString& token) {
  // Any answer sets listening; only a non-empty token reaches the callback.
  listening_ = true;
  if (caughtUp_ && !token.isEmpty()) caughtUp_(token);
}

}  // namespace tesk::app
