// Morlind Tesk: starts the desktop application with the service methods the pages call.
#include <QStringList>

#include "app/dial_target.hpp"
#include "app/platform/application.hpp"

namespace {

constexpr auto appVersion = "2.0.6";
constexpr auto instanceId = "io.morlind.tesk";

std::vector<std::string> toStd(const QStringList& list) {
  std::vector<std::string> out;
  for (const QString& s : list) out.push_back(s.toStdString());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tesk::app;
  QStringList args;
  for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);

  Application::prepareProcess();
  Application* appPtr = nullptr;
  AppOptions opts;
  opts.iconPath = ":/assets/appicon.png";
  opts.instanceId = instanceId;
  opts.onSecondInstance = [&appPtr](const Handover& h) {
    auto main = appPtr->window("main");
    if (!main) return;
    main->show();
    main->restore();
    main->focus();
    std::string target = dialTarget(toStd(h.args));
    if (!target.empty()) appPtr->emitEvent("dial", target);
  };
  Application app(argc, argv, opts);
  appPtr = &app;
  if (auto status = app.claimInstance(args)) return *status;

  app.methods().bindService("main.TeskService", {
      {"AppInfo", [](const Json&) -> tesk::Result<Json> {
         return Json{{"version", appVersion}, {"platform", "linux"}, {"dataDir", ""}, {"opus", false},
                     {"engine", "tesk-core"}};
       }},
  });

  WindowOptions main;
  main.name = "main";
  main.title = "Morlind Tesk";
  main.path = "/";
  main.width = 400;
  main.height = 680;
  main.minWidth = 360;
  main.minHeight = 560;
  main.frameless = true;
  main.background = QColor(0x0F, 0x11, 0x17);
  main.hidden = args.contains("--hidden");
  app.createWindow(main);
  return app.run();
}
