// File work behind the pages' dialogs, against real files in a temporary folder.
#include "app/service/ui_files.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "config/store.hpp"
#include "file_text.hpp"

namespace fs = std::filesystem;

namespace tesk::app {
namespace {

using testing::readFile;
using testing::writeFile;

// The folder name combines the process id and the test name, so concurrent runs and different
// tests never share a folder. It is removed first in case an earlier run left it behind.
class UiFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tesk-ui-files-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The log sink collects lines so tests can assert on warnings. TearDown resets it before the
    // fixture goes away, because the lambda captures this.
    log::setSink([this](const std::string& line) { logLines.push_back(line); });
  }
  void TearDown() override {
    log::setSink({});
    fs::remove_all(dir);
  }

  fs::path dir;
  std::vector<std::string> logLines;
};

TEST_F(UiFiles, CopyFileCreatesFoldersReplacesOlderCopiesAndReportsFailures) {
  writeFile(dir / "src.wav", "RIFF-new");
  // The destination is longer than the source, so the equality check below proves the old content
  // was truncated rather than partly overwritten.
  writeFile(dir / "deep/dst.wav", "RIFF-older-and-longer");
  // copyFile returns an Error that is false on success. Missing folders a/b are created on the
  // way.
  EXPECT_FALSE(copyFile((dir / "src.wav").string(), (dir / "a/b/c.wav").string()));
  EXPECT_EQ(readFile(dir / "a/b/c.wav"), "RIFF-new");
  EXPECT_FALSE(copyFile((dir / "src.wav").string(), (dir / "deep/dst.wav").string()));
  EXPECT_EQ(readFile(dir / "deep/dst.wav"), "RIFF-new");

  // The same text on both sides touches nothing, not even a missing file.
  EXPECT_FALSE(copyFile((dir / "missing.wav").string(), (dir / "missing.wav").string()));
  EXPECT_FALSE(fs::exists(dir / "missing.wav"));

  // A missing source yields an error that names the file, and the test requires that no
  // destination folder was created.
  Error missing = copyFile((dir / "missing.wav").string(), (dir / "out/x.wav").string());
  EXPECT_TRUE(missing.contains("missing.wav")) << missing.text();
  EXPECT_FALSE(fs::exists(dir / "out"));

  writeFile(dir / "plain", "a file, not a folder");
  // A plain file where a folder is needed makes the copy fail with a true Error.
  EXPECT_TRUE(copyFile((dir / "src.wav").string(), (dir / "plain/x.wav").string()));
}

TEST_F(UiFiles, AdoptRingtoneCopiesIntoTheRingtoneFolderOrFallsBackToTheChosenFile) {
  const fs::path settingsDir = dir / "Morlind Tesk";
  writeFile(dir / "Music/toque.wav", "new");
  writeFile(settingsDir / "toques/toque.wav", "old");
  writeFile(settingsDir / "toques/kept.mp3", "kept");

  // An empty choice, as from a cancelled dialog, gives an empty result.
  EXPECT_EQ(adoptRingtone("", settingsDir.string()), "");
  // The copy lands in the toques folder under the settings folder with the same file name,
  // replacing the "old" content.
  EXPECT_EQ(adoptRingtone((dir / "Music/toque.wav").string(), settingsDir.string()),
            (settingsDir / "toques/toque.wav").string());
  EXPECT_EQ(readFile(settingsDir / "toques/toque.wav"), "new");
  // A file that already lies in the folder is its own copy.
  EXPECT_EQ(adoptRingtone((settingsDir / "toques/kept.mp3").string(), settingsDir.string()),
            (settingsDir / "toques/kept.mp3").string());
  EXPECT_EQ(readFile(settingsDir / "toques/kept.mp3"), "kept");
  // The same file reached through a linked folder is not emptied by copying it onto itself.
  fs::create_directory_symlink(settingsDir, dir / "linked");
  EXPECT_EQ(adoptRingtone((dir / "linked/toques/kept.mp3").string(), settingsDir.string()),
            (settingsDir / "toques/kept.mp3").string());
  EXPECT_EQ(readFile(settingsDir / "toques/kept.mp3"), "kept");
  EXPECT_TRUE(logLines.empty());

  // A settings folder that cannot hold the copy: the original is used, with a warning.
  writeFile(dir / "blocked", "");
  EXPECT_EQ(adoptRingtone((dir / "Music/toque.wav").string(), (dir / "blocked").string()),
            (dir / "Music/toque.wav").string());
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_NE(logLines[0].find("WARN toque: cópia falhou, usando o original err="), std::string::npos) << logLines[0];
}

TEST_F(UiFiles, ExportFolderIsDownloadsWhenItExistsElseHome) {
  // The original HOME is restored at the end. EXPECT failures do not abort the test, so that
  // restore still runs.
  const char* saved = std::getenv("HOME");
  std::string before = saved ? saved : "";
  const fs::path home = dir / "ana";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(exportFolder(), home.string());
  // A file named Downloads does not count as the folder, so home is still returned.
  writeFile(home / "Downloads", "a file, not a folder");
  EXPECT_EQ(exportFolder(), home.string());
  fs::remove(home / "Downloads");
  fs::create_directories(home / "Downloads");
  EXPECT_EQ(exportFolder(), (home / "Downloads").string());
  ::unsetenv("HOME");
  EXPECT_EQ(exportFolder(), "Downloads");
  if (saved) ::setenv("HOME", before.c_str(), 1);
}

TEST_F(UiFiles, SaveTextWritesTheBytesAsGivenAndReplacesOldContent) {
  // The text mixes CR LF line ends and non-ASCII bytes, so any conversion on write would fail the
  // byte comparison below.
  const std::string csv = "\xEF\xBB\xBF\"nome\";\"numero\"\r\n\"Jo\xC3\xA3o\";\"1\"";
  const fs::path out = dir / "contatos-morlind.csv";
  // The 500 bytes of old content are longer than the new text, so leftover bytes would show if the
  // file were not truncated.
  writeFile(out, std::string(500, 'x'));
  auto saved = saveText(out.string(), csv);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, out.string());
  EXPECT_EQ(readFile(out), csv);
  // The saved file must not be writable by others.
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::others_write, fs::perms::none);

  // An empty path means the dialog was cancelled: success with an empty result and no write.
  auto cancelled = saveText("", csv);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");

  // Missing folders are not created for saveText, so this fails with an error naming the file.
  auto failed = saveText((dir / "no/such/folder/x.csv").string(), csv);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().contains("x.csv")) << failed.error().text();
}

TEST_F(UiFiles, FolderPickClearsOnlyTheRecordingsBookmark) {
  auto store = config::Open((dir / "settings.json").string());
  // Three fields are set so the check can show that only the bookmark is cleared.
  ASSERT_FALSE(store->Patch(R"({"calls":{"recordingsBookmark":"bm","recordingsDir":"/gravações"},"audio":{"micGain":80}})").error);
  clearRecordingsBookmark(*store);
  auto s = store->Get();
  EXPECT_EQ(s.Calls.RecordingsBookmark, "");
  EXPECT_EQ(s.Calls.RecordingsDir, "/gravações");
  EXPECT_EQ(s.Audio.MicGain, 80);
  // Reading the file on disk shows the cleared bookmark was saved, not only changed in memory.
  EXPECT_EQ(readFile(dir / "settings.json").find("\"bm\""), std::string::npos) << "saved";
}

// The file manager is a script that writes down the argument it got.
TEST_F(UiFiles, OpenFolderCreatesTheFolderAndPassesItAsTheOneArgument) {
  const fs::path seen = dir / "seen.txt";
  const fs::path manager = dir / "manager.sh";
  // The script writes the argument count and the first argument to a .tmp file, then moves it into
  // place. That way the polling below never reads a half-written file.
  writeFile(manager, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" + seen.string() + ".tmp\" && mv \"" +
                         seen.string() + ".tmp\" \"" + seen.string() + "\"\n");
  fs::permissions(manager, fs::perms::owner_all);
  auto argumentFor = [&](const std::string& path) {
    fs::remove(seen);
    Error err = openFolder(path, manager.string());
    EXPECT_FALSE(err) << err.text();
    // Polls every 10 ms for up to 500 rounds, about 5 seconds, for the script to leave its result.
    for (int i = 0; i < 500 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return readFile(seen);
  };

  // The folder name contains shell syntax. Passed through a shell, it would create the file pwned.
  // The checks require exactly one argument, the name as given, and no such file.
  const fs::path folder = dir / "Gravações $(touch pwned)" / "novas";
  EXPECT_EQ(argumentFor(folder.string()), "1|" + folder.string());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  // Even an empty path arrives as one argument, which is empty.
  EXPECT_EQ(argumentFor(""), "1|");

  Error missing = openFolder((dir / "x").string(), (dir / "no-such-program").string());
  EXPECT_TRUE(missing);
}

// The socket is moved to descriptor 200, which the script looks for under /proc. The original
// descriptor is closed so that only 200 stays open while openFolder runs.
TEST_F(UiFiles, TheFileManagerInheritsNoSocketOfOurs) {
  const fs::path seen = dir / "seen.txt";
  const fs::path manager = dir / "manager.sh";
  writeFile(manager, "#!/bin/sh\nif [ -e /proc/$$/fd/200 ]; then s=open; else s=closed; fi\nprintf %s $s > \"" +
                         seen.string() + ".tmp\" && mv \"" + seen.string() + ".tmp\" \"" + seen.string() + "\"\n");
  fs::permissions(manager, fs::perms::owner_all);
  // Asio's sockets are not close-on-exec; this one stands for the SIP port.
  const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(socket, 0);
  ASSERT_EQ(::dup2(socket, 200), 200);
  ::close(socket);
  Error err = openFolder((dir / "f").string(), manager.string());
  ::close(200);
  ASSERT_FALSE(err) << err.text();
  for (int i = 0; i < 500 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(readFile(seen), "closed");
}

// Each case expects the first character's bytes. The last two cases each hold a lone byte that
// does not form a character, and expect an empty result.
TEST(UiKeys, FirstCodePoint) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"5", "5"}, {"12", "1"}, {"#9", "#"}, {"\xC3\xA7x", "\xC3\xA7"}, {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x93\x9E!", "\xF0\x9F\x93\x9E"}, {"\xC3", ""}, {"\x80", ""},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(firstCodePoint(key), want) << key;
}

}  // namespace
}  // namespace tesk::app
