// The pages' methods served on this computer: audio devices and tones, the dialogs with the file
// work behind them, the clipboard and the log.
#include <chrono>
#include <filesystem>
#include <string>

#include "app/service/tesk_service.hpp"
#include "app/service/ui_bindings.hpp"
#include "app/service/ui_files.hpp"
#include "audio/decode.hpp"
#include "audio/engine.hpp"
#include "base/log.hpp"
#include "base/user_error_text.hpp"
#include "config/settings.hpp"

namespace tesk::app {

namespace {

constexpr auto kPreviewLength = std::chrono::seconds(4);
constexpr int kCheckRate = 8000;  // any rate proves the file decodes

// A method of one text argument that answers nothing.
template <typename F>
BoundMethod withText(F f) {
  return [f](const Json& args) -> Result<Json> {
    auto text = argAt<std::string>(args, 0);
    if (!text) return text.error();
    return f(*text);
  };
}

}  // namespace

void bindLocalMethods(TeskService& svc, BoundMethods& m) {
  const std::string p = TeskService::kMethodPrefix;

  m.bind(p + "ListDevices", [&svc](const Json&) -> Result<Json> {
    if (!svc.audio) return Json{{"inputs", Json::array()}, {"outputs", Json::array()}};
    return Json(svc.audio->ListDevices());
  });
  // A key tone of the dial pad: local only, nothing goes to the network.
  m.bind(p + "KeypadTone", withText([&svc](const std::string& key) {
    std::string first = firstCodePoint(key);
    if (svc.audio && !first.empty()) svc.audio->DTMFTone(first, false);
    return none();
  }));
  m.bind(p + "PreviewRingtone", [&svc](const Json&) {
    if (svc.audio) svc.audio->PreviewRingtone(kPreviewLength);
    return none();
  });
  m.bind(p + "StopRingtone", [&svc](const Json&) {
    if (svc.audio) svc.audio->StopRinging();
    return none();
  });
  m.bind(p + "TestOutput", withText([&svc](const std::string& device) {
    if (svc.audio) svc.audio->TestOutput(device);
    return none();
  }));

  // The dialogs run on the GUI thread while this request thread waits; other calls keep going.
  m.bind(p + "PickRingtone", [&svc](const Json&) -> Result<Json> {
    if (!svc.app) return Json("");
    std::string chosen = svc.app->openFileDialog("Escolher toque", "", "Áudio (*.wav *.mp3 *.ogg)");
    if (chosen.empty()) return Json("");
    // Told now, while the user still has the file in mind, not as a classic tone at the next call.
    if (auto decoded = audio::DecodeFile(chosen, kCheckRate); !decoded) {
      log::warn("toque recusado", "arquivo", chosen, "err", decoded.error());
      return fail("\"" + std::filesystem::path(chosen).filename().string() + "\" não pode ser usado como toque: " +
                  userErrorText(decoded.error()) + ". Escolha um arquivo WAV, MP3 ou Ogg Vorbis.");
    }
    return Json(adoptRingtone(chosen, config::Dir()));
  });
  m.bind(p + "SaveTextFile", [&svc](const Json& args) -> Result<Json> {
    auto name = argAt<std::string>(args, 0);
    if (!name) return name.error();
    auto content = argAt<std::string>(args, 1);
    if (!content) return content.error();
    if (!svc.app) return Json("");
    const std::string proposed = (std::filesystem::path(exportFolder()) / *name).string();
    auto saved = saveText(svc.app->saveFileDialog("Salvar arquivo", proposed, ""), *content);
    if (!saved) return saved.error();
    return Json(*saved);
  });
  m.bind(p + "PickFolder", [&svc](const Json&) -> Result<Json> {
    if (!svc.app) return Json("");
    std::string folder = svc.app->folderDialog("Pasta das gravações", "");
    if (folder.empty()) return Json("");
    // Told now: a folder that takes no file would only show when the first recording fails.
    if (Error err = checkWritableFolder(folder)) return err;
    clearRecordingsBookmark(*svc.store);
    return Json(folder);
  });
  m.bind(p + "OpenPath", withText([](const std::string& path) -> Result<Json> {
    if (Error err = openFolder(path)) return err;
    return none();
  }));
  m.bind(p + "ReadClipboard", [&svc](const Json&) -> Result<Json> {
    return Json(svc.app ? svc.app->clipboardText() : std::string());
  });
  m.bind(p + "Log", withText([](const std::string& msg) {
    log::warn("ui", "msg", msg);
    return none();
  }));
}

}  // namespace tesk::app
