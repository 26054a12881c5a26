#include "app/platform/notifier.hpp"

#include <QDBusMessage>
#include <QDBusReply>
#include <QVariantMap>

namespace tesk::app {

namespace {
constexpr int callTimeoutMs = 5000;
constexpr std::size_t maxRemembered = 256;

// Notification servers read the body as markup (GNOME, KDE, dunst): text from a caller shows as typed.
QString markupEscaped(const QString& text) {
  return text.toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#39;"));
}
}  // namespace

Notifier::Notifier(QString appName, QDBusConnection bus) : appName_(std::move(appName)), bus_(std::move(bus)) {}

Error Notifier::send(const QString& id, const QString& title, const QString& body) {
  if (!bus_.isConnected()) return fail("no session bus");
  uint replaces = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = shown_.find(id); it != shown_.end()) replaces = it->second;
  }
  QDBusMessage msg = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                    "org.freedesktop.Notifications", "Notify");
  msg << appName_ << replaces << QString() << title << markupEscaped(body) << QStringList() << QVariantMap() << -1;
  QDBusReply<uint> reply = bus_.call(msg, QDBus::Block, callTimeoutMs);
  if (!reply.isValid()) return fail("notification: " + reply.error().message().toStdString());
  std::lock_guard lock(mu_);
  // Identifiers are usually unique per notification; keep the memory of them bounded.
  if (shown_.size() >= maxRemembered) shown_.clear();
  shown_[id] = reply.value();
  return {};
}

}  // namespace tesk::app
