#include "app/platform/qt_log.hpp"

#include <gtest/gtest.h>

#include <QtGlobal>
#include <chrono>
#include <future>
#include <thread>

#include "qt_app.hpp"
#include "stuck_stderr.hpp"

using namespace std::chrono_literals;

// Qt's and the web engine's messages ("js: Uncaught ..." from a page) are written on the GUI thread: with a
// standard error that nobody reads, a direct write would block that thread for good.
TEST(QtMessages, GoThroughTheLogQueueSoAStuckStandardErrorBlocksNobody) {
  qtApp();
  tesk::app::routeQtMessagesToLog();
  std::string written;
  {
    tesk::sip::testing::StuckStandardError stuck;
    ASSERT_TRUE(stuck.stuck());
    std::promise<void> done;
    std::thread writer([&] {
      for (int i = 0; i < 200; ++i) qWarning("js: Uncaught ReferenceError: x%d is not defined", i);
      done.set_value();
    });
    const bool finished = done.get_future().wait_for(20s) == std::future_status::ready;
    written = stuck.release();  // unblocks a writer stuck in write(2)
    writer.join();
    ASSERT_TRUE(finished) << "a Qt message blocked on the stuck output";
  }
  // What the queue could keep went out as log records once the output moved again.
  EXPECT_NE(written.find("WARN js: Uncaught ReferenceError"), std::string::npos) << written.substr(0, 300);
}
