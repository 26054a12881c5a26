#include "stand_ins.hpp"

#include <algorithm>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace tesk::app::testing {

void Journal::add(std::string entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
}

// Returns a copy taken under the lock, so the caller can look through it while other threads keep
// adding.
std::vector<std::string> Journal::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

bool Journal::has(const std::string& entry) const {
  std::lock_guard lock(mu_);
  return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
}

void Journal::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

// The inner scope releases mu_ before the journal takes its own mutex, so the two locks are never
// held at once.
void FakeDesktop::emitEvent(std::string_view name, const Json& payload) {
  {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), payload);
  }
  j_.add("emit " + std::string(name));
}

void FakeDesktop::runTask(std::function<void()> fn) {
  // In this mode the task runs on the caller's thread and never reaches the queue.
  if (tasksAtOnce) {
    fn();
    return;
  }
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(fn));
}

// The delay is only recorded in timers. The function joins the same queue as runTask, so runTasks
// fires it without waiting. It is queued even when tasksAtOnce is set.
void FakeDesktop::runAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  timers.push_back(delay);
  tasks_.push_back(std::move(fn));
}

// Each round swaps the queue out under the lock and runs the batch without it, so a task may queue
// more work without deadlocking. If task A queues B, round one runs A, round two runs B and round
// three finds nothing and returns.
void FakeDesktop::runTasks() {
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(tasks_);
    }
    if (batch.empty()) return;
    for (auto& t : batch) t();
  }
}

// The first popup gets id 100 and the next gets 101. Opening the same name again replaces the map
// entry, while popupSpecs keeps every spec.
std::shared_ptr<WindowHandle> FakeDesktop::openPopup(const PopupSpec& spec) {
  auto w = std::make_shared<FakeWindow>(spec.name, j_, nextId_++);
  w->position = spec.position;
  w->visible = true;
  popups[spec.name] = w;
  popupSpecs.push_back(spec);
  j_.add("open " + spec.name);
  return w;
}

void FakeDesktop::setTray(TrayView view) {
  tray = std::move(view);
  j_.add("tray");
}

Error FakeDesktop::addShortcut(const std::string& accelerator, std::function<void()> action) {
  // The held-elsewhere check comes first, so an accelerator that is both held elsewhere and
  // registered reports the first failure. A duplicate fails and keeps the earlier action.
  if (std::find(heldElsewhere.begin(), heldElsewhere.end(), accelerator) != heldElsewhere.end()) {
    return fail(accelerator + " está em uso por outro programa");
  }
  if (shortcuts.contains(accelerator)) return fail(accelerator + " já está registrado");
  shortcuts[accelerator] = std::move(action);
  j_.add("grab " + accelerator);
  return {};
}

Error FakeDesktop::removeShortcut(const std::string& accelerator) {
  // erase returns 0 for an unknown accelerator, which fails and adds no journal entry.
  if (!shortcuts.erase(accelerator)) return fail("not registered");
  j_.add("ungrab " + accelerator);
  return {};
}

std::vector<std::pair<std::string, Json>> FakeDesktop::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// Filters a copy from events(), so mu_ is not held while matching.
std::vector<Json> FakeDesktop::eventsNamed(const std::string& name) const {
  std::vector<Json> out;
  for (const auto& [n, p] : events()) {
    if (n == name) out.push_back(p);
  }
  return out;
}

Error FakeAutostart::enable() {
  // The attempt is journaled before the failure check, so a failed change still appears in the
  // journal and leaves on unchanged.
  j_.add("autostart.enable");
  if (!failure.empty()) return fail(failure);
  on = true;
  return {};
}

Error FakeAutostart::disable() {
  j_.add("autostart.disable");
  if (!failure.empty()) return fail(failure);
  on = false;
  return {};
}

Error FakeNotifications::send(const std::string& id, const std::string& title, const std::string& body) {
  ids.push_back(id);
  j_.add("notify " + title + ": " + body);
  return {};
}

Rig::Rig(const std::optional<std::string>& settingsFile) {
  std::random_device rd;
  // A random number in the folder name keeps rigs from sharing a folder.
  dir = std::filesystem::temp_directory_path() / ("tesk-svc-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  // The temporary stream is flushed and closed at the end of this statement, before the store
  // opens the file.
  if (settingsFile) std::ofstream(dir / "settings.json", std::ios::binary) << *settingsFile;
  store = config::Open((dir / "settings.json").string());
  service = std::make_unique<TeskService>(
      TeskService::Parts{store.get(), nullptr, &notifications, &autostart, &systemClock(), ""});
  service->setPhone(nullptr, &core);
  service->setDesktop(&desktop, main);
}

Rig::~Rig() {
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  std::filesystem::remove_all(dir, ec);
}

// ASSERT_FALSE on failure returns only from this helper, so the calling test goes on running.
void Rig::setSettings(const std::string& patchJson) { ASSERT_FALSE(store->Patch(patchJson).error); }

Json callInfo(const std::string& id, const std::string& direction, const std::string& state, const std::string& number,
              const std::string& name, bool missed) {
  return Json{{"id", id},         {"direction", direction}, {"number", number}, {"name", name},
              {"state", state},   {"missed", missed},       {"extra", {{"waiting", false}}}};
}

}  // namespace tesk::app::testing
