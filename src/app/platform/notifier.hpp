#pragma once
// Desktop notifications through the freedesktop notification service on the session bus.
#include <map>
#include <mutex>

#include <QDBusConnection>
#include <QString>

#include "base/error.hpp"

namespace tesk::app {

class Notifier {
 public:
  explicit Notifier(QString appName, QDBusConnection bus = QDBusConnection::sessionBus());

  // Shows one notification and waits for the service's answer; callable from any thread. A second
  // notification with the same identifier replaces the first one on the screen.
  Error send(const QString& id, const QString& title, const QString& body);

 private:
  QString appName_;
  QDBusConnection bus_;
  std::mutex mu_;
  std::map<QString, uint> shown_;  // our identifier -> the service's
};

}  // namespace tesk::app
