#include "app/platform/application.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QLoggingCategory>
#include <QQuickWindow>
#include <QScreen>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QFile>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/platform/portuguese_qt.hpp"
#include "app/platform/asset_scheme.hpp"
#include "app/platform/global_shortcuts.hpp"
#include "app/platform/gui_thread.hpp"
#include "app/platform/notifier.hpp"
#include "app/platform/qt_log.hpp"
#include "app/platform/tray.hpp"
#include "base/child_process.hpp"
#include "base/log.hpp"
#include "base/stderr_queue.hpp"
#include "base/thread_start.hpp"

namespace tesk::app {

namespace {

constexpr auto handoverTimeout = std::chrono::seconds(10);
// How long a later start waits for an instance that is ending to let go of the lock.
constexpr auto endingWait = std::chrono::seconds(30);
constexpr auto drainLimit = std::chrono::seconds(30);
constexpr auto catchUpLimit = std::chrono::milliseconds(1500);
constexpr int maxWorkers = 32;

int signalPipe[2] = {-1, -1};

QString readText(const QString& resource) {
  QFile f(resource);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// When the last quit signal came (steady clock, ns), for the shutdown's record; 0: none.
std::atomic<std::int64_t> signalAtNs{0};

std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Wakes the quit watchdog: a quit signal came, or quitting began.
sem_t quitWake;
// Quit signals so far; one that comes after the shutdown has begun ends the process at once.
std::atomic<int> quitSignals{0};
static_assert(std::atomic<int>::is_always_lock_free, "counted in a signal handler");
// Set once the main loop serves events, and as quitting begins on the GUI thread; the watchdog reads them
// without touching the application.
std::atomic<bool> loopRunning{false};
std::atomic<bool> quitBegun{false};
// Quit signals counted when the shutdown began, whoever began it; -1 until then.
std::atomic<int> signalsAtShutdown{-1};
// Whoever takes it runs the shutdown handler: the GUI thread's quit, or the watchdog in its place. The other
// waits for shutdownDone: nothing the handler uses may go while it runs.
std::atomic<bool> shutdownTaken{false};
std::atomic<bool> shutdownDone{false};

// Takes the shutdown; false when someone else has.
bool takeShutdown() {
  if (shutdownTaken.exchange(true)) return false;
  signalsAtShutdown = quitSignals.load();
  return true;
}

void onSignal(int) {
  signalAtNs = steadyNs();  // clock_gettime: safe in a signal handler
  ++quitSignals;            // lock-free: safe in a signal handler
  char c = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
  ::sem_post(&quitWake);  // async-signal-safe
}

[[noreturn]] void endProcess(int status) {
  flushStderr(std::chrono::seconds(1));
  std::_Exit(status);
}

// The quit watchdog's thread: it waits for a quit signal, and ends the process when the GUI thread does not
// serve it (then running the shutdown itself), when the shutdown, whoever runs it, outlasts the hard limit,
// or when a further quit signal comes during the shutdown.
void watchQuits(std::function<void()> shutdown, std::chrono::milliseconds unanswered, std::chrono::milliseconds hung) {
  using std::chrono::steady_clock;
  constexpr auto kPoll = std::chrono::milliseconds(20);
  while (::sem_wait(&quitWake) != 0) {
  }
  // A signal that came while the program starts is served once the main loop runs; the time it has to
  // answer counts from then.
  while (!loopRunning && !quitBegun) std::this_thread::sleep_for(kPoll);
  const auto woken = steady_clock::now();
  const int signalsWhenWoken = quitSignals;
  // A second signal while the GUI thread does not answer is not waited out either.
  while (!quitBegun && steady_clock::now() - woken < unanswered && quitSignals <= signalsWhenWoken) {
    std::this_thread::sleep_for(kPoll);
  }
  bool ownShutdown = false;
  if (!quitBegun) {
    log::warn("encerramento: a interface não responde; encerrando sem ela", "espera_ms", unanswered.count());
    stopServingOtherThreads();
    if (shutdown && takeShutdown()) {
      // On a thread of its own, so that this one keeps the limit.
      auto runner = startThread([shutdown] {
        shutdown();
        shutdownDone = true;
      });
      if (!runner) {
        shutdown();
        endProcess(0);
      }
      runner->detach();
      ownShutdown = true;
    }
    if (!shutdownTaken) endProcess(0);  // nothing to shut down
  }
  for (const auto limit = woken + hung;; std::this_thread::sleep_for(kPoll)) {
    if (ownShutdown && shutdownDone) endProcess(0);
    const int atShutdown = signalsAtShutdown;
    if (atShutdown >= 0 && quitSignals > atShutdown) {
      log::warn("encerramento interrompido por um novo sinal");
      endProcess(1);
    }
    if (steady_clock::now() >= limit) {
      log::error("encerramento travado", "espera_ms", hung.count());
      endProcess(1);
    }
  }
}

void setQuitSignalHandler(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// Once per process: the quit signals write into signalPipe from here on.
void catchQuitSignals() {
  if (signalPipe[0] >= 0) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
  ::sem_init(&quitWake, 0, 0);
  setQuitSignalHandler(onSignal);
}

// A DRI render node is how Mesa and the other drivers reach a GPU; without one (virtual machines, remote
// desktops) OpenGL is emulated on the processor.
bool hasGpu() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

void Application::prepareProcess() {
  routeQtMessagesToLog();  // before Qt's first word
  // A quit asked for while Qt starts (a desktop session ending, a SIGTERM at once) is kept in the pipe and
  // served as soon as the main loop runs, instead of ending the process on the spot.
  catchQuitSignals();
  AssetScheme::registerScheme();
  // Chromium refuses to run its sandbox as root.
  const bool root = ::geteuid() == 0;
  if (root && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  // As root there is usually no GPU worth using, and without a GPU Chromium would only emulate one.
  const bool gpu = hasGpu();
  if ((root || !gpu) && !qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS")) {
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
  }
  // Every page comes from the one site the program serves: one renderer process serves them all. A popup
  // of its own would start a process per call and, as it closes, have the GUI thread wait on the web
  // engine's process launcher for that process's end, which has been seen never to come.
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --process-per-site");
  // The web engine's own texts in Brazilian Portuguese: Qt would hand it "pt" (Brazil being the language's
  // default country), which is no locale of its own.
  if (!qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").contains("--lang=")) {
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --lang=pt-BR");
  }
  // Without a GPU the page is drawn in software anyway; putting it on screen through emulated OpenGL would
  // draw every frame a second time on the processor.
  if (!gpu && !qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }
  // Key grabs, popup placement and window hints need X11; Wayland sessions run us through XWayland.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Qt's own logging stays at warnings and above, like ours.
  QLoggingCategory::setFilterRules("qt.webenginecontext.info=false");
}

Application::Application(int& argc, char** argv, AppOptions options)
    : opts_(std::move(options)),
      qapp_(std::make_unique<QApplication>(argc, argv)),
      pool_(new QThreadPool()),
      runner_(methods_, *pool_) {
  QCoreApplication::setApplicationName("morlind-tesk");
  QGuiApplication::setDesktopFileName("morlind-tesk");
  speakBrazilianPortuguese();
  // Closing the last visible window is not the end: windows hidden to the tray still count.
  qapp_->setQuitOnLastWindowClosed(false);
  if (!opts_.iconPath.isEmpty()) qapp_->setWindowIcon(QIcon(opts_.iconPath));
  pool_->setObjectName("tesk-workers");
  pool_->setMaxThreadCount(maxWorkers);
  notifier_ = std::make_unique<Notifier>(opts_.name);
  if (auto s = x11::qtSession()) {
    shortcuts_ = std::make_unique<GlobalShortcuts>(*s, [this](GlobalShortcuts::Action a) { runTask(std::move(a)); });
    qapp_->installNativeEventFilter(shortcuts_.get());
  }
  installSignalHandlers();
}

Application::~Application() {
  windows_.clear();
  tray_.reset();
  if (shortcuts_) qapp_->removeNativeEventFilter(shortcuts_.get());
  shortcuts_.reset();
  delete profile_;
  // A task that never returns keeps its pool alive rather than blocking the exit.
  if (pool_->waitForDone(0)) delete pool_;
  instance_.reset();
  qapp_.reset();
}

void Application::speakBrazilianPortuguese() {
  // Every text of the program is Brazilian Portuguese, so Qt's own dialogs (the file choosers) are too, whatever
  // the session's language: a dialog in another language in the middle of the program would only confuse.
  const QLocale brazil(QLocale::Portuguese, QLocale::Brazil);
  QLocale::setDefault(brazil);
  auto* qtTexts = new QTranslator(qapp_.get());
  if (qtTexts->load(brazil, "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    qapp_->installTranslator(qtTexts);
  } else {
    log::warn("traduções do Qt ausentes: os diálogos de arquivo ficam em inglês (pacote qt6-translations-l10n)");
  }
  // Installed last, so asked first: the texts Debian's translations lack (the pages' context menu).
  qapp_->installTranslator(new PortugueseQtTexts(qapp_.get()));
}

void Application::installSignalHandlers() {
  catchQuitSignals();
  if (signalPipe[0] < 0) return;
  signalNotifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qapp_.get());
  QObject::connect(signalNotifier_, &QSocketNotifier::activated, qapp_.get(), [this] {
    char c;
    [[maybe_unused]] auto n = ::read(signalPipe[0], &c, 1);
    quit();
  });
  startQuitWatchdog();
}

void Application::startQuitWatchdog() {
  // A GUI thread stuck in a call that does not return would otherwise keep a quit signal waiting forever,
  // and with it the registration, the calls and the instance lock of a program the desktop asked to end.
  // The thread is never joined: it only ever ends the process. One a process, as the signals are.
  static std::once_flag started;
  std::call_once(started, [this] {
    std::thread(watchQuits, opts_.onShutdown, opts_.unansweredQuitLimit, opts_.hungQuitLimit).detach();
  });
}

std::optional<int> Application::claimInstance(const QStringList& args) {
  if (opts_.instanceId.isEmpty()) return std::nullopt;
  instance_ = std::make_unique<SingleInstance>(
      opts_.instanceId, opts_.instanceDir.isEmpty() ? SingleInstance::defaultDir() : opts_.instanceDir);
  // The instance that started this one may still hold the lock on its way out: handing the arguments
  // over to it would leave nothing running once it has gone.
  Result<SingleInstance::Role> role = instance_->acquire(opts_.takeOverWait);
  if (!role) {
    // Better two instances than none.
    log::warn("instância única indisponível", "err", role.error());
    return std::nullopt;
  }
  if (*role == SingleInstance::Role::Secondary) {
    // An instance that is ending takes no hand-over: this one then runs in its place once it has gone. Until
    // then it has nothing to clean up, so a quit signal ends it at once.
    setQuitSignalHandler(SIG_DFL);
    Result<SingleInstance::Role> handed = instance_->handOver({args, QDir::currentPath()}, handoverTimeout, endingWait);
    setQuitSignalHandler(onSignal);
    if (!handed) {
      std::fprintf(stderr, "%s\n", handed.error().text().c_str());
      return 1;
    }
    if (*handed == SingleInstance::Role::Secondary) return 0;
  }
  QObject::connect(instance_.get(), &SingleInstance::received, qapp_.get(), [this](const Handover& h) {
    if (opts_.onSecondInstance) runTask([fn = opts_.onSecondInstance, h] { fn(h); });
  });
  return std::nullopt;
}

QWebEngineProfile* Application::profile() {
  if (profile_) return profile_;
  profile_ = new QWebEngineProfile(QStringLiteral("morlind-tesk"));
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/morlind-tesk/webview";
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + "/morlind-tesk/webview";
  profile_->setPersistentStoragePath(data);
  profile_->setCachePath(cache);
  // Every page comes from the executable; a disk cache would only copy it.
  profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  profile_->installUrlSchemeHandler(AssetScheme::name, new AssetScheme(opts_.webRoot, profile_));
  // Every page gets window.teskHost before its own scripts run.
  QWebEngineScript host;
  host.setName("tesk-host");
  host.setInjectionPoint(QWebEngineScript::DocumentCreation);
  host.setWorldId(QWebEngineScript::MainWorld);
  host.setRunsOnSubFrames(false);
  host.setSourceCode(readText(":/qtwebchannel/qwebchannel.js") + "\n" + readText(":/host/adapter.js"));
  profile_->scripts()->insert(host);
  return profile_;
}

std::shared_ptr<Window> Application::createWindow(const WindowOptions& options) {
  std::shared_ptr<Window> out;
  runOnGui([&] {
    for (const auto& w : windows_) {
      if (w->name() == options.name && !w->isClosed()) {
        out = w;
        return;
      }
    }
    out = std::make_shared<Window>(options, profile(), runner_, [this](Window* w) { windowGone(w); });
    windows_.push_back(out);
  });
  return out;
}

std::shared_ptr<Window> Application::window(const QString& name) const {
  return callOnGui<std::shared_ptr<Window>>([&]() -> std::shared_ptr<Window> {
    for (const auto& w : windows_) {
      if (w->name() == name && !w->isClosed()) return w;
    }
    return nullptr;
  });
}

void Application::windowGone(Window* gone) {
  // Called while the window's view is being destroyed; forget it once that has finished.
  postToGui([this, gone] {
    std::erase_if(windows_, [gone](const auto& w) { return w.get() == gone; });
    if (windows_.empty()) beginQuit();
  });
}

void Application::emitEvent(std::string_view name, const Json& payload) {
  QString text = QString::fromStdString(toJsonText(payload));
  QString n = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
  postToGui([this, n, text] {
    for (const auto& w : windows_) w->deliver(n, text);
  });
}

void Application::runTask(std::function<void()> fn) {
  pool_->start(std::move(fn));
}

void Application::quit() {
  runOnGui([this] { beginQuit(); });
}

void Application::beginQuit() {
  if (quitting_.exchange(true)) return;
  quitBegun = true;
  ::sem_post(&quitWake);
  if (opts_.onQuitting) opts_.onQuitting();
  if (instance_) instance_->refuseHandOvers();
  // The windows go at once; their pages stay loaded until the shutdown has sent them its last events.
  for (const auto& w : windows_) w->hide();
  QCoreApplication::quit();
}

bool Application::quitting() const { return quitting_; }

bool Application::waitPumpingEvents(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // Tasks that are finishing may still need the GUI thread (window and tray calls wait for it).
  const bool bounded = limit != std::chrono::milliseconds::max();
  const auto deadline = bounded ? std::chrono::steady_clock::now() + limit : std::chrono::steady_clock::time_point::max();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Application::letPagesCatchUp(std::chrono::milliseconds limit) {
  auto waiting = std::make_shared<int>(0);
  for (const auto& w : windows_) {
    if (w->catchUp([waiting] { --*waiting; })) ++*waiting;
  }
  if (!waitPumpingEvents([waiting] { return *waiting <= 0; }, limit)) {
    log::warn("encerramento: páginas sem resposta", "paginas", *waiting);
  }
}

int Application::run() {
  QTimer::singleShot(0, qapp_.get(), [this] {
    loopRunning = true;
    if (opts_.onStarted) runTask(opts_.onStarted);
  });
  const int status = qapp_->exec();
  beginQuit();  // however the loop ended
  using clock = std::chrono::steady_clock;
  const auto began = clock::now();
  auto msSince = [](clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t).count();
  };
  if (opts_.onShutdown) {
    if (takeShutdown()) {
      runTask([this] {
        opts_.onShutdown();
        shutdownDone = true;
      });
    }
    // Whoever runs it, what the shutdown uses goes only after it: the watchdog bounds the wait, ending the
    // process when the shutdown outlasts its limit.
    waitPumpingEvents([] { return shutdownDone.load(); }, std::chrono::milliseconds::max());
  }
  const auto shutdownMs = msSince(began);
  // The pages record what the shutdown told them (calls that ended with it) before they close.
  const auto pagesFrom = clock::now();
  letPagesCatchUp(catchUpLimit);
  const auto pagesMs = msSince(pagesFrom);
  auto open = windows_;
  for (const auto& w : open) w->close();
  if (!waitPumpingEvents([this] { return pool_->activeThreadCount() == 0; }, drainLimit)) {
    log::warn("encerramento: tarefas ainda em andamento");
  }
  stopServingOtherThreads();
  const std::int64_t signalAt = signalAtNs;
  log::info("encerramento", "ms", msSince(began), "telefone_ms", shutdownMs, "paginas_ms", pagesMs, "desde_o_sinal_ms",
            signalAt ? (steadyNs() - signalAt) / 1000000 : -1);
  return status;
}

std::optional<QRect> Application::primaryWorkArea() const {
  return callOnGui<std::optional<QRect>>([]() -> std::optional<QRect> {
    QScreen* s = QGuiApplication::primaryScreen();
    if (!s) return std::nullopt;
    return s->availableGeometry();
  });
}

Tray& Application::tray() {
  runOnGui([this] {
    if (!tray_) tray_ = std::make_unique<Tray>([this](Tray::Task t) { runTask(std::move(t)); });
  });
  return *tray_;
}

Notifier& Application::notifier() { return *notifier_; }

GlobalShortcuts* Application::shortcuts() { return shortcuts_.get(); }

QWidget* Application::dialogParent() const {
  if (QWidget* active = QApplication::activeWindow()) return active;
  for (const auto& w : windows_) {
    if (w->isVisible() && w->page()) return QWebEngineView::forPage(w->page());
  }
  return nullptr;
}

QString Application::openFileDialog(const QString& title, const QString& dir, const QString& filters) {
  return callOnGui<QString>([&] { return chooseFiles(dialogParent(), {.title = title, .where = dir, .filters = filters}).value(0); });
}

QString Application::saveFileDialog(const QString& title, const QString& suggestedPath, const QString& filters) {
  return callOnGui<QString>([&] {
    return chooseFiles(dialogParent(), {.mode = QFileDialog::AnyFile, .accept = QFileDialog::AcceptSave, .title = title,
                                        .where = suggestedPath, .filters = filters})
        .value(0);
  });
}

QString Application::folderDialog(const QString& title, const QString& dir) {
  return callOnGui<QString>(
      [&] { return chooseFiles(dialogParent(), {.mode = QFileDialog::Directory, .title = title, .where = dir}).value(0); });
}

QString Application::clipboardText() {
  return callOnGui<QString>([] { return QGuiApplication::clipboard()->text(); });
}

void Application::setClipboardText(const QString& text) {
  runOnGui([&] { QGuiApplication::clipboard()->setText(text); });
}

bool Application::openPath(const QString& path) {
  return openExternally(QUrl::fromLocalFile(path));
}

bool openExternally(const QUrl& url) {
  // Not QDesktopServices: it starts xdg-open through QProcess, which hands the child every descriptor
  // that is not close-on-exec, our SIP and RTP sockets among them.
  Error err = startDetached("xdg-open", {url.toString(QUrl::FullyEncoded).toStdString()});
  if (err) log::warn("abrir", "url", url.toString().toStdString(), "err", err);
  return !err;
}

}  // namespace tesk::app
