/*
 * Tests the default settings record and the path helpers behind it. ScopedEnv sets or unsets HOME,
 * XDG_CONFIG_HOME and APP_SANDBOX_CONTAINER_ID for the length of a scope, so each result traces
 * back to the environment a case sets. Defaults is checked byte for byte against a golden file,
 * for lists that no two calls or clones share, and for reading the environment again at each call.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/json.hpp"
#include "config/settings.hpp"
#include "test_support.hpp"

namespace tesk::config {
namespace {

using testing::readText;
using testing::ScopedEnv;

TEST(Defaults, MatchTheGoldenFileByteForByte) {
  // HOME is fixed and the sandbox variable removed, because the golden file's default recordings
  // folder is derived from both.
  ScopedEnv home("HOME", "/home/tester");
  ScopedEnv sandbox("APP_SANDBOX_CONTAINER_ID", std::nullopt);
  auto golden = readText(std::string(TESK_CONFIG_TEST_DATA) + "/defaults.golden.json");
  ASSERT_TRUE(golden.has_value());
  EXPECT_EQ(ToJSON(Defaults()), *golden);
}

TEST(Defaults, HandOutListsThatNoTwoCallersShare) {
  Settings a = Defaults();
  Settings b = Defaults();
  // Changing a's lists must leave b's alone, showing each Defaults call builds new lists.
  a.Audio.RingDevices->push_back("ab12");
  a.Calls.Codecs->clear();
  a.Calls.DisabledCodecs = std::vector<std::string>{"PCMU"};

  EXPECT_EQ(b.Audio.RingDevices, (std::vector<std::string>{"default"}));
  EXPECT_EQ(b.Calls.Codecs, (std::vector<std::string>{"opus", "PCMA", "PCMU"}));
  EXPECT_FALSE(b.Calls.DisabledCodecs.has_value());
  EXPECT_EQ(Defaults(), b);
}

TEST(Defaults, CloneSharesNothingWithTheOriginal) {
  Settings a = Defaults();
  // clone copies the lists too: changing or resetting them in copy leaves a equal to Defaults.
  Settings copy = clone(a);
  copy.Audio.RingDevices->front() = "changed";
  copy.Calls.Codecs.reset();
  EXPECT_EQ(a, Defaults());
  EXPECT_EQ(clone(a), a);
}

TEST(Defaults, FollowTheEnvironmentAtEachCall) {
  ScopedEnv sandbox("APP_SANDBOX_CONTAINER_ID", std::nullopt);
  std::string first, second;
  {
    ScopedEnv home("HOME", "/home/one");
    // Defaults reads HOME again at each call, so the two results differ only in their home part.
    first = Defaults().Calls.RecordingsDir;
  }
  {
    ScopedEnv home("HOME", "/home/two");
    second = Defaults().Calls.RecordingsDir;
  }
  EXPECT_EQ(first, "/home/one/Morlind Gravacoes");
  EXPECT_EQ(second, "/home/two/Morlind Gravacoes");
}

struct RecordingsCase {
  std::string home;
  std::optional<std::string> sandbox;
  bool inSandbox;
  std::string want;
};

TEST(Defaults, RecordingsFolderFollowsHomeAndSandbox) {
  // A set, non-empty sandbox id puts the folder under Documents; an empty HOME gives a relative
  // path, and a trailing slash on HOME is not doubled.
  const RecordingsCase cases[] = {
      {"/home/user1", std::nullopt, false, "/home/user1/Morlind Gravacoes"},
      {"/home/user1", "container-7", true, "/home/user1/Documents/Morlind Gravacoes"},
      {"/home/user1", "", false, "/home/user1/Morlind Gravacoes"},  // empty counts as unset
      {"", std::nullopt, false, "Morlind Gravacoes"},
      {"", "container-7", true, "Documents/Morlind Gravacoes"},
      {"/home/user1/", std::nullopt, false, "/home/user1/Morlind Gravacoes"},
      {"/", std::nullopt, false, "/Morlind Gravacoes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("home=" + c.home + " sandbox=" + c.sandbox.value_or("<unset>"));
    ScopedEnv home("HOME", c.home);
    ScopedEnv sandbox("APP_SANDBOX_CONTAINER_ID", c.sandbox);
    EXPECT_EQ(InSandbox(), c.inSandbox);
    EXPECT_EQ(defaultRecordingsDir(c.home), c.want);
    EXPECT_EQ(Defaults().Calls.RecordingsDir, c.want);
  }
}

struct DirCase {
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  std::string want;
};

TEST(Dir, UsesConfigHomeThenHomeThenARelativeFolder) {
  // XDG_CONFIG_HOME wins when non-empty, else HOME plus .config, else a bare relative folder; an
  // empty value counts as unset.
  const DirCase cases[] = {
      {"/home/user1/.cfg", "/home/user1", "/home/user1/.cfg/Morlind Tesk"},
      {"/cfg/", "/home/user1", "/cfg/Morlind Tesk"},
      {"", "/home/user1", "/home/user1/.config/Morlind Tesk"},
      {std::nullopt, "/home/user1", "/home/user1/.config/Morlind Tesk"},
      {"", "", "Morlind Tesk"},
      {std::nullopt, std::nullopt, "Morlind Tesk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("xdg=" + c.xdg.value_or("<unset>") + " home=" + c.home.value_or("<unset>"));
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(Dir(), c.want);
  }
}

TEST(JoinPath, SkipsEmptyElementsAndDoubledSeparators) {
  // Empty elements are skipped and runs of slashes collapse to one while a leading slash is kept,
  // so joining two empty elements gives an empty string.
  EXPECT_EQ(joinPath({"/a", "b", "c"}), "/a/b/c");
  EXPECT_EQ(joinPath({"", "b", "", "c"}), "b/c");
  EXPECT_EQ(joinPath({"/a/", "/b//", "c"}), "/a/b/c");
  EXPECT_EQ(joinPath({"//a", "b"}), "/a/b");
  EXPECT_EQ(joinPath({"", ""}), "");
}

}  // namespace
}  // namespace tesk::config
