#pragma once
// One running instance per user: the first process holds a lock file and listens on a local socket;
// a later process sends it its arguments and working folder, waits for the acknowledgement and ends.
#include <chrono>
#include <functional>
#include <memory>

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

#include "base/error.hpp"

namespace tesk::app {

struct Handover {
  QStringList args;  // the later instance's arguments after the program path
  QString workingDir;
};

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Role { Primary, Secondary };

  // id: the program's fixed reverse-domain identifier; dir: where the lock and the socket live.
  SingleInstance(QString id, QString dir, QObject* parent = nullptr);
  ~SingleInstance() override;

  // $XDG_RUNTIME_DIR, else a per-user folder under the temporary folder.
  static QString defaultDir();

  // Takes the lock. The primary starts listening at once; a secondary must call handOver. While the
  // lock is held elsewhere it is tried again until waitForRelease has passed (for a program that takes
  // over from an instance that is ending).
  Result<Role> acquire(std::chrono::milliseconds waitForRelease = {});

  // Secondary only: sends the data and blocks until the primary acknowledges it (Secondary: this process
  // has nothing more to do) or the time runs out (the primary may still be starting its listener). An
  // instance that is ending answers that it takes nothing: then, for up to endingWait, this one waits for
  // the lock and becomes the primary (Primary). Needs no event loop.
  Result<Role> handOver(const Handover& data, std::chrono::milliseconds timeout,
                        std::chrono::milliseconds endingWait = {});

  // Primary: from now on every hand-over is answered "ending" (the instance is quitting).
  void refuseHandOvers();

  QString socketPath() const;

 signals:
  // Primary only, on this object's thread, once per acknowledged hand-over.
  void received(const tesk::app::Handover& data);

 private:
  void onConnection();
  Result<Role> tryAcquire();

  QString id_;
  QString dir_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer* server_ = nullptr;
  bool refusing_ = false;  // this object's thread
};

}  // namespace tesk::app

Q_DECLARE_METATYPE(tesk::app::Handover)
