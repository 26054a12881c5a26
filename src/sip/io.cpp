#include "sip/io.hpp"

namespace tesk::sip {

IoThread::IoThread() : work_(asio::make_work_guard(io_)) {
  thread_ = std::thread([this] { io_.run(); });
  id_ = thread_.get_id();
}

IoThread::~IoThread() { stop(); }

void IoThread::stop() {
  if (!thread_.joinable()) return;
  work_.reset();
  // Sockets are closed by their owners before this; whatever is still queued is abandoned.
  io_.stop();
  thread_.join();
}

}  // namespace tesk::sip
