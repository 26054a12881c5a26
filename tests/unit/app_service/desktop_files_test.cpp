/*
 * Exercises the desktop entry writers in a fresh temporary folder per test: the autostart entry
 * that starts the program hidden and how its on/off state is read back, and the URL handler entry
 * with the scheme defaults it adds to the MIME applications list.
 */
#include "app/service/desktop_files.hpp"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

using namespace tesk::app;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  TempDir() {
    std::random_device rd;
    // A random suffix keeps concurrent runs in the shared temp folder apart; create_directories
    // also makes any missing parents.
    path = fs::temp_directory_path() / ("tesk-files-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(AutostartEntry, EnableDisableAndStatus) {
  TempDir t;
  AutostartEntry a(t.path.string(), "/opt/tesk/morlind-tesk");
  auto off = a.enabled();
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  ASSERT_FALSE(a.enable());
  EXPECT_EQ(a.path(), (t.path / "autostart/morlind-tesk.desktop").string());
  EXPECT_NE(read(a.path()).find("Exec=/opt/tesk/morlind-tesk --hidden\n"), std::string::npos);
  EXPECT_TRUE(*a.enabled());
  // enable() writes through a .tmp file, and none may be left behind once it returns.
  EXPECT_FALSE(fs::exists(a.path() + ".tmp"));

  // An entry the desktop switched off stays off in our eyes; keys of other groups do not count.
  const std::pair<const char*, bool> entries[] = {
      {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=x\nHidden = true\n", false},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled = false\r\n", false},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=true\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\nX-GNOME-Autostart-enabled=false\n", true},
  };
  // Each text replaces the entry directly; spaces around '=' and a trailing CR are accepted, while
  // keys under a later group such as a desktop action are ignored.
  for (const auto& [text, on] : entries) {
    std::ofstream(a.path(), std::ios::trunc) << text;
    auto state = a.enabled();
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, on) << text;
  }

  ASSERT_FALSE(a.disable());
  EXPECT_FALSE(*a.enabled());
  EXPECT_FALSE(a.disable());  // nothing to remove is fine
}

TEST(AutostartEntry, AFolderThatCannotBeMadeIsAnError) {
  TempDir t;
  // A plain file standing where the autostart folder should be makes creating it fail, and the
  // error must name that folder.
  std::ofstream(t.path / "autostart") << "a file where the folder belongs";
  AutostartEntry a(t.path.string(), "/x");
  tesk::Error err = a.enable();
  EXPECT_TRUE(err);
  EXPECT_TRUE(err.contains("autostart")) << err.text();
}

TEST(UrlHandlers, EntryAndDefaultsAreWritten) {
  TempDir t;
  const fs::path data = t.path / "data", config = t.path / "config";
  fs::create_directories(config);
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\ntext/html=firefox.desktop\n";
  // The executable path holds a space, so Exec quotes it; the three scheme handlers go in front of
  // the defaults already listed, which stay.
  ASSERT_FALSE(registerUrlHandlers("/opt/Morlind Tesk/tesk", data.string(), config.string()));
  EXPECT_NE(read(data / "applications/morlind-tesk.desktop").find("Exec=\"/opt/Morlind Tesk/tesk\" %u\n"),
            std::string::npos);
  EXPECT_EQ(read(config / "mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/sip=morlind-tesk.desktop;\n"
            "x-scheme-handler/tel=morlind-tesk.desktop;\nx-scheme-handler/callto=morlind-tesk.desktop;\n"
            "text/html=firefox.desktop\n");
  // Written again from a new place, the entry names the new path.
  ASSERT_FALSE(registerUrlHandlers("/usr/bin/tesk", data.string(), config.string()));
  EXPECT_NE(read(data / "applications/morlind-tesk.desktop").find("Exec=/usr/bin/tesk %u\n"), std::string::npos);
}
