// Morlind Tesk: wires the settings store, the audio engine, the phone core and the desktop together,
// runs the main loop, and shuts everything down in order.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

// Before Qt: the phone core has a member named like Qt's "emit" keyword macro.
#include "phone/phone.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include "app/dial_target.hpp"
#include "app/platform/application.hpp"
#include "app/platform/notifier.hpp"
#include "app/platform/realtime_kit.hpp"
#include "app/platform/tray.hpp"
#include "app/service/desktop_files.hpp"
#include "app/service/live_core.hpp"
#include "app/service/qt_desktop.hpp"
#include "app/service/tesk_service.hpp"
#include "app/service/tray_model.hpp"
#include "app/update/program_file.hpp"
#include "audio/engine.hpp"
#include "config/store.hpp"
#include "phone/user_agent.hpp"

namespace {

using namespace tesk;
using namespace tesk::app;

constexpr auto instanceId = "io.morlind.tesk";

// "2026/12/13 23:10:00 <text>" on standard error: what a console shows when start-up fails.
void writeFatal(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
}

std::vector<std::string> toStd(const QStringList& list) {
  std::vector<std::string> out;
  for (const QString& s : list) out.push_back(s.toStdString());
  return out;
}

bool hasArg(const std::vector<std::string>& args, const std::string& wanted) {
  for (const auto& a : args) {
    if (a == wanted) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  phone::setDefaultUserAgent(std::string(kProductName) + " " + kAppVersion + " (linux)");

  // The desktop comes first here: a later instance hands its arguments over and ends before it
  // opens the settings or any audio device.
  Application::prepareProcess();
  TeskService* svc = nullptr;
  AppOptions opts;
  opts.iconPath = ":/assets/appicon.png";
  opts.instanceId = instanceId;
  if (startedByUpdate()) opts.takeOverWait = std::chrono::seconds(30);
  opts.onSecondInstance = [&svc](const Handover& h) { svc->onSecondInstance(toStd(h.args)); };
  opts.onStarted = [&svc] { svc->onStarted(); };
  opts.onShutdown = [&svc] { svc->onAppShutdown(); };
  // Every way of quitting (the menu, a page, a signal, the last window's end) is the same quit to the service.
  opts.onQuitting = [&svc] {
    if (svc) svc->setQuitting(true);
  };
  Application app(argc, argv, opts);
  QStringList qargs;
  for (const auto& a : args) qargs << QString::fromStdString(a);
  if (auto status = app.claimInstance(qargs)) return *status;

  std::unique_ptr<config::Store> store = config::Open();

  auto engineOrError = audio::NewEngine();
  if (!engineOrError) {
    writeFatal(engineOrError.error().text());
    return 1;
  }
  std::unique_ptr<audio::Engine> engine = std::move(*engineOrError);

  DBusNotifications notifications(app.notifier());
  const std::string program = QCoreApplication::applicationFilePath().toStdString();
  AutostartEntry autostart(xdgConfigHome(), program);
  TeskService service({store.get(), engine.get(), &notifications, &autostart, &systemClock(), program});
  svc = &service;
  // Declared before the phone core, which speaks to it through the service, so that it outlives the core.
  QtDesktop desktop(app);

  // The shutdown (in run()) closes the phone core: none of its threads is left to emit into the desktop or
  // the service when they go.
  phone::PhoneOptions phoneOptions;
  phoneOptions.realtime = makeRealtimeByKit;
  std::unique_ptr<phone::Phone> phoneCore = phone::Phone::New(
      engine.get(),
      [&service](const std::string& name, const nlohmann::json& payload) { service.onPhoneEvent(name, Json(payload)); },
      phoneOptions);
  LiveCore core(phoneCore.get(), engine.get());
  service.setPhone(phoneCore.get(), &core);

  // Kept before any page exists, so the main page's one PendingDial call always finds it.
  if (std::string target = dialTarget(args); !target.empty()) service.setPendingDial(target);

  const config::Settings initial = store->Get();
  service.bind(app.methods());

  WindowOptions mainOpts;
  mainOpts.name = "main";
  mainOpts.title = kProductName;
  mainOpts.path = "/";
  mainOpts.width = 400;
  mainOpts.height = 680;
  mainOpts.minWidth = 360;
  mainOpts.minHeight = 560;
  mainOpts.frameless = true;
  mainOpts.background = QColor(0x0F, 0x11, 0x17);
  mainOpts.alwaysOnTop = initial.App.AlwaysOnTop;
  mainOpts.hidden = initial.App.StartMinimized || hasArg(args, "--hidden");
  std::shared_ptr<Window> mainWindow = app.createWindow(mainOpts);
  service.setDesktop(&desktop, windowHandle(mainWindow));
  mainWindow->setClosingHook([&service] { return service.onMainWindowClosing(); });

  Tray& tray = app.tray();
  tray.setIcon(QString::fromStdString(trayPicturePath("offline", [](const std::string& p) {
    return QFile::exists(QString::fromStdString(p));
  })));
  tray.setTooltip(kProductName);
  tray.setClickHandlers([&service] { service.onTrayClick(); }, [&service] { service.onTrayDoubleClick(); });
  tray.show();
  service.refreshTray();
  // Once the main window has had its turn, a popup page waits loaded for the first call.
  desktop.preparePopupAfter(std::chrono::seconds(2));

  const int status = app.run();
  if (status != 0) {
    writeFatal("o laço principal terminou com o estado " + std::to_string(status));
    return 1;
  }
  engine->Close();
  return 0;
}
