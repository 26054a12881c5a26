#pragma once
// Qt's own messages, the web engine's among them ("js: Uncaught ..."), as records of our log: through its
// bounded queue, so a standard error that nobody reads never blocks the GUI thread.
namespace tesk::app {

void routeQtMessagesToLog();

}  // namespace tesk::app
