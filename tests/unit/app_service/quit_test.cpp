// The program's quit with the real application object: with a real phone core whose network watcher is in the
// middle of a tick (a slow route look-up) when SIGTERM arrives, while the phone's event sink waits for the GUI
// thread as the tray refresh does; and with a GUI thread stuck in a call that never returns. One application
// per process: the second runs in a child process of its own.
#include <gtest/gtest.h>

#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Before Qt: the phone core has a member named like Qt's "emit" keyword macro.
#include "phone/phone.hpp"
#include "registration_rig.hpp"
#include "scripted_registrar.hpp"

#include "app/platform/application.hpp"
#include "app/platform/gui_thread.hpp"
#include "app/service/live_core.hpp"

#include <QCoreApplication>
#include <QMetaObject>

using namespace std::chrono_literals;
using namespace tesk;
using tesk::phone::testing::ScriptedRegistrar;

namespace {

// Ends the process with a message when the test has not finished in time: a hung shutdown must fail the test,
// not stall the whole run until its time-out.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, limit, [&] { return done_; })) {
            std::fprintf(stderr, "the shutdown did not end within %lld s: deadlock\n",
                         static_cast<long long>(limit.count()));
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// A flag that one thread raises and others wait for.
class Latch {
 public:
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool isOpen() {
    std::lock_guard lk(mu_);
    return open_;
  }
  // Waits until opened or ctx ends; true when opened.
  bool wait(const Context& ctx) {
    auto sub = ctx.onDone([this] { cv_.notify_all(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_ || ctx.done(); });
    return open_;
  }
  bool waitFor(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace

TEST(Quit, AWatcherTickHeldAcrossTheStartOfTheShutdownEndsWhileTheGuiStillServesIt) {
  Watchdog watchdog(120s);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "app_quit_test";
  static char* argv[] = {name, nullptr};

  ScriptedRegistrar registrar([](const sip::Message&, int) { return ScriptedRegistrar::Answer{}; });
  ManualClock clock;
  Latch tickHeld, lookupAnswers, runReturned;
  std::atomic<int> routeLookups = 0;
  std::atomic<bool> tickEndedBeforeRunReturned = false;
  std::mutex orderMu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lk(orderMu);
    order.push_back(std::move(what));
  };

  phone::PhoneOptions o;
  o.clock = &clock;
  o.routeFor = [&](const Context& ctx, const std::string&, int64_t) -> Result<std::string> {
    if (++routeLookups == 1) return std::string("127.0.0.1");  // the registration's own look-up
    // The watcher's: a look-up that takes long, and then finds no network.
    tickHeld.open();
    lookupAnswers.wait(ctx);
    if (!runReturned.isOpen()) tickEndedBeforeRunReturned = true;
    return tesk::fail("no route");
  };
  std::atomic<int> guiJobs = 0;
  std::unique_ptr<phone::Phone> phone = phone::Phone::New(
      nullptr,
      [&](const std::string&, const nlohmann::json&) {
        // What the service does with every phone event: the tray waits for the GUI thread.
        app::runOnGui([&] { ++guiJobs; });
      },
      o);
  app::LiveCore core(phone.get(), nullptr);

  app::AppOptions opts;
  opts.hungQuitLimit = std::chrono::hours(1);  // the test's own watchdog judges a hang
  opts.onQuitting = [&] { note("quitting"); };
  opts.onShutdown = [&] {
    note("shutdown");
    core.shutdown();
  };
  opts.onStarted = [&] {
    phone->Configure(tesk::phone::testing::account(registrar.domain()));
    ASSERT_TRUE(registrar.awaitRequests(1));
    clock.awaitWaiters(2);  // the watcher and the registration's refresh
    clock.advance(5s);      // the watcher's next tick
    ASSERT_TRUE(tickHeld.waitFor(30s));
    std::raise(SIGTERM);
  };
  int status = -1;
  {
    app::Application application(argc, argv, opts);
    status = application.run();
    runReturned.open();
    lookupAnswers.open();
    // Nothing of the phone is left to wait on: this returns at once (a thread still running could emit and
    // wait for this thread forever).
    phone.reset();
    // Past the shutdown, waiting for the GUI thread is never granted and never hangs.
    bool ran = false;
    std::thread late([&] { app::runOnGui([&] { ran = true; }); });
    late.join();
    EXPECT_FALSE(ran);
  }
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(tickEndedBeforeRunReturned) << "the watcher's tick outlived the shutdown";
  EXPECT_EQ(order, (std::vector<std::string>{"quitting", "shutdown"}));
  EXPECT_GE(guiJobs.load(), 1) << "the phone's events reached the GUI thread";
}

// A GUI thread that never comes back (seen inside the web engine, in a read) cannot serve a quit signal; the
// phone is still shut down, off that thread, and the process ends with status 0.
[[noreturn]] void quitWithTheGuiThreadStuck() {
  Watchdog watchdog(60s);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "app_quit_test";
  static char* argv[] = {name, nullptr};
  Latch guiStuck;
  app::AppOptions opts;
  opts.unansweredQuitLimit = 300ms;
  opts.onShutdown = [] { std::fprintf(stderr, "the phone shut down\n"); };
  opts.onStarted = [&] {
    auto stuck = [&] {
      guiStuck.open();
      for (;;) std::this_thread::sleep_for(1h);
    };
    QMetaObject::invokeMethod(QCoreApplication::instance(), stuck, Qt::QueuedConnection);
    guiStuck.waitFor(30s);
    std::raise(SIGTERM);
  };
  app::Application application(argc, argv, opts);
  application.run();
  std::_Exit(3);  // the stuck thread never gets here
}

TEST(QuitDeathTest, ASignalTheStuckGuiThreadCannotServeStillShutsThePhoneDownAndEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(quitWithTheGuiThreadStuck(), ::testing::ExitedWithCode(0), "the phone shut down");
}

namespace {

// A quit signal with the shutdown handler never returning: the GUI thread serves the signal, or is stuck and
// the watchdog serves it in its place. Optionally a second quit signal comes from inside the shutdown.
[[noreturn]] void quitWithAShutdownThatNeverEnds(bool guiStuck, bool signalAgain, std::chrono::milliseconds limit) {
  Watchdog watchdog(30s);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "app_quit_test";
  static char* argv[] = {name, nullptr};
  Latch stuck;
  app::AppOptions opts;
  opts.unansweredQuitLimit = 300ms;
  opts.hungQuitLimit = limit;
  opts.onShutdown = [signalAgain] {
    std::fprintf(stderr, "the shutdown began\n");
    if (signalAgain) std::raise(SIGTERM);
    for (;;) std::this_thread::sleep_for(1h);
  };
  opts.onStarted = [&, guiStuck] {
    if (guiStuck) {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [&] {
            stuck.open();
            for (;;) std::this_thread::sleep_for(1h);
          },
          Qt::QueuedConnection);
      stuck.waitFor(30s);
    }
    std::raise(SIGTERM);
  };
  app::Application application(argc, argv, opts);
  application.run();
  std::fprintf(stderr, "run() returned during the shutdown\n");
  std::_Exit(3);
}

}  // namespace

// Every quit path ends by the same hard limit, and a second quit signal during the shutdown ends it at once.
TEST(QuitDeathTest, AShutdownThatNeverEndsEndsByTheLimitOrASecondSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool guiStuck, signalAgain;
    std::chrono::milliseconds limit;
    const char* told;
  } cases[] = {
      {"the watchdog's shutdown, by the limit", true, false, 1s, "encerramento travado"},
      {"the watchdog's shutdown, by a second signal", true, true, 1h, "novo sinal"},
      {"the GUI thread's shutdown, by the limit", false, false, 1s, "encerramento travado"},
      {"the GUI thread's shutdown, by a second signal", false, true, 1h, "novo sinal"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EXIT(quitWithAShutdownThatNeverEnds(k.guiStuck, k.signalAgain, k.limit), ::testing::ExitedWithCode(1),
                k.told);
  }
}

namespace {

// The GUI thread is stuck as a quit signal comes, so the watchdog runs the shutdown; as it begins, the GUI
// thread comes back, serves the signal and ends its loop. run() must not return while the shutdown still uses
// what the caller of run() destroys next.
[[noreturn]] void guiBackDuringTheWatchdogsShutdown() {
  Watchdog watchdog(30s);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "app_quit_test";
  static char* argv[] = {name, nullptr};
  Latch stuck, shutdownBegan, quitOnGui;
  std::atomic<bool> inShutdown = false;
  app::AppOptions opts;
  opts.unansweredQuitLimit = 300ms;
  opts.onQuitting = [&] { quitOnGui.open(); };
  opts.onShutdown = [&] {
    inShutdown = true;
    shutdownBegan.open();
    // The GUI thread's quit has begun: a run() that does not wait returns now, with this still running.
    quitOnGui.waitFor(10s);
    std::this_thread::sleep_for(1s);
    std::fprintf(stderr, "the phone shut down\n");
    inShutdown = false;
  };
  opts.onStarted = [&] {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [&] {
          stuck.open();
          shutdownBegan.waitFor(30s);
        },
        Qt::QueuedConnection);
    stuck.waitFor(30s);
    std::raise(SIGTERM);
  };
  app::Application application(argc, argv, opts);
  application.run();
  if (inShutdown) {
    std::fprintf(stderr, "run() returned during the shutdown\n");
    std::_Exit(2);
  }
  std::_Exit(0);
}

}  // namespace

TEST(QuitDeathTest, RunReturnsOnlyAfterTheWatchdogsShutdownHasEnded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(guiBackDuringTheWatchdogsShutdown(), ::testing::ExitedWithCode(0), "the phone shut down");
}
