#pragma once
// Recording stand-ins for the desktop, its windows and the phone core, and a service over a real
// settings store in a temporary folder.
#include <atomic>
#include <filesystem>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/service/core_link.hpp"
#include "app/service/desktop.hpp"
#include "app/service/desktop_files.hpp"
#include "app/service/tesk_service.hpp"
#include "config/store.hpp"

namespace tesk::app::testing {

// Everything the stand-ins were asked to do, in order, as short texts ("main.show", "emit status").
class Journal {
 public:
  void add(std::string entry);
  std::vector<std::string> entries() const;
  bool has(const std::string& entry) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

class FakeWindow final : public WindowHandle {
 public:
  FakeWindow(std::string name, Journal& journal, NativeWindow id) : name_(std::move(name)), j_(journal), id_(id) {}
  void show() override { visible = true; j_.add(name_ + ".show"); }
  void hide() override { visible = false; j_.add(name_ + ".hide"); }
  void minimise() override { j_.add(name_ + ".minimise"); }
  void restore() override { j_.add(name_ + ".restore"); }
  void focus() override { focused = true; j_.add(name_ + ".focus"); }
  void close() override { closed = true; j_.add(name_ + ".close"); }
  bool isVisible() const override { return visible; }
  bool isFocused() const override { return focused; }
  int height() const override { return closed ? 0 : reportedHeight; }
  void move(int x, int y) override { position = {x, y}; }
  void setAlwaysOnTop(bool on) override { j_.add(name_ + (on ? ".above on" : ".above off")); }
  void setAttention(bool on) override { j_.add(name_ + (on ? ".flash on" : ".flash off")); }
  NativeWindow nativeId() const override { return closed ? 0 : id_; }

  bool visible = false;
  bool focused = false;
  std::atomic<bool> closed{false};
  int reportedHeight = kPopupHeight;
  Point position;

 private:
  std::string name_;
  Journal& j_;
  NativeWindow id_;
};

class FakeDesktop final : public Desktop {
 public:
  explicit FakeDesktop(Journal& j) : j_(j) {}

  void emitEvent(std::string_view name, const Json& payload) override;
  // Tasks and timers are kept until the test runs them.
  void runTask(std::function<void()> fn) override;
  void runAfter(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void quit() override { j_.add("quit"); }
  std::shared_ptr<WindowHandle> openPopup(const PopupSpec& spec) override;
  std::optional<Rect> primaryWorkArea() override { return workArea; }
  NativeWindow foregroundWindow() override { return foreground.load(); }
  void activateWindow(NativeWindow w) override {
    foreground = w;
    j_.add("activate " + std::to_string(w));
  }
  void setTray(TrayView view) override;
  Error addShortcut(const std::string& accelerator, std::function<void()> action) override;
  Error removeShortcut(const std::string& accelerator) override;
  std::string openFileDialog(const std::string&, const std::string&, const std::string&) override { return {}; }
  std::string saveFileDialog(const std::string&, const std::string&, const std::string&) override { return {}; }
  std::string folderDialog(const std::string&, const std::string&) override { return {}; }
  std::string clipboardText() override { return {}; }
  bool openPath(const std::string&) override { return false; }

  void runTasks();  // runs the queued tasks (and what they queue) until none is left
  std::vector<std::pair<std::string, Json>> events() const;
  std::vector<Json> eventsNamed(const std::string& name) const;

  bool tasksAtOnce = false;  // run each task inside runTask, as a fast worker might
  std::optional<Rect> workArea = Rect{0, 0, 1920, 1040};
  std::atomic<NativeWindow> foreground{0};
  std::map<std::string, std::shared_ptr<FakeWindow>> popups;
  std::vector<PopupSpec> popupSpecs;
  std::vector<std::chrono::milliseconds> timers;
  std::optional<TrayView> tray;
  std::map<std::string, std::function<void()>> shortcuts;
  std::vector<std::string> heldElsewhere;  // accelerators another program holds

 private:
  Journal& j_;
  mutable std::mutex mu_;
  std::vector<std::function<void()>> tasks_;
  std::vector<std::pair<std::string, Json>> events_;
  NativeWindow nextId_ = 100;
};

class FakeCore final : public CoreLink {
 public:
  explicit FakeCore(Journal& j) : j_(j) {}
  void configureAudio(const config::Audio&) override { j_.add("engine.configure"); }
  void configurePhone(const config::Settings&) override { j_.add("phone.configure"); }
  void reopenCallAudio() override { j_.add("phone.applyAudio"); }
  std::vector<CallView> calls() override { return callList; }
  void answer(const std::string& id) override { j_.add("phone.answer " + id); }
  void reject(const std::string& id) override { j_.add("phone.reject " + id); }
  void hangup(const std::string& id) override { j_.add("phone.hangup " + id); }
  void reconnect() override { j_.add("phone.reconnect"); }
  void shutdown() override { j_.add("phone.shutdown"); }

  std::vector<CallView> callList;

 private:
  Journal& j_;
};

class FakeAutostart final : public Autostart {
 public:
  explicit FakeAutostart(Journal& j) : j_(j) {}
  Result<bool> enabled() override { return on; }
  Error enable() override;
  Error disable() override;

  bool on = false;
  std::string failure;  // non-empty: changes fail with this text

 private:
  Journal& j_;
};

class FakeNotifications final : public NotificationService {
 public:
  explicit FakeNotifications(Journal& j) : j_(j) {}
  Error send(const std::string& id, const std::string& title, const std::string& body) override;
  std::vector<std::string> ids;

 private:
  Journal& j_;
};

// A service with every stand-in wired and a store in its own temporary folder.
struct Rig {
  // settingsFile: the settings file's text before the store opens it; none when nullopt.
  explicit Rig(const std::optional<std::string>& settingsFile = std::nullopt);
  ~Rig();
  // Writes the patch through the store directly (no reactions).
  void setSettings(const std::string& patchJson);

  std::filesystem::path dir;
  Journal journal;
  std::unique_ptr<config::Store> store;
  FakeDesktop desktop{journal};
  FakeCore core{journal};
  FakeAutostart autostart{journal};
  FakeNotifications notifications{journal};
  std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>("main", journal, 1);
  std::unique_ptr<TeskService> service;
};

// A call snapshot as the phone core sends it.
Json callInfo(const std::string& id, const std::string& direction, const std::string& state,
              const std::string& number = "100", const std::string& name = "Ana", bool missed = false);

}  // namespace tesk::app::testing
