#include "app/platform/single_instance.hpp"

#include <QApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <thread>

#include "qt_app.hpp"

using namespace tesk::app;
using namespace std::chrono_literals;

TEST(SingleInstance, LaterInstanceHandsItsArgumentsToTheRunningOne) {
  qtApp();
  QTemporaryDir dir;
  SingleInstance first("io.morlind.tesk", dir.path());
  ASSERT_EQ(*first.acquire(), SingleInstance::Role::Primary);
  std::vector<Handover> got;
  QObject::connect(&first, &SingleInstance::received, [&](const Handover& h) { got.push_back(h); });

  SingleInstance later("io.morlind.tesk", dir.path());
  ASSERT_EQ(*later.acquire(), SingleInstance::Role::Secondary);
  for (const QStringList& args : {QStringList{"--hidden", "tel:4321"}, QStringList{}, QStringList{"sip:ação;x=\"1\""}}) {
    tesk::Error err;
    runWhilePumping([&] { err = later.handOver({args, "/home/ana"}, 5s); });
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(pumpUntil([&] { return !got.empty(); }));
    EXPECT_EQ(got.back().args, args);
    EXPECT_EQ(got.back().workingDir, "/home/ana");
    got.clear();
  }
}

TEST(SingleInstance, LockIsFreedWhenTheRunningInstanceEnds) {
  qtApp();
  QTemporaryDir dir;
  {
    SingleInstance first("io.morlind.tesk", dir.path());
    ASSERT_EQ(*first.acquire(), SingleInstance::Role::Primary);
  }
  // A socket left behind by a process that died is taken over.
  QFile stale(dir.path() + "/io.morlind.tesk.sock");
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.close();
  SingleInstance next("io.morlind.tesk", dir.path());
  EXPECT_EQ(*next.acquire(), SingleInstance::Role::Primary);
  QLocalSocket probe;
  probe.connectToServer(next.socketPath());
  EXPECT_TRUE(probe.waitForConnected(2000));
}

TEST(SingleInstance, AProgramTakingOverWaitsForTheEndingInstanceToReleaseTheLock) {
  qtApp();
  QTemporaryDir dir;
  // The instance that started an update still holds the lock while it ends.
  QLockFile ending(dir.path() + "/io.morlind.tesk.lock");
  ending.setStaleLockTime(0);
  ASSERT_TRUE(ending.tryLock(0));
  SingleInstance impatient("io.morlind.tesk", dir.path());
  EXPECT_EQ(*impatient.acquire(), SingleInstance::Role::Secondary);

  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    ending.unlock();
  });
  SingleInstance next("io.morlind.tesk", dir.path());
  auto role = next.acquire(20s);
  release.join();
  ASSERT_TRUE(role.ok()) << role.error().text();
  EXPECT_EQ(*role, SingleInstance::Role::Primary);
}

TEST(SingleInstance, HandOverFailsWhenNobodyAnswers) {
  qtApp();
  QTemporaryDir dir;
  SingleInstance first("io.morlind.tesk", dir.path());
  ASSERT_EQ(*first.acquire(), SingleInstance::Role::Primary);
  SingleInstance later("io.morlind.tesk", dir.path());
  ASSERT_EQ(*later.acquire(), SingleInstance::Role::Secondary);
  // The running instance's loop never runs here, so nothing reads the message or acknowledges it.
  tesk::Error err = later.handOver({{"tel:1"}, "/"}, 300ms);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.contains("did not take the hand-over")) << err.text();
}

TEST(SingleInstance, MalformedMessagesAreRefusedWithoutAnAcknowledgement) {
  qtApp();
  QTemporaryDir dir;
  SingleInstance first("io.morlind.tesk", dir.path());
  ASSERT_EQ(*first.acquire(), SingleInstance::Role::Primary);
  int received = 0;
  QObject::connect(&first, &SingleInstance::received, [&] { ++received; });
  for (QByteArray msg : {QByteArray("not json\n"), QByteArray("{\"args\":[1]}\n"), QByteArray("{\"cwd\":\"/\"}\n")}) {
    QLocalSocket sock;
    sock.connectToServer(first.socketPath());
    ASSERT_TRUE(pumpUntil([&] { return sock.state() == QLocalSocket::ConnectedState; }));
    sock.write(msg);
    ASSERT_TRUE(pumpUntil([&] { return sock.state() == QLocalSocket::UnconnectedState; })) << msg.constData();
    EXPECT_EQ(sock.readAll(), QByteArray()) << msg.constData();
  }
  EXPECT_EQ(received, 0);
}
