// Files and web addresses go to the desktop's handler as one argument, and the handler inherits none of
// our sockets (Asio's are not close-on-exec; a SIP port kept open by a browser stays bound).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QUrl>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/platform/application.hpp"

namespace tesk::app {
namespace {

namespace fs = std::filesystem;

std::string readWhenWritten(const fs::path& p) {
  for (int i = 0; i < 500 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(OpenExternally, HandlerGetsTheAddressWholeAndNoSocketOfOurs) {
  const fs::path dir = fs::temp_directory_path() / ("tesk-open-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path seen = dir / "seen.txt";
  {
    std::ofstream handler(dir / "xdg-open");
    handler << "#!/bin/sh\nif [ -e /proc/$$/fd/200 ]; then s=open; else s=closed; fi\n"
            << "printf '%s|%s|%s' \"$#\" \"$1\" \"$s\" > \"" << seen.string() << ".tmp\" && mv \"" << seen.string()
            << ".tmp\" \"" << seen.string() << "\"\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + oldPath).c_str(), 1);

  const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(socket, 0);
  ASSERT_EQ(::dup2(socket, 200), 200);
  ::close(socket);
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString((dir / "Gravações $(touch pwned)").string()));
  const bool started = openExternally(url);
  ::close(200);
  ::setenv("PATH", oldPath.c_str(), 1);

  EXPECT_TRUE(started);
  EXPECT_EQ(readWhenWritten(seen), "1|" + url.toString(QUrl::FullyEncoded).toStdString() + "|closed");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tesk::app
