/*
 * Runs the program's self-update. init validates the key, server address, version and program
 * path, then starts a thread that checks the manifest after a first delay and then at each
 * interval, announcing newer releases. check fetches the manifest and stores the latest result and
 * artifact under mu_. install reuses that stored artifact, checking again when there is none, then
 * downloads it into a staged file while hashing it, verifies it, swaps and starts the new program,
 * and asks the application to quit. Cancelling life_ ends the loop and any transfer.
 */
#include "app/update/updater.hpp"

#include <cstdlib>

#include "app/update/build_options.hpp"
#include "app/update/https_client.hpp"
#include "app/update/signature.hpp"
#include "app/update/url.hpp"
#include "app/update/version.hpp"
#include "base/log.hpp"

namespace tesk::app {

namespace {

constexpr const char* kManifestPath = "/tesk/update/stable.json";
constexpr const char* kNotSupported = "atualização automática não disponível nesta versão";
constexpr const char* kAlreadyInstalling = "a atualização já está em andamento";
constexpr const char* kCallExists = "termine a chamada antes de atualizar";
// The download site is appended to this text, so the message ends with the address to fetch from.
constexpr const char* kProtectedFolder =
    "esta instalação fica numa pasta protegida do Windows e não se atualiza sozinha. Baixe o instalador novo em ";
constexpr const char* kNothingToInstall = "nenhuma atualização disponível";
constexpr const char* kCallArrived = "chegou uma chamada durante o download; a atualização fica para depois";

std::string withoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

UpdaterOptions defaultUpdaterOptions(std::string currentVersion) {
  UpdaterOptions o;
  o.currentVersion = std::move(currentVersion);
  o.publicKey = build::kUpdatePublicKey;
  o.serverAddress = build::kUpdateServer;
  o.downloadSite = build::kUpdateSite;
  o.programPath = runningProgramPath();
  o.arguments = runningProgramArguments();
  // When the build takes its update settings from the environment, these variables replace the
  // server and key and add a CA file. An unset variable gives an empty text, and an empty key
  // leaves self-update off in init.
  if constexpr (build::kUpdateFromEnvironment) {
    auto env = [](const char* name) -> std::string {
      const char* v = std::getenv(name);
      return v ? v : "";
    };
    o.serverAddress = env("TESK_UPDATE_TEST_SERVER");
    o.publicKey = env("TESK_UPDATE_TEST_KEY");
    o.caFile = env("TESK_UPDATE_TEST_CA");
  }
  return o;
}

Updater::Updater(UpdaterOptions options, UpdaterHooks hooks)
    : opts_(std::move(options)), hooks_(std::move(hooks)), life_(Context::background().withCancel()) {}

Updater::~Updater() {
  // Cancelling first ends the loop's sleep and any transfer in progress, so the join below can
  // return.
  life_.cancel();
  if (loop_.joinable()) loop_.join();
}

bool Updater::ready() const {
  std::lock_guard lock(mu_);
  return ready_;
}

void Updater::init() {
  // An empty key turns self-update off without a warning. A call after a successful init does
  // nothing, so a second loop thread is not started.
  if (opts_.publicKey.empty() || ready()) return;
  auto key = decodeBase64(opts_.publicKey);
  // A key that decodes to the wrong size is turned into an error so that both failures take the
  // warning path below.
  if (key && key->size() != 32) key = fail("an Ed25519 public key has 32 bytes, not " + std::to_string(key->size()));
  if (!key) {
    log::warn("atualização: chave pública inválida", "err", key.error());
    return;
  }
  auto url = parseUrl(withoutTrailingSlash(opts_.serverAddress) + kManifestPath);
  // An http server address is refused: the manifest is fetched only over HTTPS.
  if (url && url->scheme != "https") url = fail("the update server must be reached over HTTPS");
  if (!url) {
    log::warn("atualização: provedor", "err", url.error());
    return;
  }
  auto version = parseVersion(opts_.currentVersion);
  // The version and program path are checked up front so that fetchRelease and install can rely on
  // them. Either failure logs a warning and leaves ready_ false.
  Error initErr = version ? Error() : version.error();
  if (!initErr && opts_.programPath.empty()) initErr = fail("the program's file is unknown");
  if (initErr) {
    log::warn("atualização: init", "err", initErr);
    return;
  }
  // Leftovers of an earlier swap are removed only once the configuration is known to be usable.
  removeUpdateLeftovers(opts_.programPath);
  key_ = std::move(*key);
  // key_ and manifestUrl_ are written before ready_ is set and before the thread starts. Code that
  // runs after ready() returns true reads them without the lock.
  manifestUrl_ = url->text();
  {
    std::lock_guard lock(mu_);
    ready_ = true;
  }
  loop_ = std::jthread([this] { checkLoop(); });
}

void Updater::checkLoop() {
  Clock& clock = *opts_.clock;
  // A false return from sleep ends the loop. With the defaults, the first check comes 2 minutes
  // after init and later checks every 6 hours.
  if (!clock.sleep(life_, opts_.firstCheckDelay)) return;
  for (;;) {
    UpdateInfo info = check();
    // Only available releases are announced. A failed check is only logged and recorded by check.
    if (info.Available && hooks_.announce) hooks_.announce(info);
    if (!clock.sleep(life_, opts_.checkInterval)) return;
  }
}

bool Updater::writable() const { return exeDirWritable(opts_.programPath); }

std::string Updater::site() const {
  // With no download site configured, the server address without trailing slashes is named
  // instead.
  return opts_.downloadSite.empty() ? withoutTrailingSlash(opts_.serverAddress) : opts_.downloadSite;
}

UpdateInfo Updater::check() {
  // Before init succeeds the result keeps all its defaults, with Supported false.
  if (!ready()) return UpdateInfo{};
  UpdateInfo info;
  info.Supported = true;
  info.Writable = writable();
  std::optional<Artifact> artifact;
  // Each fetch gets its own timeout under life_, 30 seconds by default.
  auto found = fetchRelease(life_.withTimeout(opts_.checkTimeout));
  if (!found) {
    log::warn("atualização: verificação", "err", found.error());
    // The detailed error goes only to the log. The front end sees the fixed check-failed text.
    info.Error = kCheckFailedText;
  } else if (found->has_value()) {
    info.Available = true;
    info.Version = (*found)->info.Version;
    info.Notes = (*found)->info.Notes;
    artifact = std::move((*found)->artifact);
  }
  // The result and its artifact are stored together under the lock, so install reads a matching
  // pair. A failed check, or one with nothing newer, clears the stored artifact.
  std::lock_guard lock(mu_);
  last_ = info;
  lastArtifact_ = std::move(artifact);
  return info;
}

Result<std::optional<Updater::Release>> Updater::fetchRelease(const Context& ctx) {
  std::string body;
  // The whole body is gathered in memory, with kMaxManifestBytes passed as the request's limit.
  auto status = httpsGet(ctx,
                         HttpsGet{manifestUrl_,
                                  {{"Accept", "application/json"}, {"Cache-Control", "no-cache"}},
                                  kMaxManifestBytes,
                                  opts_.caFile},
                         [&](std::string_view piece) {
                           body.append(piece);
                           return Error();
                         });
  if (!status) return status.error();
  // 204 and 404 mean there is no release to offer, which is not an error. Any other status outside
  // 200..299 fails.
  if (*status == 204 || *status == 404) return std::optional<Release>();
  if (*status < 200 || *status > 299) return fail("manifest: HTTP status " + std::to_string(*status));
  auto manifest = parseManifest(body);
  if (!manifest) return manifest.error();
  auto offered = parseVersion(manifest->version);
  if (!offered) return offered.error().wrap("manifest");
  auto running = parseVersion(opts_.currentVersion);
  if (!running) return running.error();
  // Only a strictly newer version is offered. For example, an offered 1.2.0 against a running
  // 1.2.0 or 1.10.0 gives no release.
  if (compareVersions(*offered, *running) <= 0) return std::optional<Release>();
  const Artifact* artifact = chooseArtifact(*manifest);
  if (!artifact) {
    // The message names only the first platform and the first architecture of this system.
    return fail("manifest: no artifact for " + thisSystem().platforms.front() + "/" + thisSystem().archs.front());
  }
  auto url = parseUrl(artifact->url);
  if (!url) return url.error().wrap("manifest");
  // The artifact's address must also be HTTPS, checked before it is stored for install.
  if (url->scheme != "https") return fail("manifest: the artifact's address is not HTTPS");
  Release r;
  // The version is stored without its leading v, as UpdateInfo::Version expects.
  r.info.Version = std::string(withoutVPrefix(manifest->version));
  r.info.Notes = manifest->notes;
  r.artifact = *artifact;
  return std::optional<Release>(std::move(r));
}

Result<StagedFile> Updater::downloadAndStage(const Context& ctx, const Artifact& artifact) {
  // The algorithms, signature and digest texts are all checked before a staged file is created, so
  // a malformed manifest leaves no file behind.
  auto hasher = ReleaseHasher::make(artifact.digestAlgo, artifact.signatureAlgo);
  if (!hasher) return hasher.error();
  if (artifact.signature.empty()) return fail("the release is not signed");
  auto signature = decodeBase64(artifact.signature);
  if (!signature) return fail("invalid signature text");
  std::string digest;
  // Without a digest in the manifest, the expected digest stays empty and finish skips the
  // comparison, relying on the signature alone.
  if (!artifact.digest.empty()) {
    auto d = decodeBase64(artifact.digest);
    if (!d) return fail("invalid digest text");
    digest = std::move(*d);
  }
  auto staged = StagedFile::create(opts_.programPath);
  if (!staged) return staged.error();
  // With no announced size the limit is kMaxReleaseBytes. With an announced size, that size is
  // both the request's limit and, below, the exact byte count required.
  const std::uint64_t limit = artifact.size.value_or(kMaxReleaseBytes);
  std::uint64_t received = 0;
  auto status = httpsGet(ctx, HttpsGet{artifact.url, {{"Accept", "application/octet-stream"}}, limit, opts_.caFile},
                         [&](std::string_view piece) {
                           // Counting inside the callback stops the transfer as soon as a piece
                           // goes past the limit, before that piece is hashed or written.
                           received += piece.size();
                           if (received > limit) return fail("the file is larger than announced");
                           hasher->update(piece);
                           return staged->write(piece);
                         });
  if (!status) return status.error();
  if (*status < 200 || *status > 299) return fail("HTTP status " + std::to_string(*status));
  // A short body fails when a size was announced, for example 900 of 1000 bytes. Without an
  // announced size, any length up to the limit goes on to the signature check.
  if (artifact.size && received != *artifact.size) {
    return fail("truncated download: " + std::to_string(received) + " of " + std::to_string(*artifact.size) +
                " bytes");
  }
  // Verification runs only after the whole file is written, and the file is made executable only
  // after it passes.
  if (Error e = hasher->finish(digest, *signature, key_)) return e;
  if (Error e = staged->makeExecutable(opts_.programPath)) return e;
  return staged;
}

Error Updater::restart(const Context& ctx, StagedFile& staged) {
  // A cancelled or expired context stops the restart before the program file is swapped.
  if (ctx.done()) return ctx.err();
  auto handover = swapAndStart(opts_.programPath, staged, opts_.arguments);
  if (!handover) return handover.error();
  {
    std::lock_guard lock(mu_);
    // The handover is kept in handover_ under the lock before the application is asked to quit.
    handover_ = std::move(*handover);
  }
  if (hooks_.quit) hooks_.quit();
  return {};
}

Error Updater::install() {
  bool ready, wasInstalling;
  UpdateInfo last;
  std::optional<Artifact> artifact;
  {
    std::lock_guard lock(mu_);
    ready = ready_;
    wasInstalling = installing_;
    last = last_;
    artifact = lastArtifact_;
    if (ready && !wasInstalling) installing_ = true;
  }
  if (!ready) return fail(kNotSupported);
  if (wasInstalling) return fail(kAlreadyInstalling);
  // Done clears installing_ on every return path below, whether the install succeeds or fails.
  struct Done {
    Updater* u;
    ~Done() {
      std::lock_guard lock(u->mu_);
      u->installing_ = false;
    }
  } done{this};

  // A missing callsExist hook counts as no calls.
  auto callsExist = [this] { return hooks_.callsExist && hooks_.callsExist(); };
  // Calls are checked before the download and again after it, because a call may arrive while the
  // download runs.
  if (callsExist()) return fail(kCallExists);
  if (!writable()) return fail(std::string(kProtectedFolder) + site());
  // With no stored release, a fresh check runs. Its result is read back under the lock, because
  // check stores it there.
  if (!last.Available || !artifact) {
    check();
    std::lock_guard lock(mu_);
    if (!last_.Available || !lastArtifact_) return fail(kNothingToInstall);
    artifact = lastArtifact_;
  }
  // The download and the restart share one timeout, 10 minutes by default.
  Context ctx = life_.withTimeout(opts_.installTimeout);
  auto staged = downloadAndStage(ctx, *artifact);
  if (!staged) {
    log::warn("atualização: download", "err", staged.error());
    return fail("falha ao baixar a atualização (" + staged.error().text() + "). Tente de novo ou baixe em " + site());
  }
  if (callsExist()) return fail(kCallArrived);
  // Quitting is set before the restart and set back to false if the restart fails, so the
  // application is not left marked as quitting.
  if (hooks_.setQuitting) hooks_.setQuitting(true);
  if (Error e = restart(ctx, *staged)) {
    if (hooks_.setQuitting) hooks_.setQuitting(false);
    log::warn("atualização: reinício", "err", e);
    return fail("não foi possível reiniciar para atualizar: " + e.text());
  }
  return {};
}

}  // namespace tesk::app
