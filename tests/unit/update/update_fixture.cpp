/*
 * Sets up, for each update test, a self-signed certificate served by an HTTPS test server, a
 * signing key pair and a fresh copy of the old program in the temporary folder, then builds
 * updaters from options that point at all three. The hooks handed to each updater and the log sink
 * write into fixture fields, taking mu where a vector grows, while quits is atomic. A test calls
 * offer or offerManifest to place a release and manifest on the server before start, then reads
 * the outcome through leftovers, logged and quittingSets.
 */
#include "update_fixture.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace tesk::app::testing {

void UpdateFixture::SetUp() {
  cert = sip::testing::makeSelfSignedCert();
  server = std::make_unique<HttpsTestServer>(*cert);
  keys = makeSigningKeys();
  oldProgram = readFile(OLD_PROGRAM);
  newProgram = readFile(NEW_PROGRAM);
  // The program under test must exist and differ from the new one, or a test could not tell
  // whether an install replaced it.
  ASSERT_FALSE(oldProgram.empty());
  ASSERT_NE(oldProgram, newProgram);
  program = dir.path / "morlind-tesk";
  resetProgram();
  // Lines are appended under mu, the same lock logged() takes while it reads them.
  log::setSink([this](const std::string& line) {
    std::lock_guard lock(mu);
    logLines.push_back(line);
  });
}

// The sink captures this, so it is cleared before the fixture goes away.
void UpdateFixture::TearDown() { log::setSink({}); }

void UpdateFixture::resetProgram() {
  // A new file, not a rewrite: the program started by an earlier install may still run from the old one.
  std::filesystem::remove(program);
  std::filesystem::copy_file(OLD_PROGRAM, program);
}

UpdaterOptions UpdateFixture::options() const {
  UpdaterOptions o;
  o.currentVersion = "2.0.6";
  o.publicKey = keys.publicBase64();
  o.serverAddress = server->base();
  o.downloadSite = kSite;
  o.caFile = cert->certFile;
  o.programPath = program;
  // The first argument is the marker path the test program writes its version and arguments into,
  // so a test can read back "--hidden" and which version was started.
  o.arguments = {(dir.path / "started").string(), "--hidden"};
  o.checkTimeout = std::chrono::seconds(10);
  return o;
}

std::unique_ptr<Updater> UpdateFixture::start(UpdaterOptions opts) {
  UpdaterHooks hooks;
  hooks.callsExist = [this] { return callsExist(); };
  hooks.setQuitting = [this](bool q) {
    std::lock_guard lock(mu);
    quitting.push_back(q);
  };
  hooks.quit = [this] { ++quits; };
  hooks.announce = [this](const UpdateInfo& info) {
    std::lock_guard lock(mu);
    announced.push_back(info);
  };
  auto u = std::make_unique<Updater>(std::move(opts), std::move(hooks));
  u->init();
  return u;
}

void UpdateFixture::offer(const std::string& version, Signing signing) {
  server->set(kReleasePath, Reply{200, newProgram, {}, Reply::Mode::Whole});
  offerManifest(manifestWith(version, signedArtifact(newProgram, keys, releaseUrl(), signing)));
}

void UpdateFixture::offerManifest(const nlohmann::json& manifest) {
  server->set(kManifest, Reply{200, manifest.dump(), {{"Content-Type", "application/json"}}, Reply::Mode::Whole});
}

std::vector<std::string> UpdateFixture::leftovers() const {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
    auto name = e.path().filename().string();
    // rfind with position 0 matches only at the start, so any name beginning ".morlind-update-"
    // counts as left over.
    if (name.rfind(".morlind-update-", 0) == 0) found.push_back(name);
  }
  return found;
}

bool UpdateFixture::logged(const std::string& part) const {
  std::lock_guard lock(mu);
  // The line is taken by value, so removing backslashes leaves the stored log as it was.
  return std::any_of(logLines.begin(), logLines.end(), [&](std::string line) {
    // Quoted values escape their quotes.
    for (auto at = line.find("\\\""); at != std::string::npos; at = line.find("\\\"", at)) line.erase(at, 1);
    return line.find(part) != std::string::npos;
  });
}

std::vector<bool> UpdateFixture::quittingSets() const {
  std::lock_guard lock(mu);
  // Returns a copy made under the lock, so the caller can read it while hooks still run.
  return quitting;
}

}  // namespace tesk::app::testing
