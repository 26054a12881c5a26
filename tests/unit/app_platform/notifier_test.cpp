// Notifications against a private session bus with a stand-in notification service.
#include "app/platform/notifier.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <gtest/gtest.h>

#include "qt_app.hpp"

using namespace tesk::app;

namespace {

// Records each Notify call made over the private bus. For a new notification it returns an id
// counting up from next_, and for a replacement it returns the id it was given.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct Shown {
    QString app;
    uint replaces;
    QString summary, body;
  };
  std::vector<Shown> shown;

 public slots:
  uint Notify(const QString& app, uint replaces, const QString&, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap&, int) {
    shown.push_back({app, replaces, summary, body});
    // With next_ starting at 40, the first new notification gets 41 and the second 42. A call that
    // passes 41 as replaces gets 41 back.
    return replaces ? replaces : ++next_;
  }

 private:
  uint next_ = 40;
};

// The bus address is the first line the daemon prints. It stays empty if the daemon fails to start
// or print within 5 s, and the test then skips.
class PrivateBus {
 public:
  PrivateBus() {
    daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (daemon_.waitForStarted(5000) && daemon_.waitForReadyRead(5000)) address_ = daemon_.readLine().trimmed();
  }
  ~PrivateBus() {
    daemon_.kill();
    daemon_.waitForFinished();
  }
  QString address() const { return address_; }

 private:
  QProcess daemon_;
  QString address_;
};

}  // namespace

TEST(Notifier, SendsTitleAndBodyAndReplacesBySameIdentifier) {
  qtApp();
  PrivateBus bus;
  if (bus.address().isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
  QDBusConnection server = QDBusConnection::connectToBus(bus.address(), "notifications-server");
  FakeNotifications service;
  // ExportAllSlots makes Notify callable over the bus. The object is registered before the
  // well-known name is claimed.
  ASSERT_TRUE(server.registerObject("/org/freedesktop/Notifications", &service, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(server.registerService("org.freedesktop.Notifications"));

  Notifier notifier("Morlind Tesk", QDBusConnection::connectToBus(bus.address(), "notifications-client"));
  // The stand-in service answers on this thread, so each send runs on a thread of its own.
  auto send = [&](const QString& id, const QString& title, const QString& body) {
    tesk::Error err;
    runWhilePumping([&] { err = notifier.send(id, title, body); });
    return err;
  };
  ASSERT_FALSE(send("mrd-1", "Chamada recebida", "Ana (100)"));
  ASSERT_FALSE(send("mrd-2", "Chamada perdida", "100"));
  ASSERT_FALSE(send("mrd-1", "Chamada perdida", "Ana (100)"));
  ASSERT_EQ(service.shown.size(), 3u);
  EXPECT_EQ(service.shown[0].app, "Morlind Tesk");
  EXPECT_EQ(service.shown[0].summary, "Chamada recebida");
  EXPECT_EQ(service.shown[0].body, "Ana (100)");
  EXPECT_EQ(service.shown[0].replaces, 0u);
  EXPECT_EQ(service.shown[1].replaces, 0u);
  // Sending "mrd-1" again passes back 41, the id the service returned for the first "mrd-1".
  // "mrd-2" was a new notification and got 42.
  EXPECT_EQ(service.shown[2].replaces, 41u);

  // Notification servers read the body as markup: a caller's text shows as typed, never as tags.
  ASSERT_FALSE(send("mrd-4", "Chamada perdida", R"(<b>Tom & "Jerry"</b> 'x' (1<2>0))"));
  // &, <, >, double and single quotes each become entities, so the service receives the text with
  // no tags left in it.
  EXPECT_EQ(service.shown[3].body, "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; &#39;x&#39; (1&lt;2&gt;0)");
  EXPECT_EQ(service.shown[3].summary, "Chamada perdida");

  server.unregisterService("org.freedesktop.Notifications");
  tesk::Error err = send("mrd-3", "Chamada perdida", "100");
  // With the name unregistered nobody owns org.freedesktop.Notifications, so the send must return
  // an error mentioning "notification".
  EXPECT_TRUE(err.contains("notification")) << err.text();
}

#include "notifier_test.moc"
