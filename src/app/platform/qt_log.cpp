/*
 * Installs a handler that sends each Qt message to the log level of the same severity, tagged
 * under "origem" with its category, or "qt" when the category is missing or empty.
 */
#include "app/platform/qt_log.hpp"

#include <chrono>

#include <QString>
#include <QtGlobal>

#include "base/log.hpp"
#include "base/stderr_queue.hpp"

namespace tesk::app {

namespace {

void toLog(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const std::string text = message.toStdString();
  const char* category = context.category && *context.category ? context.category : "qt";
  switch (type) {
    case QtDebugMsg: log::debug(text, "origem", category); return;
    case QtInfoMsg: log::info(text, "origem", category); return;
    case QtWarningMsg: log::warn(text, "origem", category); return;
    case QtCriticalMsg: log::error(text, "origem", category); return;
    case QtFatalMsg:
      // Qt ends the process right after this: the record must be out before.
      log::error(text, "origem", category);
      // The wait is capped at two seconds, so a stalled standard error cannot hold back the exit
      // indefinitely.
      flushStderr(std::chrono::seconds(2));
      return;
  }
}

}  // namespace

void routeQtMessagesToLog() { qInstallMessageHandler(toLog); }

}  // namespace tesk::app
