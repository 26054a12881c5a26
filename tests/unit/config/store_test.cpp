/*
 * Tests Store, the owner of the settings file: Open reads the file once, Get hands out copies, and
 * Patch and Reset change the record in memory and then save it, returning the record together with
 * any Error. Each test runs in a ScratchDir with HOME pointed inside it and the sandbox variable
 * unset, so paths and defaults are predictable. The cases cover setting aside a file that cannot
 * be parsed or read before the first save, the modes and temporary file a save uses, failed folder
 * creation and renames, recordings-folder migration at open, and consistency under concurrent
 * Patch and Get.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/log.hpp"

#include "config/json.hpp"
#include "config/store.hpp"
#include "test_support.hpp"

namespace tesk::config {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::writeText;

// Keeps the setuid, setgid and sticky bits along with the permissions, so 0600 or 0755 compare
// exactly.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class StoreTest : public ::testing::Test {
 protected:
  // Declared first because members are initialised in declaration order, and home and file are
  // built from dir.
  ScratchDir dir;
  ScopedEnv home{"HOME", dir / "home"};
  ScopedEnv sandbox{"APP_SANDBOX_CONTAINER_ID", std::nullopt};
  // Two folder levels below dir, neither existing yet, so a test can see whether a save created
  // them.
  std::string file = dir / "cfg/Morlind Tesk/settings.json";
};

TEST_F(StoreTest, OpeningWithoutAFileGivesTheDefaultsAndWritesNothing) {
  // With no file on disk Open must not create the folders; only the first successful Patch writes,
  // leaving the file equal to the returned record and no .tmp beside it.
  auto store = Open(file);
  EXPECT_EQ(store->Get(), Defaults());
  EXPECT_FALSE(fs::exists(dir / "cfg"));

  auto [settings, err] = store->Patch(R"({"audio": {"micGain": 50}})");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(readText(file), ToJSON(settings));
  EXPECT_FALSE(fs::exists(file + ".tmp"));
}

TEST_F(StoreTest, OpeningKeepsWhatDecodesAndDropsUnknownKeysOnTheNextSave) {
  fs::create_directories(fs::path(file).parent_path());
  writeText(file, R"({"audio": {"callVolume": 50, "micGain": "x"}, "extra": 1})");
  // Open keeps callVolume and drops micGain, whose type is wrong, but leaves the file as it was.
  auto store = Open(file);
  Settings want = Defaults();
  want.Audio.CallVolume = 50;
  EXPECT_EQ(store->Get(), want);
  EXPECT_EQ(readText(file), R"({"audio": {"callVolume": 50, "micGain": "x"}, "extra": 1})");

  // A null patch changes nothing yet still saves, so the rewritten file loses the unknown key and
  // the bad value.
  ASSERT_FALSE(store->Patch("null").error);
  EXPECT_EQ(readText(file), ToJSON(want));
}

TEST_F(StoreTest, AMalformedFileLeavesEveryDefault) {
  fs::create_directories(fs::path(file).parent_path());
  writeText(file, R"({"audio": {"callVolume": 50, "micGain": 20}, "app": {"th)");
  // Unlike a bad value, broken syntax keeps nothing: even the well-formed callVolume and micGain
  // are ignored.
  EXPECT_EQ(Open(file)->Get(), Defaults());
}

// Log lines written while the object lives.
class LogCapture {
 public:
  // Routes log lines into lines_ until destruction, when an empty function removes the sink;
  // lines() copies under the same lock the sink appends under.
  LogCapture() {
    log::setSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { log::setSink({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // mutable so the const lines() can still lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Collects the files Store set aside, recognised by the settings.json.damaged- prefix alone.
std::vector<fs::path> keptFiles(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with("settings.json.damaged-")) out.push_back(e.path());
  }
  return out;
}

TEST_F(StoreTest, AFileThatDoesNotParseIsKeptAsideBeforeAnySave) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"trailing comma", "{\n  \"account\": {\n    \"username\": \"1001\",\n  }\n}"},
      {"cut short", R"({"account": {"username": "1001", "password": "s3)"},
      {"binary", std::string("\x00\xff\x01{", 4)},
      {"empty", ""},
  };
  const fs::path folder = fs::path(file).parent_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, so keptFiles sees only what this case set aside.
    fs::remove_all(folder);
    fs::create_directories(folder);
    writeText(file, c.text);
    LogCapture log;

    auto store = Open(file);
    EXPECT_EQ(store->Get(), Defaults());
    const std::string kept = store->keptAside();
    ASSERT_FALSE(kept.empty());
    // Exactly one kept file, at the path keptAside reports, holding the original bytes, the binary
    // case's NUL included.
    EXPECT_EQ(keptFiles(folder), std::vector<fs::path>{kept});
    EXPECT_EQ(readText(kept), c.text);
    auto lines = log.lines();
    // One WARN line naming the kept path, never the contents: the cut-short case's password
    // fragment s3 must not appear.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARN "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(kept), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("s3"), std::string::npos) << "no secret in the log: " << lines[0];

    // The save afterwards writes a fresh file and leaves the kept copy as it was.
    ASSERT_FALSE(store->Patch(R"({"audio": {"micGain": 7}})").error);
    EXPECT_EQ(readText(kept), c.text);
    EXPECT_EQ(FromJSON(readText(file).value_or(""))->Audio.MicGain, 7);
  }
}

TEST_F(StoreTest, AKeptFileIsNeverReplacedByALaterOne) {
  fs::create_directories(fs::path(file).parent_path());
  std::vector<std::string> kept;
  // Each broken file is opened once, and every open sets it aside under a new name, so all three
  // contents survive.
  for (const char* text : {"{,", "{,,", "{,,,"}) {
    writeText(file, text);
    kept.push_back(Open(file)->keptAside());
  }
  EXPECT_EQ(keptFiles(fs::path(file).parent_path()).size(), 3u);
  EXPECT_EQ(readText(kept[0]), "{,");
  EXPECT_EQ(readText(kept[1]), "{,,");
  EXPECT_EQ(readText(kept[2]), "{,,,");
}

TEST_F(StoreTest, OneBadByteInATextLosesOneCharacterNotTheAccount) {
  fs::create_directories(fs::path(file).parent_path());
  // "José" typed in Latin-1 by a hand edit.
  writeText(file, "{\"account\": {\"username\": \"1001\", \"displayName\": \"Jos\xe9 Silva\", "
                  "\"server\": \"pbx.example\"}}");
  auto store = Open(file);
  // A bad byte inside a string is not a parse failure: nothing is set aside, the other keys load,
  // and only that byte becomes U+FFFD.
  EXPECT_TRUE(store->keptAside().empty());
  Settings got = store->Get();
  EXPECT_EQ(got.Account.Username, "1001");
  EXPECT_EQ(got.Account.Server, "pbx.example");
  EXPECT_EQ(got.Account.DisplayName, "Jos\uFFFD Silva");
}

TEST_F(StoreTest, APatchWithALoneSurrogateIsReadLeniently) {
  auto store = Open(file);
  auto out = store->Patch(R"({"account": {"displayName": "a\ud800b\udc00c\ud83d\ude00"}})");
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_EQ(out.settings.Account.DisplayName, "a\uFFFDb\uFFFDc\U0001F600");
  EXPECT_EQ(FromJSON(readText(file).value_or(""))->Account.DisplayName, out.settings.Account.DisplayName);
}

// Runs `body` as the unprivileged user in a child process (the tests may run as root, who reads
// any file); the child's exit status says whether every check held.
void asNobody(const std::function<bool()>& body) {
  // EXPECT_EXIT runs the block in a child process: exit code 2 means the user switch failed and 1
  // that body returned false. The group is dropped first because after setuid the process can no
  // longer change it.
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
        std::_Exit(body() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Lets other users walk from the scratch folder down to `folder`'s parent.
void openPathTo(const fs::path& scratch, const fs::path& folder) {
  // Walks up from folder's parent and stops at scratch's parent, so scratch itself is included;
  // for scratch /s and folder /s/cfg/X it opens /s/cfg and /s, leaving folder for the caller.
  for (fs::path p = folder.parent_path(); p != scratch.parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
}

TEST_F(StoreTest, AnUnreadableFileIsKeptAsideWhole) {
  const fs::path folder = fs::path(file).parent_path();
  fs::create_directories(folder);
  const std::string text = R"({"account": {"username": "1001", "password": "pw"}})";
  writeText(file, text);
  // As root the file stays root-owned and 0600 while the folder goes to the unprivileged user, who
  // can then move the file but not read it; otherwise removing every permission makes it
  // unreadable to the test user.
  if (::geteuid() == 0) {
    // Left owned by root by a run under sudo, in the user's own folder.
    fs::permissions(file, fs::perms(0600));
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    openPathTo(dir.path(), folder);
    asNobody([&] {
      auto store = Open(file);
      // The child must find the file set aside, fall back to Defaults and still save.
      return !store->keptAside().empty() && store->Get() == Defaults() && !store->Patch("{}").error;
    });
  } else {
    fs::permissions(file, fs::perms::none);
    auto store = Open(file);
    EXPECT_FALSE(store->keptAside().empty());
    EXPECT_FALSE(store->Patch("{}").error);
  }
  auto kept = keptFiles(folder);
  ASSERT_EQ(kept.size(), 1u);
  // The kept file keeps its unreadable mode, so it is widened before reading back; the newly saved
  // file must parse.
  fs::permissions(kept[0], fs::perms(0600));
  EXPECT_EQ(readText(kept[0]), text);
  EXPECT_TRUE(FromJSON(readText(file).value_or("")).ok());
}

TEST_F(StoreTest, AnUnreadableFileThatCannotBeKeptAsideIsNeverSavedOver) {
  // Only root can make a file that the unprivileged child can neither read nor move.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to act as another user";
  // A shared folder (sticky, like /tmp) where the file belongs to someone else: it can be neither
  // read nor moved, but a save could still create the temporary file next to it.
  const fs::path folder = fs::path(file).parent_path();
  fs::create_directories(folder);
  // 01777 lets anyone create files in the folder, while the sticky bit stops them renaming or
  // deleting files they do not own.
  fs::permissions(folder, fs::perms(01777));
  openPathTo(dir.path(), folder);
  const std::string text = R"({"account": {"username": "1001"}})";
  writeText(file, text);
  fs::permissions(file, fs::perms(0600));
  asNobody([&] {
    auto store = Open(file);
    Error err = store->Patch(R"({"audio": {"micGain": 1}})").error;
    // Nothing set aside, saveBlocked set and the Patch refused with kept unchanged, so defaults
    // never replace the unreadable file.
    return store->keptAside().empty() && store->saveBlocked() && err.contains("kept unchanged");
  });
  EXPECT_EQ(readText(file), text);
  EXPECT_TRUE(keptFiles(folder).empty());
}

TEST_F(StoreTest, AnEmptyPathMeansTheSettingsFolder) {
  ScopedEnv xdg("XDG_CONFIG_HOME", dir / "xdg");
  auto store = Open("");
  // An empty path resolves through Dir, here from XDG_CONFIG_HOME, to settings.json in the app's
  // folder.
  EXPECT_EQ(store->path(), dir / "xdg/Morlind Tesk/settings.json");
  ASSERT_FALSE(store->Patch("{}").error);
  EXPECT_TRUE(fs::is_regular_file(store->path()));
}

struct PatchCase {
  const char* name;
  const char* patch;
  bool fails;
  std::function<void(Settings&)> expect;  // applied to the record held before the patch
};

TEST_F(StoreTest, PatchMergesSavesOrChangesNothing) {
  const PatchCase cases[] = {
      {"one key", R"({"audio": {"callVolume": 30}})", false, [](Settings& s) { s.Audio.CallVolume = 30; }},
      {"a list is replaced whole", R"({"audio": {"ringDevices": ["a1b2"]}})", false,
       [](Settings& s) { s.Audio.RingDevices = std::vector<std::string>{"a1b2"}; }},
      {"an empty list stays empty", R"({"calls": {"codecs": []}})", false,
       [](Settings& s) { s.Calls.Codecs = std::vector<std::string>{}; }},
      {"null makes a list absent", R"({"calls": {"codecs": null}})", false,
       [](Settings& s) { s.Calls.Codecs.reset(); }},
      {"null resets a key", R"({"account": {"username": null}})", false,
       [](Settings& s) { s.Account.Username = ""; }},
      {"null resets a section", R"({"audio": null})", false, [](Settings& s) { s.Audio = Defaults().Audio; }},
      {"a whole number with a fraction part", R"({"audio": {"micGain": 50.0}})", false,
       [](Settings& s) { s.Audio.MicGain = 50; }},
      {"unknown sections and keys are dropped", R"({"account": {"displayName": "Ana", "x": 1}, "extra": {"a": 1}})",
       false, [](Settings& s) { s.Account.DisplayName = "Ana"; }},
      {"a bookmark can be emptied", R"({"calls": {"recordingsBookmark": ""}})", false,
       [](Settings& s) { s.Calls.RecordingsBookmark = ""; }},
      {"null patch saves unchanged", "null", false, [](Settings&) {}},
      {"a fraction", R"({"audio": {"micGain": 50.5}})", true, nullptr},
      {"text for an integer", R"({"audio": {"micGain": "50"}})", true, nullptr},
      {"a section replaced by a number", R"({"audio": 5})", true, nullptr},
      {"one bad key spoils the whole patch", R"({"audio": {"callVolume": 1, "noiseGate": "on"}})", true, nullptr},
      {"empty bytes", "", true, nullptr},
      {"a list", "[]", true, nullptr},
      {"a number", "5", true, nullptr},
      {"not JSON", "{audio:", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file gives each case a fresh Store from Defaults; the baseline patch then sets
    // non-default values.
    fs::remove(file);
    auto store = Open(file);
    // Non-default values everywhere a case could touch, saved so that the file exists.
    auto before = store->Patch(R"({"account": {"username": "1001"},
        "audio": {"micGain": 7, "ringDevices": ["x", "y"]},
        "calls": {"codecs": ["PCMU"], "recordingsBookmark": "bm"}})");
    ASSERT_FALSE(before.error);
    // stale shows whether the case's Patch saved: a failed patch must leave it, a good one must
    // replace it with ToJSON of the new record.
    writeText(file, "stale");  // shows whether the patch wrote the file

    auto [got, err] = store->Patch(c.patch);
    Settings want = before.settings;
    if (c.fails) {
      // Any error rejects the whole patch: unlike DecodeJSON, none of its good keys is applied and
      // nothing is written.
      EXPECT_TRUE(err);
      EXPECT_EQ(readText(file), "stale");
    } else {
      ASSERT_FALSE(err) << err.text();
      c.expect(want);
      EXPECT_EQ(readText(file), ToJSON(want));
    }
    // On failure Patch returns the unchanged record, so got matches want in both branches; here
    // null resets a key or section to its default.
    EXPECT_EQ(got, want);
    EXPECT_EQ(store->Get(), want);
  }
}

TEST_F(StoreTest, ResetMatchesTheSectionNameExactly) {
  // Sets a non-default value in every section so a reset of each one can be seen.
  auto changeAll = [](Store& store) {
    ASSERT_FALSE(store.Patch(R"({"account": {"username": "1001"}, "network": {"rtpPortMin": 1},
        "audio": {"micGain": 1}, "calls": {"maxHistory": 1, "recordingsDir": "/x"},
        "notifications": {"flashTaskbar": false}, "app": {"theme": "dark"}})").error);
  };
  const char* sections[] = {"account", "network", "audio", "calls", "notifications", "app"};
  struct Case {
    std::string name;
    std::vector<std::string> reset;
  };
  std::vector<Case> cases;
  for (const char* s : sections) cases.push_back({s, {s}});
  const std::vector<std::string> allButAccount = {"network", "audio", "calls", "notifications", "app"};
  // Any name other than the six exact lowercase ones, including empty, a capitalised Calls or
  // everything, resets every section except account.
  cases.push_back({"", allButAccount});
  cases.push_back({"Calls", allButAccount});
  cases.push_back({"everything", allButAccount});

  for (const auto& c : cases) {
    SCOPED_TRACE("reset '" + c.name + "'");
    fs::remove(file);
    auto store = Open(file);
    changeAll(*store);
    Settings want = store->Get();
    Settings d = Defaults();
    for (const auto& s : c.reset) {
      if (s == "account") want.Account = d.Account;
      if (s == "network") want.Network = d.Network;
      if (s == "audio") want.Audio = d.Audio;
      if (s == "calls") want.Calls = d.Calls;
      if (s == "notifications") want.Notifications = d.Notifications;
      if (s == "app") want.App = d.App;
    }
    auto [got, err] = store->Reset(c.name);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(got, want);
    EXPECT_EQ(store->Get(), want);
    // Reset also saves, so the file equals ToJSON of the expected record.
    EXPECT_EQ(readText(file), ToJSON(want));
  }
}

TEST_F(StoreTest, ResetComputesTheRecordingsFolderAnew) {
  auto store = Open(file);
  ScopedEnv later("HOME", dir / "elsewhere");
  // The folder comes from HOME at the time of Reset, not from the HOME seen by Open.
  EXPECT_EQ(store->Reset("calls").settings.Calls.RecordingsDir, dir / "elsewhere/Morlind Gravacoes");
}

TEST_F(StoreTest, AFolderThatCannotBeCreatedKeepsTheNewValuesInMemory) {
  // A regular file where a folder is needed makes folder creation fail.
  writeText(dir / "blocker", "a file, not a folder");
  auto store = Open(dir / "blocker/sub/settings.json");

  auto patched = store->Patch(R"({"audio": {"micGain": 42}})");
  // The save fails with an error naming the blocking path, yet the new value stays in memory and
  // is returned.
  EXPECT_TRUE(patched.error.contains("blocker")) << patched.error.text();
  EXPECT_EQ(patched.settings.Audio.MicGain, 42);
  EXPECT_EQ(store->Get().Audio.MicGain, 42);

  auto reset = store->Reset("audio");
  EXPECT_TRUE(reset.error);
  // Reset fails to save too but still resets the section in memory, back to the default micGain of
  // 100.
  EXPECT_EQ(store->Get().Audio.MicGain, 100);
}

TEST_F(StoreTest, AFailedRenameIsReportedAndTheNextSaveWritesTheValues) {
  fs::create_directories(file);  // a folder where the file should be: the rename over it fails
  auto store = Open(file);
  auto patched = store->Patch(R"({"app": {"theme": "light"}})");
  // The error mentions rename, and the new theme is still kept in memory.
  EXPECT_TRUE(patched.error.contains("rename")) << patched.error.text();
  EXPECT_EQ(store->Get().App.Theme, "light");

  fs::remove_all(file);
  // With the folder gone, a null patch saves the record, theme from the failed save included.
  ASSERT_FALSE(store->Patch("null").error);
  auto saved = FromJSON(readText(file).value_or(""));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->App.Theme, "light");
}

TEST_F(StoreTest, SavesAreOwnerOnlyInFoldersCreatedOpen) {
  // umask 0 shows the modes the code asks for; it is restored before any assertion so a failing
  // ASSERT cannot return with it still cleared.
  mode_t old = ::umask(0);
  auto store = Open(file);
  // A left-over temporary file with wide permissions must not pass them on to the settings file.
  ASSERT_FALSE(store->Patch("{}").error);
  writeText(file + ".tmp", "left over");
  fs::permissions(file + ".tmp", fs::perms(0644));
  Error err = store->Patch(R"({"account": {"password": "s3cret"}})").error;
  ::umask(old);

  ASSERT_FALSE(err) << err.text();
  // Folders the save created are 0755; the file is 0600 although the left-over .tmp was 0644, and
  // no .tmp remains.
  EXPECT_EQ(modeOf(dir / "cfg"), 0755u);
  EXPECT_EQ(modeOf(fs::path(file).parent_path()), 0755u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_FALSE(fs::exists(file + ".tmp"));
}

TEST_F(StoreTest, CopiesHandedOutAreIndependentOfTheStore) {
  auto store = Open(file);
  // Get and Patch both return copies: editing them, lists included, leaves the stored record at
  // Defaults.
  Settings a = store->Get();
  a.Audio.RingDevices->push_back("x");
  a.Account.Username = "changed";
  EXPECT_EQ(store->Get(), Defaults());

  auto patched = store->Patch("{}");
  patched.settings.Calls.Codecs->clear();
  EXPECT_EQ(store->Get(), Defaults());
}

struct MigrationCase {
  const char* name;
  std::optional<std::string> sandbox;
  bool homeKnown;
  const char* storedDir;  // relative to home, or absolute
  const char* bookmark;
  const char* wantDir;
};

// The folder moves from Music to Documents only when the sandbox id is set and non-empty, HOME is
// known, the bookmark is empty and the stored folder is exactly the default one under Music; every
// other case keeps it.
TEST_F(StoreTest, SandboxMovesRecordingsOutOfMusicOnlyWhenAllConditionsHold) {
  const std::string homeDir = dir / "home";
  const MigrationCase cases[] = {
      {"migrates", "c1", true, "Music/Morlind Gravacoes", "", "Documents/Morlind Gravacoes"},
      {"another folder stays", "c1", true, "Music/Other", "", "Music/Other"},
      {"not sandboxed", std::nullopt, true, "Music/Morlind Gravacoes", "", "Music/Morlind Gravacoes"},
      {"empty sandbox id", "", true, "Music/Morlind Gravacoes", "", "Music/Morlind Gravacoes"},
      {"a bookmark", "c1", true, "Music/Morlind Gravacoes", "bm", "Music/Morlind Gravacoes"},
      {"home unknown", "c1", false, "Music/Morlind Gravacoes", "", "Music/Morlind Gravacoes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With home known, the stored and wanted folders are absolute under homeDir; with HOME empty
    // they stay relative.
    std::string stored = c.homeKnown ? homeDir + "/" + c.storedDir : c.storedDir;
    std::string want = c.homeKnown ? homeDir + "/" + c.wantDir : c.wantDir;
    Settings onDisk = Defaults();
    onDisk.Calls.RecordingsDir = stored;
    onDisk.Calls.RecordingsBookmark = c.bookmark;
    fs::create_directories(fs::path(file).parent_path());
    writeText(file, ToJSON(onDisk));

    ScopedEnv home("HOME", c.homeKnown ? homeDir : "");
    ScopedEnv sandbox("APP_SANDBOX_CONTAINER_ID", c.sandbox);
    auto store = Open(file);
    EXPECT_EQ(store->Get().Calls.RecordingsDir, want);
    EXPECT_EQ(readText(file), ToJSON(onDisk));  // opening never writes
  }
}

TEST_F(StoreTest, ReadersNeverSeeAHalfAppliedChange) {
  auto store = Open(file);
  constexpr int kWriters = 3, kReaders = 3, kPatches = 40;
  std::atomic<int> torn{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPatches; ++i) {
        // Each patch sets micGain, callVolume and the first ring device to one value, w*1000+i, so
        // writer 2's patch 5 writes 2005 and any mix of two patches shows as a mismatch.
        std::string v = std::to_string(w * 1000 + i);
        auto r = store->Patch(R"({"audio": {"micGain": )" + v + R"(, "callVolume": )" + v +
                              R"(, "ringDevices": [")" + v + R"("]}})");
        if (r.error || r.settings.Audio.MicGain != r.settings.Audio.CallVolume) ++torn;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (!done) {
        Settings s = store->Get();
        if (s.Audio.MicGain != s.Audio.CallVolume) ++torn;
        // micGain 100 is the untouched default record, whose device list has no matching entry, so
        // it is skipped.
        if (s.Audio.MicGain != 100 && s.Audio.RingDevices->front() != std::to_string(s.Audio.MicGain)) ++torn;
        std::this_thread::yield();  // the lock may favour readers; leave the writers room
      }
    });
  }
  // Writers fill the first kWriters slots; joining them before setting done keeps the readers
  // running through every patch.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  EXPECT_EQ(torn, 0);
  auto saved = FromJSON(readText(file).value_or(""));
  ASSERT_TRUE(saved.ok());
  // Once every writer is done, the file must equal the record in memory, so saves land in the
  // order the changes were applied.
  EXPECT_EQ(*saved, store->Get());  // the last change applied is the last one saved
}

}  // namespace
}  // namespace tesk::config
