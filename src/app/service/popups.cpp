// Incoming-call popups: opening, stacking, closing, and keeping the user's focus where it was.
#include <algorithm>

#include "app/service/popup_layout.hpp"
#include "app/service/tesk_service.hpp"

namespace tesk::app {

void TeskService::openPopup(const Json& callInfo) {
  // Copied once, so every check below sees the same notification settings even if they change
  // meanwhile.
  const config::Notifications n = store->Get().Notifications;
  const CallView call = CallView::from(callInfo);
  if (n.ShowWindowOnIncoming) showMain("call");
  if (n.FlashTaskbar && main && !main->isFocused()) main->setAttention(true);
  // With popups off, a native notification may stand in, and nothing is recorded in popupInfo_.
  if (!n.PopupOnIncoming) {
    if (n.NativeNotification) notify("Chamada recebida", callerLabel(call));
    return;
  }
  std::size_t open = 0;
  {
    std::lock_guard lock(mu_);
    // Recorded before the window opens, so that PopupInfo below finds the call.
    popupInfo_[call.id] = callInfo;
    open = popups_.size();
  }
  // First guess at the fixed height, after the popups already open: with two open the offset is 2
  // × (kPopupHeight + kPopupGap). placePopups then corrects this with the real heights.
  const Point first = popupPos(static_cast<int>(open) * (kPopupHeight + kPopupGap), kPopupHeight);
  // Read before the popup opens, so that focus can later go back to the window the user was in.
  const NativeWindow previous = app->foregroundWindow();
  Result<Json> content = PopupInfo(call.id);
  auto popup = app->openPopup({"popup-" + call.id, "Chamada de " + callerLabel(call), "/popup.html#" + call.id, first,
                               content ? *content : Json()});
  if (!popup) return;
  {
    std::lock_guard lock(mu_);
    popups_[call.id] = popup;
    popupOrder_.push_back(call.id);
  }
  placePopups();
  // Laid out again after kPopupRelayout, once the page may report a different height.
  app->runAfter(kPopupRelayout, [this] { placePopups(); });
  app->runTask([this, previous, popup] { keepForeground(previous, popup); });
}

// Drops the id from all three records under one lock, then closes the window and relays the rest
// outside it. Returns false when no window was recorded, though the info and order entries are
// still removed.
bool TeskService::closePopup(const std::string& id) {
  std::shared_ptr<WindowHandle> popup;
  {
    std::lock_guard lock(mu_);
    if (auto it = popups_.find(id); it != popups_.end()) {
      popup = it->second;
      popups_.erase(it);
    }
    popupInfo_.erase(id);
    if (auto it = std::find(popupOrder_.begin(), popupOrder_.end(), id); it != popupOrder_.end()) popupOrder_.erase(it);
  }
  if (!popup) return false;
  popup->close();
  placePopups();
  return true;
}

void TeskService::placePopups() {
  std::vector<std::shared_ptr<WindowHandle>> windows;
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : popupOrder_) {
      if (auto it = popups_.find(id); it != popups_.end()) windows.push_back(it->second);
    }
  }
  int offset = 0;
  for (const auto& w : windows) {
    // A window reporting no height, such as one already closed, counts at the default height, so
    // the next one still stacks below it.
    int h = w->height();
    if (h <= 0) h = kPopupHeight;
    const Point p = popupPos(offset, h);
    w->move(p.x, p.y);
    offset += h + kPopupGap;
  }
}

Point TeskService::popupPos(int offset, int height) {
  const std::string setting = store->Get().Notifications.PopupPosition;
  return popupPosition(setting, app ? app->primaryWorkArea() : std::nullopt, offset, height);
}

// At each delay in kFocusChecks, focus goes back to the previous window whenever the popup has
// taken the foreground. It stops when no previous window was known or the popup no longer has a
// native window.
void TeskService::keepForeground(NativeWindow previous, std::shared_ptr<WindowHandle> popup) {
  if (previous == 0 || !popup) return;
  const Context ctx = Context::background();
  for (auto wait : kFocusChecks) {
    clock.sleep(ctx, wait);
    const NativeWindow self = popup->nativeId();
    if (self == 0) return;
    if (app->foregroundWindow() == self) app->activateWindow(previous);
  }
}

}  // namespace tesk::app
