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

struct Replies {
  std::map<QString, std::pair<bool, QString>> byId;
  std::vector<QString> order;
  void connect(Bridge& b) {
    QObject::connect(&b, &Bridge::result, [this](const QString& id, bool ok, const QString& text) {
      byId[id] = {ok, text};
      order.push_back(id);
    });
  }
};

}  // namespace

TEST(Bridge, RunsMethodsOnItsOwnPoolAndAnswersById) {
  qtApp();
  BoundMethods methods;
  std::atomic<QThread*> ranOn{nullptr};
  std::atomic<bool> onGlobalPool{true};
  methods.bind("main.TeskService.Where", [&](const Json&) -> Result<Json> {
    ranOn = QThread::currentThread();
    onGlobalPool = QThreadPool::globalInstance()->activeThreadCount() > 0;
    return Json("here");
  });
  methods.bind("main.TeskService.Fails", [](const Json&) -> Result<Json> { return tesk::fail("destino inválido"); });
  QThreadPool pool;
  CallRunner runner(methods, pool);
  Bridge bridge(runner, {});
  Replies replies;
  replies.connect(bridge);

  bridge.call("main.TeskService.Where", "[]", "1");
  bridge.call("main.TeskService.Fails", "[]", "2");
  ASSERT_TRUE(pumpUntil([&] { return replies.byId.size() == 2; }));
  EXPECT_EQ(replies.byId["1"], std::make_pair(true, QString("\"here\"")));
  EXPECT_EQ(replies.byId["2"], std::make_pair(false, QString("destino inválido")));
  EXPECT_NE(ranOn.load(), nullptr);
  EXPECT_NE(ranOn.load(), qtApp().thread());
  EXPECT_FALSE(onGlobalPool);
}

TEST(Bridge, ASlowCallDoesNotHoldBackOthers) {
  qtApp();
  BoundMethods methods;
  std::atomic<bool> release{false};
  methods.bind("main.TeskService.Slow", [&](const Json&) -> Result<Json> {
    release.wait(false);
    return Json("slow");
  });
  methods.bind("main.TeskService.Fast", [](const Json&) -> Result<Json> { return Json("fast"); });
  QThreadPool pool;
  pool.setMaxThreadCount(4);
  CallRunner runner(methods, pool);
  Bridge bridge(runner, {});
  Replies replies;
  replies.connect(bridge);

  bridge.call("main.TeskService.Slow", "[]", "a");
  bridge.call("main.TeskService.Fast", "[]", "b");
  ASSERT_TRUE(pumpUntil([&] { return replies.byId.contains("b"); }));
  EXPECT_FALSE(replies.byId.contains("a"));
  release = true;
  release.notify_all();
  ASSERT_TRUE(pumpUntil([&] { return replies.byId.contains("a"); }));
  EXPECT_EQ(replies.order, (std::vector<QString>{"b", "a"}));
}

TEST(Bridge, AnswerForAPageThatIsGoneIsDropped) {
  qtApp();
  BoundMethods methods;
  std::atomic<bool> release{false}, finished{false};
  methods.bind("main.TeskService.Slow", [&](const Json&) -> Result<Json> {
    release.wait(false);
    finished = true;
    return Json(1);
  });
  QThreadPool pool;
  CallRunner runner(methods, pool);
  int answers = 0;
  {
    Bridge bridge(runner, {});
    QObject::connect(&bridge, &Bridge::result, [&] { ++answers; });
    bridge.call("main.TeskService.Slow", "[]", "1");
  }
  release = true;
  release.notify_all();
  pool.waitForDone();
  ASSERT_TRUE(finished);
  pumpUntil([] { return false; }, 50);
  EXPECT_EQ(answers, 0);
}

TEST(Bridge, StartDragReachesTheWindow) {
  BoundMethods methods;
  QThreadPool pool;
  CallRunner runner(methods, pool);
  int drags = 0;
  Bridge bridge(runner, [&] { ++drags; });
  bridge.startDrag();
  EXPECT_EQ(drags, 1);
}
