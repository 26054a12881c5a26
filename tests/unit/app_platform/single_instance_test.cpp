#include "app/platform/single_instance.hpp"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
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
    tesk::Result<SingleInstance::Role> handed = tesk::fail("not run");
    runWhilePumping([&] { handed = later.handOver({args, "/home/ana"}, 5s); });
    ASSERT_TRUE(handed.ok()) << handed.error().text();
    EXPECT_EQ(*handed, SingleInstance::Role::Secondary);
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
  auto handed = later.handOver({{"tel:1"}, "/"}, 300ms);
  ASSERT_FALSE(handed.ok());
  EXPECT_TRUE(handed.error().contains("did not take the hand-over")) << handed.error().text();
}

// A start while the running instance quits must not hand its arguments to a process that is about to end
// (nothing would be left running): it becomes the running instance once the old one has gone, whether the
// old one still answers "ending" or has already stopped listening.
TEST(SingleInstance, AStartWhileTheRunningInstanceQuitsTakesItsPlace) {
  qtApp();
  for (bool stopsListening : {false, true}) {
    SCOPED_TRACE(stopsListening ? "listener gone before the lock" : "answers ending");
    QTemporaryDir dir;
    // The quitting instance, with an event loop of its own, as in its own process.
    std::atomic<int> received = 0;
    std::promise<void> listening;
    QEventLoop* oldLoop = nullptr;
    std::unique_ptr<QThread> old(QThread::create([&] {
      SingleInstance first("io.morlind.tesk", dir.path());
      if (*first.acquire() != SingleInstance::Role::Primary) return listening.set_value();
      QObject::connect(&first, &SingleInstance::received, [&] { ++received; });
      first.refuseHandOvers();
      QEventLoop loop;
      oldLoop = &loop;
      listening.set_value();
      loop.exec();
    }));
    old->start();
    listening.get_future().wait();
    ASSERT_NE(oldLoop, nullptr);
    // Its lock outlives its listener by as long as its last clean-up takes.
    QLockFile stillEnding(dir.path() + "/io.morlind.tesk.lock");
    stillEnding.setStaleLockTime(0);
    auto end = [&] {
      QMetaObject::invokeMethod(oldLoop, &QEventLoop::quit);
      old->wait();
    };
    if (stopsListening) {
      end();
      ASSERT_TRUE(stillEnding.tryLock(0));
    }

    SingleInstance next("io.morlind.tesk", dir.path());
    ASSERT_EQ(*next.acquire(), SingleInstance::Role::Secondary);
    // The later start asks while the old instance is still there (for a while, not a moment it depends on),
    // then the old one ends.
    std::thread ending([&] {
      std::this_thread::sleep_for(300ms);
      if (stopsListening) {
        stillEnding.unlock();
      } else {
        end();
      }
    });
    // A limit far past the old instance's end: a busy machine may take its time over the 300 ms.
    auto handed = next.handOver({{"tel:1"}, "/"}, 20s, 20s);
    ending.join();
    ASSERT_TRUE(handed.ok()) << handed.error().text();
    EXPECT_EQ(*handed, SingleInstance::Role::Primary);
    EXPECT_EQ(received.load(), 0);
    QLocalSocket probe;
    probe.connectToServer(next.socketPath());
    EXPECT_TRUE(probe.waitForConnected(2000)) << "the new instance listens for later starts";
  }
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
