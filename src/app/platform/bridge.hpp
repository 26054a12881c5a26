#pragma once
// The object each page reaches over QWebChannel: calls of bound methods by full name, results and
// events as JSON text, and the start of a window drag.
#include <functional>

#include <QObject>
#include <QString>
#include <QThreadPool>

#include "app/platform/bound_methods.hpp"

namespace tesk::app {

// Runs bound methods on a pool of its own (never on the GUI thread) and hands each outcome back to
// the GUI thread.
class CallRunner {
 public:
  CallRunner(const BoundMethods& methods, QThreadPool& pool) : methods_(methods), pool_(pool) {}

  // done runs on the GUI thread, and only while guard still exists.
  void submit(QString fullName, QString argsJson, QObject* guard, std::function<void(const CallOutcome&)> done);

 private:
  const BoundMethods& methods_;
  QThreadPool& pool_;
};

class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(CallRunner& runner, std::function<void()> startDrag, QObject* parent = nullptr);

  // Answers later with result(id, ...): ok with the result's JSON text, or not ok with the error text.
  Q_INVOKABLE void call(const QString& fullName, const QString& argsJson, const QString& id);
  // Called on a mouse press inside the page's drag region: the window follows the pointer.
  Q_INVOKABLE void startDrag();
  // The page's answer to the event kCatchUpEvent, with that event's payload: it has handled every event
  // delivered before. The empty token comes once, when the page's side of the channel is in place.
  Q_INVOKABLE void caughtUp(const QString& token);
  // GUI thread: whether the page hears events (events before that are not delivered to it).
  bool listening() const { return listening_; }
  static constexpr const char* kCatchUpEvent = "host:caught-up?";
  // GUI thread; fn gets the token of each answer.
  void onCaughtUp(std::function<void(const QString& token)> fn) { caughtUp_ = std::move(fn); }

 signals:
  void result(const QString& id, bool ok, const QString& text);
  void event(const QString& name, const QString& payloadJson);

 private:
  CallRunner& runner_;
  std::function<void()> startDrag_;
  std::function<void(const QString&)> caughtUp_;
  bool listening_ = false;
};

}  // namespace tesk::app
