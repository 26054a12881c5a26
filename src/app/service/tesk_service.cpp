/*
 * Wires the service to the phone core and the desktop, then turns phone events into popup,
 * main-window, notification and tray reactions before passing each event on to the pages. Shared
 * state sits behind mu_ and is read through getters that return copies, while the pointers set at
 * start-up are read without a lock. desktopReady_ drops every event until setDesktop has run.
 */
#include "app/service/tesk_service.hpp"

#include <chrono>

#include "app/service/desktop_files.hpp"

namespace tesk::app {

TeskService::TeskService(Parts parts)
    : store(parts.store), audio(parts.audio), notifier(parts.notifier), autostart(parts.autostart),
      clock(*parts.clock),
      programPath(std::move(parts.programPath)) {}

TeskService::~TeskService() = default;

void TeskService::setPhone(phone::Phone* p, CoreLink* c) {
  phone = p;
  core = c;
}

void TeskService::setDesktop(Desktop* desktop, std::shared_ptr<WindowHandle> mainWindow) {
  app = desktop;
  main = std::move(mainWindow);
  // The release store pairs with the acquire load in onPhoneEvent, so a phone thread that sees
  // true also sees app and main; a null desktop keeps events dropped.
  desktopReady_.store(app != nullptr, std::memory_order_release);
}

void TeskService::onPhoneEvent(const std::string& name, const Json& payload) {
  // The phone core may speak before the desktop exists; nobody could hear it then.
  if (!desktopReady_.load(std::memory_order_acquire)) return;
  if (name == "call") {
    const CallView call = CallView::from(payload);
    // An incoming call that has been picked up loses its popup; the main window is raised only
    // when a popup was actually closed and the setting asks for it.
    if (call.direction == "in" && (call.state == "active" || call.state == "answering")) {
      if (closePopup(call.id) && store->Get().Notifications.FocusWindowOnAnswer) showMain("call");
    }
    refreshTray();
  } else if (name == "ended") {
    const CallView call = CallView::from(payload);
    closePopup(call.id);
    if (main) main->setAttention(false);
    if (call.missed && store->Get().Notifications.MissedCallNotification) notify("Chamada perdida", callerLabel(call));
    refreshTray();
  } else if (name == "status") {
    {
      std::lock_guard lock(mu_);
      // A payload that is not an object clears both fields instead of keeping the old status.
      status_.state = payload.is_object() ? payload.value("state", "") : "";
      status_.text = payload.is_object() ? payload.value("text", "") : "";
    }
    refreshTray();
  } else if (name == "incoming") {
    openPopup(payload);
    refreshTray();
  }
  // Every event, whether handled above or not, reaches the pages after the window and tray
  // reactions.
  app->emitEvent(name, payload);
}

void TeskService::showMain(const std::string& view) {
  if (!main) return;
  main->show();
  main->restore();
  main->focus();
  if (!view.empty() && app) app->emitEvent("navigate", view);
}

void TeskService::toggleMain() {
  // A window that is visible but behind another one is brought forward instead of being hidden.
  if (main && main->isVisible() && main->isFocused()) {
    main->hide();
    return;
  }
  showMain("");
}

void TeskService::dial(const std::string& target) {
  showMain("dialer");
  if (app) app->emitEvent("dial", target);
}

void TeskService::notify(const std::string& title, const std::string& body) {
  if (!notifier || !app) return;
  // title and body are captured by copy because the task runs after this call returns; the
  // nanosecond stamp gives each notification its own id.
  app->runTask([this, title, body] {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    // Best effort: a desktop without a notification service simply shows nothing.
    (void)notifier->send("mrd-" + std::to_string(ns), title, body);
  });
}

std::string TeskService::PendingDial() {
  std::string target;
  bool firstPage = false;
  {
    std::lock_guard lock(mu_);
    // Taking the target leaves it empty, so only the first ask after setPendingDial gets it;
    // startNoticesTold_ reads false only on the very first call.
    target = std::exchange(pendingDial_, std::string());
    firstPage = !std::exchange(startNoticesTold_, true);
  }
  // The main page asks once, when its event handlers are in place: the first time is when a notice
  // from start-up reaches it.
  if (firstPage) tellUnreadableSettings();
  return target;
}

void TeskService::setPendingDial(const std::string& target) {
  std::lock_guard lock(mu_);
  pendingDial_ = target;
}

StatusView TeskService::lastStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

bool TeskService::isQuitting() const {
  std::lock_guard lock(mu_);
  return quitting_;
}

void TeskService::setQuitting(bool on) {
  std::lock_guard lock(mu_);
  quitting_ = on;
}

std::vector<std::string> TeskService::popupIds() const {
  std::lock_guard lock(mu_);
  return popupOrder_;
}

std::vector<std::string> TeskService::activeShortcuts() const {
  std::lock_guard lock(shortcutsMu_);
  return shortcuts_;
}

std::map<std::string, std::string> TeskService::inactiveShortcuts() const {
  std::lock_guard lock(shortcutsMu_);
  return inactiveShortcuts_;
}

}  // namespace tesk::app
