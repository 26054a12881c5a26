// The pages' own methods as the bridge calls them: by full name with a JSON argument array, with a
// stand-in desktop whose dialogs answer what the test says.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/service/tesk_service.hpp"
#include "base/log.hpp"
#include "config/store.hpp"
#include "file_text.hpp"

namespace fs = std::filesystem;

namespace tesk::app {
namespace {

// One dialog request as the desktop received it. where holds the folder or proposed path, and
// filters is empty for folder dialogs.
struct DialogCall {
  std::string kind, title, where, filters;
};

// Runs tasks at once on the caller's thread and drops timers. Each dialog records its request and
// returns the same preset answer.
class DialogDesktop final : public Desktop {
 public:
  void emitEvent(std::string_view, const Json&) override {}
  void runTask(std::function<void()> fn) override { fn(); }
  void runAfter(std::chrono::milliseconds, std::function<void()>) override {}
  void quit() override {}
  std::shared_ptr<WindowHandle> openPopup(const PopupSpec&) override { return nullptr; }
  std::optional<Rect> primaryWorkArea() override { return std::nullopt; }
  NativeWindow foregroundWindow() override { return 0; }
  void activateWindow(NativeWindow) override {}
  void setTray(TrayView) override {}
  Error addShortcut(const std::string&, std::function<void()>) override { return {}; }
  Error removeShortcut(const std::string&) override { return {}; }
  std::string openFileDialog(const std::string& title, const std::string& dir, const std::string& filters) override {
    calls.push_back({"open", title, dir, filters});
    return answer;
  }
  std::string saveFileDialog(const std::string& title, const std::string& path, const std::string& filters) override {
    calls.push_back({"save", title, path, filters});
    return answer;
  }
  std::string folderDialog(const std::string& title, const std::string& dir) override {
    calls.push_back({"folder", title, dir, ""});
    return answer;
  }
  std::string clipboardText() override { return clipboard; }
  bool openPath(const std::string&) override { return false; }

  std::string answer;  // what every dialog gives back ("" = cancelled)
  std::string clipboard;
  std::vector<DialogCall> calls;
};

using testing::readFile;
using testing::writeFile;

// HOME and XDG_CONFIG_HOME are pointed into the temporary folder, so exports and the ringtone
// folder stay inside it. Parts carries only the store, which leaves the service without an engine
// or phone core, and there is no main window.
class UiMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tesk-ui-methods-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "home");
    saveEnv("HOME");
    saveEnv("XDG_CONFIG_HOME");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    // The store path sits under the redirected config folder, where the ringtone folder is also
    // expected.
    store = config::Open((dir / "config/Morlind Tesk/settings.json").string());
    TeskService::Parts parts;
    parts.store = store.get();
    service = std::make_unique<TeskService>(parts);
    service->setDesktop(&desktop, nullptr);
    service->bind(methods);
    log::setSink([this](const std::string& line) { logLines.push_back(line); });
  }
  void TearDown() override {
    log::setSink({});
    // The service is destroyed before the variables are restored and the folder removed.
    service.reset();
    for (const auto& [name, value] : savedEnv) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    fs::remove_all(dir);
  }
  // nullopt records that the variable was unset, so TearDown unsets it rather than setting it
  // empty.
  void saveEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    savedEnv.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // Methods are reached by their full bound name. args is the JSON array text, with no arguments
  // by default.
  CallOutcome call(const std::string& method, const std::string& args = "[]") {
    return methods.call("main.TeskService." + method, args);
  }

  fs::path dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv;
  std::unique_ptr<config::Store> store;
  DialogDesktop desktop;
  BoundMethods methods;
  std::unique_ptr<TeskService> service;
  std::vector<std::string> logLines;
};

// Only checks that each name is registered, not what it does.
TEST_F(UiMethods, EveryMethodOfThePagesIsBound) {
  for (const char* name : {"AppInfo", "GetSettings", "SetSettings", "ResetSettings", "Status", "Calls", "ActiveCall",
                           "ListDevices", "Reconnect", "Dial", "Answer", "Reject", "Hangup", "ToggleMute", "ToggleHold",
                           "SwitchTo", "SendDTMF", "Transfer", "Pickup", "AttendedTransfer", "ToggleRecording",
                           "KeypadTone", "PreviewRingtone", "StopRingtone", "TestOutput", "PendingDial", "PopupInfo",
                           "PopupAction", "PickRingtone", "SaveTextFile", "PickFolder", "OpenPath", "ReadClipboard",
                           "Log", "ShowMain", "HideMain", "MinimiseMain", "CloseMain", "Quit", "CheckUpdate",
                           "InstallUpdate"}) {
    EXPECT_TRUE(methods.has(std::string("main.TeskService.") + name)) << name;
  }
}

// A RIFF WAVE file of 80 silent samples, 8 kHz mono 16-bit.
std::string silentWav() {
  // Writes v as little-endian bytes. For example, le(160, 4) gives the bytes 160, 0, 0, 0.
  auto le = [](uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  // 80 samples at 2 bytes each make 160 data bytes.
  const uint32_t data = 160;
  // The RIFF size is 36 plus the data size. The fmt chunk holds size 16, PCM format 1, 1 channel,
  // 8000 Hz, a byte rate of 8000 × 2 = 16000, a block align of 2 and 16 bits.
  return "RIFF" + le(36 + data, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) + le(16000, 4) +
         le(2, 2) + le(16, 2) + "data" + le(data, 4) + std::string(data, '\0');
}

TEST_F(UiMethods, PickRingtoneCopiesTheChoiceIntoTheRingtoneFolder) {
  const fs::path chosen = dir / "home/Música/meu toque.wav";
  writeFile(chosen, silentWav());

  desktop.answer = "";
  // A cancelled dialog returns the JSON empty string.
  EXPECT_EQ(call("PickRingtone"), (CallOutcome{true, "\"\""}));
  ASSERT_EQ(desktop.calls.size(), 1u);
  EXPECT_EQ(desktop.calls[0].kind, "open");
  EXPECT_EQ(desktop.calls[0].title, "Escolher toque");
  EXPECT_EQ(desktop.calls[0].filters, "Áudio (*.wav *.mp3 *.ogg)");

  desktop.answer = chosen.string();
  const fs::path copy = dir / "config/Morlind Tesk/toques/meu toque.wav";
  // The result is the JSON-encoded path of the copy in the ringtone folder, and its bytes must
  // match the chosen file.
  EXPECT_EQ(call("PickRingtone"), (CallOutcome{true, Json(copy.string()).dump()}));
  EXPECT_EQ(readFile(copy), silentWav());
  // The method stores nothing: the page saves the path with the ringtone choice.
  EXPECT_EQ(store->Get().Audio.CustomRingtone, "");
}

// A file that cannot ring is refused when it is picked, in Portuguese with what to do, and is not copied.
TEST_F(UiMethods, PickRingtoneRefusesAFileThatCannotRing) {
  // 256 KiB of bytes from an xor-shift generator with a fixed seed, so every run gets the same
  // noise.
  std::string noise(256 * 1024, '\0');
  uint32_t x = 2463534242u;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"ruido.mp3", noise}, {"ruido.ogg", noise}, {"curto.wav", "RIFF"}, {"vazio.mp3", ""}};
  for (const auto& c : cases) {
    const fs::path chosen = dir / "home" / c.name;
    writeFile(chosen, c.bytes);
    desktop.answer = chosen.string();
    CallOutcome out = call("PickRingtone");
    EXPECT_FALSE(out.ok) << c.name;
    // The message starts with the quoted file name and ends with the advice. The text "mp3:" must
    // not appear anywhere in it.
    EXPECT_TRUE(out.text.starts_with("\"" + std::string(c.name) + "\" não pode ser usado como toque: ")) << out.text;
    EXPECT_TRUE(out.text.ends_with("Escolha um arquivo WAV, MP3 ou Ogg Vorbis.")) << out.text;
    EXPECT_EQ(out.text.find("mp3:"), std::string::npos) << out.text;
    // A refused file leaves no copy in the ringtone folder.
    EXPECT_FALSE(fs::exists(dir / "config/Morlind Tesk/toques" / c.name)) << c.name;
  }
}

TEST_F(UiMethods, SaveTextFileProposesDownloadsAndWritesWhatThePageSent) {
  const std::string csv = "\xEF\xBB\xBF\"nome\";\"numero\";\"empresa\"\n\"Ana\";\"4001\";\"\"";
  // Creating Downloads makes it the proposed folder for the save dialog.
  fs::create_directories(dir / "home/Downloads");
  desktop.answer = "";
  EXPECT_EQ(call("SaveTextFile", Json::array({"contatos-morlind.csv", csv}).dump()), (CallOutcome{true, "\"\""}));
  ASSERT_EQ(desktop.calls.size(), 1u);
  EXPECT_EQ(desktop.calls[0].kind, "save");
  // The dialog proposes the suggested file name inside Downloads.
  EXPECT_EQ(desktop.calls[0].where, (dir / "home/Downloads/contatos-morlind.csv").string());

  const fs::path target = dir / "home/lista.csv";
  desktop.answer = target.string();
  EXPECT_EQ(call("SaveTextFile", Json::array({"contatos-morlind.csv", csv}).dump()),
            (CallOutcome{true, Json(target.string()).dump()}));
  EXPECT_EQ(readFile(target), csv);

  // The chosen folder does not exist, so the save fails with a message naming the file.
  desktop.answer = (dir / "home/sem-pasta/lista.csv").string();
  CallOutcome failed = call("SaveTextFile", Json::array({"x.csv", csv}).dump());
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.text.find("lista.csv"), std::string::npos) << failed.text;
}

TEST_F(UiMethods, PickFolderClearsTheBookmarkOnlyWhenAFolderIsChosen) {
  ASSERT_FALSE(store->Patch(R"({"calls":{"recordingsBookmark":"velho"}})").error);
  desktop.answer = "";
  // Cancelling returns "" and keeps the bookmark.
  EXPECT_EQ(call("PickFolder"), (CallOutcome{true, "\"\""}));
  EXPECT_EQ(store->Get().Calls.RecordingsBookmark, "velho");
  ASSERT_EQ(desktop.calls.size(), 1u);
  EXPECT_EQ(desktop.calls[0].kind, "folder");
  EXPECT_EQ(desktop.calls[0].title, "Pasta das gravações");

  // A folder that takes no file is refused when it is picked, with what to do (sysfs refuses even root).
  desktop.answer = "/sys";
  CallOutcome refused = call("PickFolder");
  // The refusal ends with the chosen path in parentheses, and the bookmark is still kept
  // afterwards.
  EXPECT_EQ(refused, (CallOutcome{false, "sem permissão para gravar ou ler nesse local; escolha outra pasta ou ajuste "
                                         "as permissões (/sys)"}));
  EXPECT_EQ(store->Get().Calls.RecordingsBookmark, "velho");

  const fs::path chosen = dir / "home/Gravações";
  fs::create_directories(chosen);
  desktop.answer = chosen.string();
  const auto before = store->Get().Calls.RecordingsDir;
  // A usable folder returns its JSON-encoded path and clears the bookmark.
  EXPECT_EQ(call("PickFolder"), (CallOutcome{true, Json(chosen.string()).dump()}));
  EXPECT_EQ(store->Get().Calls.RecordingsBookmark, "");
  EXPECT_EQ(store->Get().Calls.RecordingsDir, before) << "the page saves the folder itself";
  // The folder is empty afterwards, so the file written to test access was removed.
  EXPECT_TRUE(fs::is_empty(chosen)) << "the trial file is gone";
}

TEST_F(UiMethods, ClipboardAndLog) {
  desktop.clipboard = "sip:4001@pabx";
  // Clipboard text comes back as a JSON string.
  EXPECT_EQ(call("ReadClipboard"), (CallOutcome{true, "\"sip:4001@pabx\""}));
  // Log returns null and writes one WARN line that carries the page's message.
  EXPECT_EQ(call("Log", R"(["status: TypeError: x is null\n    at app.js:10"])"), (CallOutcome{true, "null"}));
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_NE(logLines[0].find(" WARN ui msg="), std::string::npos) << logLines[0];
  EXPECT_NE(logLines[0].find("TypeError: x is null"), std::string::npos) << logLines[0];
}

// Without an audio engine or a phone core the methods answer their fallbacks instead of failing
// the page's start-up; argument types are still checked.
TEST_F(UiMethods, FallbacksWithoutEngineOrPhone) {
  // Each case is called with the argument array ["1"].
  const std::vector<std::pair<std::string, CallOutcome>> cases = {
      {"ListDevices", {true, R"({"inputs":[],"outputs":[]})"}},
      {"KeypadTone", {true, "null"}},
      {"PreviewRingtone", {true, "null"}},
      {"StopRingtone", {true, "null"}},
      {"TestOutput", {true, "null"}},
      {"Calls", {true, "null"}},
      {"ActiveCall", {true, "\"\""}},
      {"Reject", {true, "null"}},
      {"Hangup", {true, "null"}},
      {"Dial", {false, "telefone indisponível"}},
  };
  for (const auto& [method, want] : cases) EXPECT_EQ(call(method, R"(["1"])"), want) << method;
  // Without a phone core, the status reports offline.
  EXPECT_EQ(call("Status"), (CallOutcome{true, R"({"state":"offline","text":"Desconectado"})"}));
  // A number where a string is expected fails, which shows argument types are still checked.
  EXPECT_FALSE(call("Dial", "[5]").ok);
  EXPECT_FALSE(call("SendDTMF", R"(["1", 2])").ok);
}

}  // namespace
}  // namespace tesk::app
