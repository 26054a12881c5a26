/*
 * Sends one blocking MakeThreadRealtime call to RealtimeKit on the system bus and turns an error
 * reply into a failure.
 */
#include "app/platform/realtime_kit.hpp"

#include <QDBusConnection>
#include <QDBusMessage>

namespace tesk::app {

namespace {
// Caps how long the calling thread blocks waiting for the service.
constexpr int kCallTimeoutMs = 2000;
}  // namespace

Error makeRealtimeByKit(pid_t tid, int priority) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return fail("no system bus");
  QDBusMessage msg = QDBusMessage::createMethodCall("org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                                                    "org.freedesktop.RealtimeKit1", "MakeThreadRealtime");
  // The service takes a 64-bit unsigned thread id and a 32-bit unsigned priority, so the arguments
  // are cast to those types.
  msg << static_cast<qulonglong>(tid) << static_cast<uint>(priority);
  QDBusMessage reply = bus.call(msg, QDBus::Block, kCallTimeoutMs);
  if (reply.type() == QDBusMessage::ErrorMessage) return fail("RealtimeKit: " + reply.errorMessage().toStdString());
  return {};
}

}  // namespace tesk::app
