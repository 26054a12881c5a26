#pragma once
// A release server, signing keys and a copy of a small program in a temporary folder, plus an updater
// wired to hooks that record what it asked of the application.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/update/updater.hpp"
#include "https_test_server.hpp"
#include "release_kit.hpp"

namespace tesk::app::testing {

inline constexpr const char* kManifest = "/tesk/update/stable.json";
inline constexpr const char* kReleasePath = "/files/morlind-tesk";
inline constexpr const char* kSite = "https://site.test/tesk";

class UpdateFixture : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  UpdaterOptions options() const;
  std::unique_ptr<Updater> start(UpdaterOptions opts);
  std::unique_ptr<Updater> start() { return start(options()); }

  // Serves the new program as a release and a manifest offering it as the given version.
  void offer(const std::string& version, Signing signing = Signing::Ed25519Sha256);
  void offerManifest(const nlohmann::json& manifest);
  std::string releaseUrl() const { return server->base() + kReleasePath; }
  void resetProgram();
  std::vector<std::string> leftovers() const;
  bool logged(const std::string& part) const;
  std::vector<bool> quittingSets() const;

  std::unique_ptr<sip::testing::TestCert> cert;
  std::unique_ptr<HttpsTestServer> server;
  SigningKeys keys;
  TempDir dir;
  std::filesystem::path program;
  std::string oldProgram, newProgram;

  std::function<bool()> callsExist = [] { return false; };
  std::atomic<int> quits{0};
  mutable std::mutex mu;
  std::vector<bool> quitting;
  std::vector<UpdateInfo> announced;
  std::vector<std::string> logLines;
};

}  // namespace tesk::app::testing
