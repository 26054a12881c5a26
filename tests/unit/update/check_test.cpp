// Update checks against a local HTTPS release server: answers that mean no update, newer versions,
// manifests that must be refused, configuration that turns self-update off, and the periodic check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "update_fixture.hpp"

namespace tesk::app::testing {
namespace {

using json = nlohmann::json;

// Drives the updater's check() and its configuration through UpdateFixture and the fixture's local
// HTTPS server. Each test sets the replies the server gives for kManifest, starts an updater,
// calls check() and sometimes install(), and then asserts on the returned UpdateInfo. It also
// checks the warning lines the updater logged, how often the server was asked, and that the
// program file and its folder were left alone. The table tests clear logLines under mu before the
// call they judge, so logged() sees only that call's warnings. The periodic test moves a
// ManualClock forward by hand instead of sleeping.
TEST_F(UpdateFixture, CheckReportsANewerVersionWithItsNotes) {
  offer("v2.1.0");
  auto updater = start();
  UpdateInfo info = updater->check();
  EXPECT_EQ(toJson(info).dump(),
            R"({"supported":true,"available":true,"version":"2.1.0","notes":"Correções.","writable":true})");
  // lastHeaders stores header names in lower case, so these keys match however the updater spells
  // them.
  auto headers = server->lastHeaders(kManifest);
  EXPECT_EQ(headers["accept"], "application/json");
  EXPECT_EQ(headers["cache-control"], "no-cache");
}

// One row of the check table: serve prepares the server, available and version are the expected
// UpdateInfo fields, and logPart is a fragment the warning must contain.
struct CheckCase {
  const char* name;
  // The function takes the base UpdateFixture so that every row has the same type; the t adapter
  // in the test casts it back to CheckTable.
  std::function<void(UpdateFixture&)> serve;
  bool available;
  std::string version;
  std::string logPart;  // empty: the check must succeed
};

// Builds manifests that differ from a valid, newer, signed one in exactly one place, so each row
// tests a single fault.
class CheckTable : public UpdateFixture {
 public:
  // A valid artifact for the fixture's newProgram, signed with the fixture's keys (the
  // Ed25519Sha256 default) and pointing at releaseUrl().
  json artifact() const { return signedArtifact(newProgram, keys, releaseUrl()); }
  // Replaces one top-level key of a valid 2.1.0 manifest; passing nullptr stores a JSON null and
  // keeps the key, and the "no version" row relies on that.
  json newerWith(const char* key, json value) const {
    json m = manifestWith("2.1.0", artifact());
    m[key] = std::move(value);
    return m;
  }
  // Like newerWith, but the change goes into the single artifact before it is wrapped in the
  // manifest.
  json newerWithArtifactField(const char* key, json value) const {
    json a = artifact();
    a[key] = std::move(value);
    return manifestWith("2.1.0", a);
  }
  void serveManifest(const json& m) { offerManifest(m); }
  // Bypasses manifest building so a row can send any status, body and headers for kManifest.
  void serveRaw(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    server->set(kManifest, Reply{status, std::move(body), std::move(headers), Reply::Mode::Whole});
  }
};

TEST_F(CheckTable, AnswersAndManifests) {
  using F = UpdateFixture;
  // Adapts a lambda on CheckTable& to the row's std::function type; the static_cast holds because
  // the fixture object running this test is a CheckTable.
  auto t = [](auto fn) { return [fn](F& f) { fn(static_cast<CheckTable&>(f)); }; };
  // The "404" row serves nothing, because the server answers 404 for paths without a reply.
  // "V2.0.10" must count as newer because versions compare per component (10 > 6), although the
  // text "2.0.10" sorts before "2.0.6". The "endless redirects" row points kManifest back at
  // itself. 2 << 20 is 2,097,152 spaces, and 1ll << 40 is 1,099,511,627,776 bytes.
  const std::vector<CheckCase> cases = {
      {"204 means no update", t([](CheckTable& c) { c.serveRaw(204, ""); }), false, "", ""},
      {"404 means no update", t([](CheckTable&) {}), false, "", ""},
      {"server error fails", t([](CheckTable& c) { c.serveRaw(500, "oops"); }), false, "", "HTTP status 500"},
      {"same version", t([](CheckTable& c) { c.serveManifest(manifestWith("v2.0.6", c.artifact())); }), false, "", ""},
      {"older version", t([](CheckTable& c) { c.serveManifest(manifestWith("2.0.5", c.artifact())); }), false, "", ""},
      {"pre-release of the running version",
       t([](CheckTable& c) { c.serveManifest(manifestWith("2.0.6-rc.1", c.artifact())); }), false, "", ""},
      {"capital V prefix", t([](CheckTable& c) { c.serveManifest(manifestWith("V2.0.10", c.artifact())); }), true,
       "2.0.10", ""},
      {"redirect to another HTTPS path",
       t([](CheckTable& c) {
         // A Location header with only a path resolves against the same HTTPS server, so this
         // redirect is followed.
         c.serveRaw(302, "", {{"Location", "/mirror/stable.json"}});
         // The mirror path carries a complete valid manifest, so the redirected check ends with
         // version 2.1.0 available.
         c.server->set("/mirror/stable.json",
                       Reply{200, manifestWith("2.1.0", c.artifact()).dump(), {}, Reply::Mode::Whole});
       }),
       true, "2.1.0", ""},
      {"schema version 2", t([](CheckTable& c) { c.serveManifest(c.newerWith("schemaVersion", 2)); }), false, "",
       "unsupported schemaVersion 2"},
      {"no artifact for this platform",
       t([](CheckTable& c) { c.serveManifest(c.newerWithArtifactField("platform", "windows")); }), false, "",
       "no artifact for linux"},
      {"no artifact for this architecture",
       t([](CheckTable& c) { c.serveManifest(c.newerWithArtifactField("arch", "sparc64")); }), false, "",
       "no artifact"},
      {"no version", t([](CheckTable& c) { c.serveManifest(c.newerWith("version", nullptr)); }), false, "",
       "\"version\" is missing"},
      {"version of the wrong type", t([](CheckTable& c) { c.serveManifest(c.newerWith("version", 3)); }), false, "",
       "\"version\" must be text"},
      {"version that is no version", t([](CheckTable& c) { c.serveManifest(c.newerWith("version", "latest")); }),
       false, "", "invalid version"},
      {"not JSON", t([](CheckTable& c) { c.serveRaw(200, "<html>maintenance</html>"); }), false, "",
       "not valid JSON"},
      {"JSON list", t([](CheckTable& c) { c.serveRaw(200, "[1,2]"); }), false, "", "not a JSON object"},
      {"huge notes", t([](CheckTable& c) { c.serveManifest(c.newerWith("notes", std::string(40000, 'x'))); }), false,
       "", "\"notes\" is too long"},
      {"artifacts not a list", t([](CheckTable& c) { c.serveManifest(c.newerWith("artifacts", "all")); }), false, "",
       "\"artifacts\" must be a list"},
      {"size of the wrong type", t([](CheckTable& c) { c.serveManifest(c.newerWithArtifactField("size", "big")); }),
       false, "", "\"size\" must be an integer"},
      {"huge size", t([](CheckTable& c) { c.serveManifest(c.newerWithArtifactField("size", 1ll << 40)); }), false,
       "", "\"size\" is too large"},
      {"file address",
       t([](CheckTable& c) { c.serveManifest(c.newerWithArtifactField("url", "file:///etc/passwd")); }), false, "",
       "scheme file"},
      {"plain HTTP address",
       t([](CheckTable& c) {
         // The artifact's address is refused by check() itself on its scheme, before any download
         // is tried.
         c.serveManifest(c.newerWithArtifactField("url", "http://127.0.0.1:1/files/morlind-tesk"));
       }),
       false, "", "not HTTPS"},
      {"manifest larger than a mebibyte",
       t([](CheckTable& c) { c.serveRaw(200, std::string(2 << 20, ' ') + "{}"); }), false, "", "too large"},
      {"redirect to plain HTTP",
       t([](CheckTable& c) { c.serveRaw(302, "", {{"Location", "http://127.0.0.1:1/tesk/update/stable.json"}}); }),
       false, "", "refused a non-HTTPS address"},
      {"redirect to a file", t([](CheckTable& c) { c.serveRaw(301, "", {{"Location", "file:///etc/passwd"}}); }),
       false, "", "scheme file"},
      {"endless redirects", t([](CheckTable& c) { c.serveRaw(307, "", {{"Location", kManifest}}); }), false, "",
       "too many redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per row, created before start(), so no reply or hit count from an earlier row
    // is still in effect.
    server = std::make_unique<HttpsTestServer>(*cert);
    auto updater = start();
    c.serve(*this);
    {
      // Cleared after start() and serve, so only lines logged by the check below are matched.
      std::lock_guard lock(mu);
      logLines.clear();
    }
    UpdateInfo info = updater->check();
    // A failed or negative check still leaves the updater supported and the folder writable.
    EXPECT_TRUE(info.Supported);
    EXPECT_TRUE(info.Writable);
    EXPECT_EQ(info.Available, c.available);
    EXPECT_EQ(info.Version, c.version);
    if (c.logPart.empty()) {
      EXPECT_EQ(info.Error, "");
    } else {
      // The returned error is always the generic kCheckFailedText; the cause appears only in the
      // log, which is why logPart is matched against logged lines.
      EXPECT_EQ(info.Error, kCheckFailedText);
      EXPECT_TRUE(logged("WARN atualização: verificação err=")) << "no warning";
      EXPECT_TRUE(logged(c.logPart)) << "the warning does not name: " << c.logPart;
    }
    // No answer from the server, good or bad, may change the program or leave staging files
    // behind.
    EXPECT_EQ(readFile(program), oldProgram);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(UpdateFixture, CheckGivesUpAtItsTimeLimit) {
  // Silent mode reads the request and never answers, so only the 300 ms checkTimeout can end the
  // check.
  server->set(kManifest, Reply{200, "", {}, Reply::Mode::Silent});
  auto opts = options();
  opts.checkTimeout = std::chrono::milliseconds(300);
  auto updater = start(opts);
  UpdateInfo info = updater->check();
  EXPECT_FALSE(info.Available);
  EXPECT_EQ(info.Error, kCheckFailedText);
}

TEST_F(UpdateFixture, CheckRejectsAServerItCannotVerify) {
  offer("2.1.0");
  auto opts = options();
  // Without the CA file, the updater cannot verify the test server's certificate, and the TLS
  // error text reaches the log.
  opts.caFile.clear();
  auto updater = start(opts);
  EXPECT_EQ(updater->check().Error, kCheckFailedText);
  EXPECT_TRUE(logged("certificate verify failed"));
}

// One configuration that must leave self-update unsupported; warning is the log prefix expected,
// or empty when nothing may be logged.
struct ConfigCase {
  const char* name;
  std::function<void(UpdaterOptions&)> change;
  std::string warning;  // empty: none
};

// The "no key" row expects no log at all, while every other broken option must log its own warning
// prefix.
TEST_F(UpdateFixture, WithoutAUsableConfigurationNothingIsSupported) {
  offer("2.1.0");
  const std::vector<ConfigCase> cases = {
      {"no key", [](UpdaterOptions& o) { o.publicKey.clear(); }, ""},
      {"key that is not Base64", [](UpdaterOptions& o) { o.publicKey = "not base64!"; },
       "WARN atualização: chave pública inválida err="},
      {"key of the wrong length", [](UpdaterOptions& o) { o.publicKey = base64("short"); },
       "WARN atualização: chave pública inválida err="},
      {"no server", [](UpdaterOptions& o) { o.serverAddress.clear(); }, "WARN atualização: provedor err="},
      {"plain HTTP server", [](UpdaterOptions& o) { o.serverAddress = "http://127.0.0.1:1"; },
       "WARN atualização: provedor err="},
      {"running version unreadable", [](UpdaterOptions& o) { o.currentVersion = "dev"; }, "WARN atualização: init err="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Cleared before start(), since the expected warnings may already be logged while the
      // updater is built.
      std::lock_guard lock(mu);
      logLines.clear();
    }
    auto opts = options();
    c.change(opts);
    auto updater = start(opts);
    EXPECT_FALSE(updater->ready());
    // Unlike a supported check, the JSON leaves out "version" and "notes" here.
    EXPECT_EQ(toJson(updater->check()).dump(), R"({"supported":false,"available":false,"writable":false})");
    EXPECT_EQ(updater->install().text(), "atualização automática não disponível nesta versão");
    if (c.warning.empty()) {
      std::lock_guard lock(mu);
      EXPECT_TRUE(logLines.empty());
    } else {
      EXPECT_TRUE(logged(c.warning));
    }
  }
  // The count spans all rows on one server, so no configuration in the table may reach the
  // network.
  EXPECT_EQ(server->hits(kManifest), 0);
  EXPECT_TRUE(announced.empty());
}

TEST_F(UpdateFixture, ProtectedFolderIsReportedAndNotInstalledInto) {
  offer("2.1.0");
  auto opts = options();
  // Permissions do not stop root, a read-only file system does.
  if (geteuid() == 0) {
    // Files cannot be created under /proc, so the program's folder stays unwritable even for root.
    opts.programPath = "/proc/morlind-tesk";
  } else {
    // With read and execute only, the folder can be entered but not written; TempDir's destructor
    // gives the permissions back before deleting it.
    std::filesystem::permissions(dir.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  auto updater = start(opts);
  UpdateInfo info = updater->check();
  // The check still reports the newer version but marks the install unwritable; install() then
  // refuses before downloading (kReleasePath has no hits) and without quitting.
  EXPECT_TRUE(info.Available);
  EXPECT_FALSE(info.Writable);
  EXPECT_EQ(updater->install().text(),
            std::string("esta instalação fica numa pasta protegida do Windows e não se atualiza sozinha. "
                        "Baixe o instalador novo em ") +
                kSite);
  EXPECT_EQ(server->hits(kReleasePath), 0);
  EXPECT_EQ(quits, 0);
}

TEST_F(UpdateFixture, PeriodicCheckStartsAfterTwoMinutesThenEverySixHours) {
  using namespace std::chrono;
  offer("2.1.0");
  // ManualClock stands in for real time, so hours pass as soon as advance() is called.
  ManualClock clock;
  auto opts = options();
  opts.clock = &clock;
  auto updater = start(opts);
  // Waits until the periodic thread is sleeping on the clock; advancing earlier could be missed or
  // counted against the wrong wait.
  clock.awaitWaiters(1);
  // One second short of the two-minute delay, so no check may run yet.
  clock.advance(minutes(2) - seconds(1));
  // Waiting for the thread to sleep again proves it saw the advance, so the zero-hit assertion is
  // not merely early.
  clock.awaitWaiters(1);
  EXPECT_EQ(server->hits(kManifest), 0);

  // Reaching exactly two minutes triggers the first check.
  clock.advance(seconds(1));
  ASSERT_TRUE(server->waitForHits(kManifest, 1));
  // The thread is sleeping again only after the check and its announcement have finished, so
  // announced can be read.
  clock.awaitWaiters(1);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].Version, "2.1.0");
  }

  // A check that finds nothing sends no event.
  server->set(kManifest, Reply{204, "", {}, Reply::Mode::Whole});
  // The next interval counts from the first check: 6 h minus 1 s after it, there is still only one
  // hit.
  clock.advance(hours(6) - seconds(1));
  clock.awaitWaiters(1);
  EXPECT_EQ(server->hits(kManifest), 1);
  clock.advance(seconds(1));
  ASSERT_TRUE(server->waitForHits(kManifest, 2));
  clock.awaitWaiters(1);
  std::lock_guard lock(mu);
  // The second check got 204, so it found nothing and announced nothing.
  EXPECT_EQ(announced.size(), 1u);
}

}  // namespace
}  // namespace tesk::app::testing
