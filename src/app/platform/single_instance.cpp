/*
 * Makes this process the primary by taking a lock file in dir_ and then listening on a user-only
 * local socket beside it. A secondary encodes its arguments and working folder as one JSON line,
 * connects, and waits for a one-line reply. "ok" ends its work; "ending" makes it keep trying the
 * lock so that it becomes the primary once the old one exits. The primary decodes each line,
 * replies, and emits received. After refuseHandOvers it replies "ending" and emits nothing.
 * handOver may call tryAcquire again, which replaces lock_ and server_.
 */
#include "app/platform/single_instance.hpp"

#include <thread>

#include <QDir>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace tesk::app {

namespace {

// A hand-over is one JSON line; anything longer than this is not a command line.
constexpr qint64 maxMessage = 1 << 20;
// handOver compares replies with these byte for byte, including the newline.
constexpr char ack[] = "ok\n";
constexpr char ending[] = "ending\n";

std::string encode(const Handover& h) {
  nlohmann::json args = nlohmann::json::array();
  for (const QString& a : h.args) args.push_back(a.toStdString());
  nlohmann::json msg = {{"args", args}, {"cwd", h.workingDir.toStdString()}};
  // Invalid UTF-8 in an argument is replaced instead of making dump throw.
  return msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<Handover> decode(const QByteArray& line) {
  // With exceptions off, bad JSON gives a discarded value, and the is_object check rejects it.
  auto msg = nlohmann::json::parse(line.constData(), line.constData() + line.size(), nullptr, false);
  if (!msg.is_object() || !msg.contains("args") || !msg["args"].is_array()) return fail("malformed hand-over");
  Handover h;
  for (const auto& a : msg["args"]) {
    if (!a.is_string()) return fail("malformed hand-over");
    h.args << QString::fromStdString(a.get<std::string>());
  }
  // A missing or non-string cwd leaves workingDir empty rather than failing the hand-over.
  if (msg.contains("cwd") && msg["cwd"].is_string()) h.workingDir = QString::fromStdString(msg["cwd"].get<std::string>());
  return h;
}

}  // namespace

SingleInstance::SingleInstance(QString id, QString dir, QObject* parent)
    : QObject(parent), id_(std::move(id)), dir_(std::move(dir)) {
  qRegisterMetaType<Handover>();
}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
}

QString SingleInstance::defaultDir() {
  QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime;
  // The fallback folder carries the user id, so different users never share a lock or socket.
  return QDir::tempPath() + "/morlind-tesk-" + QString::number(::getuid());
}

QString SingleInstance::socketPath() const { return dir_ + "/" + id_ + ".sock"; }

// Retries every 50 ms. A zero waitForRelease means one try; 200 ms gives about five.
Result<SingleInstance::Role> SingleInstance::acquire(std::chrono::milliseconds waitForRelease) {
  const auto until = std::chrono::steady_clock::now() + waitForRelease;
  Result<Role> role = tryAcquire();
  while (role && *role == Role::Secondary && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    role = tryAcquire();
  }
  return role;
}

Result<SingleInstance::Role> SingleInstance::tryAcquire() {
  if (!QDir().mkpath(dir_)) return fail("cannot create " + dir_.toStdString());
  QFile::setPermissions(dir_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  // Each try builds a new lock object.
  lock_ = std::make_unique<QLockFile>(dir_ + "/" + id_ + ".lock");
  // A lock is stale only when its process is gone, never because of its age.
  lock_->setStaleLockTime(0);
  // A zero timeout means no wait. LockFailedError means another live process holds the lock; any
  // other error, such as permissions, is a failure.
  if (!lock_->tryLock(0)) {
    if (lock_->error() == QLockFile::LockFailedError) return Role::Secondary;
    return fail("cannot take the instance lock in " + dir_.toStdString());
  }
  // We hold the lock, so any socket left here belongs to a process that is gone.
  QLocalServer::removeServer(socketPath());
  // The server is a child of this object and is deleted with it; the destructor only closes it.
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath())) {
    return fail("cannot listen on " + socketPath().toStdString() + ": " + server_->errorString().toStdString());
  }
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
  return Role::Primary;
}

void SingleInstance::onConnection() {
  // One signal can cover several waiting clients, so every pending connection is taken.
  while (QLocalSocket* sock = server_->nextPendingConnection()) {
    connect(sock, &QLocalSocket::disconnected, sock, &QObject::deleteLater);
    connect(sock, &QLocalSocket::readyRead, this, [this, sock] {
      // A partial line waits for more data. A line that grows past maxMessage without a newline is
      // cut off.
      if (!sock->canReadLine()) {
        if (sock->bytesAvailable() > maxMessage) sock->abort();
        return;
      }
      // trimmed drops the newline before decoding.
      Result<Handover> h = decode(sock->readLine(maxMessage).trimmed());
      if (!h) {
        sock->abort();
        return;
      }
      // Refusal is checked after decoding, so a malformed line is aborted even while refusing.
      if (refusing_) {
        sock->write(ending);
        sock->flush();
        sock->disconnectFromServer();
        return;
      }
      // The acknowledgement goes out before received is emitted, so the secondary may already be
      // ending while the slots run.
      sock->write(ack);
      sock->flush();
      sock->disconnectFromServer();
      emit received(*h);
    });
  }
}

void SingleInstance::refuseHandOvers() { refusing_ = true; }

Result<SingleInstance::Role> SingleInstance::handOver(const Handover& data, std::chrono::milliseconds timeout,
                                                      std::chrono::milliseconds endingWait) {
  using clock = std::chrono::steady_clock;
  // The deadline can be pushed later once, on the first "ending" reply.
  auto deadline = clock::now() + timeout;
  bool endingSeen = false;
  // Clamped at zero because Qt reads a negative wait as no timeout at all.
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return static_cast<int>(std::max<long long>(ms, 0));
  };
  const std::string msg = encode(data);
  QString lastError = "no answer";
  while (true) {
    QLocalSocket sock;
    sock.connectToServer(socketPath());
    if (sock.waitForConnected(left())) {
      sock.write(msg.data(), static_cast<qint64>(msg.size()));
      if (sock.waitForBytesWritten(left())) {
        QByteArray reply;
        while (!reply.contains('\n') && sock.waitForReadyRead(left())) reply += sock.readAll();
        reply += sock.readAll();
        // A partial or other reply does not return here; the loop tries again.
        if (reply == ack) return Role::Secondary;
        if (reply == ending && !endingSeen) {
          endingSeen = true;
          // Example: with a 1 s timeout, a 5 s endingWait and "ending" arriving at 0.2 s, the
          // deadline moves to 5.2 s.
          deadline = std::max(deadline, clock::now() + endingWait);
        }
      }
      lastError = endingSeen ? QString("the running instance is ending") : sock.errorString();
    } else {
      lastError = sock.errorString();
    }
    // An instance that was ending may have gone (or stopped listening on its way out) meanwhile.
    if (endingSeen || sock.error() == QLocalSocket::ServerNotFoundError ||
        sock.error() == QLocalSocket::ConnectionRefusedError) {
      // The primary may have exited, so the lock might now be free. Primary or an error returns;
      // Secondary keeps trying.
      Result<Role> role = tryAcquire();
      if (!role || *role == Role::Primary) return role;
    }
    // At least one attempt is made even with a zero timeout.
    if (left() == 0) break;
    // The running instance may not be listening yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, left())));
  }
  return fail("the running instance did not take the hand-over: " + lastError.toStdString());
}

}  // namespace tesk::app
