/*
 * Tests Bridge, which receives a method name, a JSON argument text and a call id from a page, runs
 * the method through a CallRunner on a dedicated QThreadPool, and reports it back through its
 * result signal with the same id. The fixture records every signal by id in answers and by arrival
 * in order, and pumpUntil runs the Qt event loop until a condition holds. The tests cover answers
 * by id off the main thread and off the global pool, out-of-order completion, dropped answers for
 * a destroyed Bridge, and startDrag reaching the window callback.
 */
#include "app/platform/bridge.hpp"

#include <atomic>
#include <map>

#include <QApplication>
#include <QThread>
#include <gtest/gtest.h>

#include "qt_app.hpp"

using namespace tesk::app;
using tesk::Result;

namespace {

// A page's bridge with its own pool, recording every answer it emits.
class BridgeTest : public ::testing::Test {
 protected:
  // The initializers follow the member order below, so methods and pool exist before runner is
  // built on them, and runner exists before bridge. The pool's four threads let a blocked call
  // leave others room to run.
  BridgeTest() : runner(methods, pool), bridge(runner, {}) {
    qtApp();
    pool.setMaxThreadCount(4);
    QObject::connect(&bridge, &Bridge::result, [this](const QString& id, bool ok, const QString& text) {
      answers[id] = {ok, text};
      order.push_back(id);
    });
  }

  BoundMethods methods;
  QThreadPool pool;
  CallRunner runner;
  Bridge bridge;
  std::map<QString, std::pair<bool, QString>> answers;
  std::vector<QString> order;
};

}  // namespace

TEST_F(BridgeTest, RunsMethodsOnItsOwnPoolAndAnswersById) {
  std::atomic<QThread*> ranOn{nullptr};
  std::atomic<bool> onGlobalPool{true};
  methods.bind("main.TeskService.Where", [&](const Json&) -> Result<Json> {
    ranOn = QThread::currentThread();
    // Work sent to the global pool instead of the own pool would show up as a busy global pool
    // during the call.
    onGlobalPool = QThreadPool::globalInstance()->activeThreadCount() > 0;
    return Json("here");
  });
  methods.bind("main.TeskService.Fails", [](const Json&) -> Result<Json> { return tesk::fail("destino inválido"); });

  bridge.call("main.TeskService.Where", "[]", "1");
  bridge.call("main.TeskService.Fails", "[]", "2");
  ASSERT_TRUE(pumpUntil([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers["1"], std::make_pair(true, QString("\"here\"")));
  EXPECT_EQ(answers["2"], std::make_pair(false, QString("destino inválido")));
  EXPECT_NE(ranOn.load(), nullptr);
  EXPECT_NE(ranOn.load(), qtApp().thread());
  EXPECT_FALSE(onGlobalPool);
}

TEST_F(BridgeTest, ASlowCallDoesNotHoldBackOthers) {
  std::atomic<bool> release{false};
  methods.bind("main.TeskService.Slow", [&](const Json&) -> Result<Json> {
    // release.wait blocks the Slow call on its pool thread until release is set and notified, so
    // Fast has to answer first and order must read b, then a.
    release.wait(false);
    return Json("slow");
  });
  methods.bind("main.TeskService.Fast", [](const Json&) -> Result<Json> { return Json("fast"); });

  bridge.call("main.TeskService.Slow", "[]", "a");
  bridge.call("main.TeskService.Fast", "[]", "b");
  ASSERT_TRUE(pumpUntil([&] { return answers.contains("b"); }));
  EXPECT_FALSE(answers.contains("a"));
  release = true;
  release.notify_all();
  ASSERT_TRUE(pumpUntil([&] { return answers.contains("a"); }));
  EXPECT_EQ(order, (std::vector<QString>{"b", "a"}));
}

TEST_F(BridgeTest, AnswerForAPageThatIsGoneIsDropped) {
  std::atomic<bool> release{false}, finished{false};
  methods.bind("main.TeskService.Slow", [&](const Json&) -> Result<Json> {
    release.wait(false);
    finished = true;
    return Json(1);
  });
  int late = 0;
  {
    // closing is destroyed at the end of this block while its call is still blocked, so the result
    // produced afterwards must not reach the connected lambda.
    Bridge closing(runner, {});
    QObject::connect(&closing, &Bridge::result, [&] { ++late; });
    closing.call("main.TeskService.Slow", "[]", "1");
  }
  release = true;
  release.notify_all();
  pool.waitForDone();
  ASSERT_TRUE(finished);
  // The condition never holds, so the event loop is pumped until the limit of 50 runs out, giving
  // any queued late signal its chance to arrive.
  pumpUntil([] { return false; }, 50);
  EXPECT_EQ(late, 0);
}

TEST_F(BridgeTest, StartDragReachesTheWindow) {
  int drags = 0;
  Bridge withWindow(runner, [&] { ++drags; });
  withWindow.startDrag();
  EXPECT_EQ(drags, 1);
}
