// Installation: the full swap into a newer program, downloads that must not be installed, and the guards
// around calls, concurrent installs and a restart that cannot start.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "update_fixture.hpp"

namespace tesk::app::testing {
namespace {

using json = nlohmann::json;

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Polls every 20 ms for up to 20 s, because the restarted program writes the file from a separate
// process. If the file never appears, readFile gives an empty string and the caller's comparison
// fails.
std::string waitForFile(const std::filesystem::path& path) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return readFile(path);
}

TEST_F(UpdateFixture, InstallSwapsInTheNewProgramAndStartsItWithTheSameArguments) {
  // Every signing scheme must complete the full install, restart included.
  for (Signing signing : {Signing::Ed25519Sha256, Signing::Ed25519Sha512, Signing::Ed25519ph}) {
    SCOPED_TRACE(static_cast<int>(signing));
    // Each pass starts from the old program, without the marker and with the quit records cleared,
    // so nothing from the previous pass can satisfy its assertions.
    resetProgram();
    auto marker = dir.path / "started";
    std::filesystem::remove(marker);
    quits = 0;
    {
      std::lock_guard lock(mu);
      quitting.clear();
    }
    offer("2.1.0", signing);
    auto updater = start();
    ASSERT_TRUE(updater->check().Available);

    Error err = updater->install();
    ASSERT_FALSE(err) << err.text();
    // The release download must ask for application/octet-stream.
    EXPECT_EQ(server->lastHeaders(kReleasePath)["accept"], "application/octet-stream");
    EXPECT_EQ(readFile(program), newProgram);
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    // The swapped-in file must keep the owner-execute bit, or the restart could not run it.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    // Quitting is announced exactly once, as true, on success.
    EXPECT_EQ(quittingSets(), std::vector<bool>{true});
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(leftovers().empty());

    // The new program waits for this one to end; dropping the updater stands in for the process's end.
    EXPECT_FALSE(std::filesystem::exists(marker));
    updater.reset();
    EXPECT_EQ(waitForFile(marker), "new " + marker.string() + " --hidden");
  }
}

TEST_F(UpdateFixture, TheNewProgramInheritsNoDescriptorButTheHandOverPipe) {
  // Asio's sockets are not close-on-exec: one standing for the SIP port must not reach the new program.
  const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(socket, 0);
  // F_DUPFD returns the lowest free descriptor at or above 200 and leaves the copy without
  // close-on-exec, like an Asio socket.
  const int leaked = ::fcntl(socket, F_DUPFD, 200);  // a number the new program would not open itself
  ::close(socket);
  auto marker = dir.path / "started";
  offer("2.1.0");
  auto updater = start();
  ASSERT_TRUE(updater->check().Available);
  ASSERT_FALSE(updater->install());
  updater.reset();
  EXPECT_EQ(waitForFile(marker), "new " + marker.string() + " --hidden");
  // The new program must find no open descriptor besides the hand-over pipe, so the .fds file has
  // to be empty.
  EXPECT_EQ(readFile(marker.string() + ".fds"), "") << "descriptor " << leaked << " was open";
  ::close(leaked);
}

TEST_F(UpdateFixture, LeftoversOfAKilledUpdateAreRemovedAtTheNextStart) {
  // Both names carry the updater's staging prefix, like a download or backup left by an update
  // that was killed.
  const auto staged = dir.path / ".morlind-update-1234";
  const auto backup = dir.path / ".morlind-update-5678";
  writeFile(staged, "half a download");
  // A hard link shares the program's contents, so deleting the backup must leave the program
  // itself intact.
  ASSERT_EQ(::link(program.c_str(), backup.c_str()), 0);
  // Shares the ".morlind-" start but not the update prefix, so the cleanup must leave it.
  const auto unrelated = dir.path / ".morlind-settings";
  writeFile(unrelated, "x");
  // Only starting the updater runs the cleanup, with no check or install.
  auto updater = start();
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(readFile(program), oldProgram);
  EXPECT_TRUE(std::filesystem::exists(unrelated));
}

// change edits a valid artifact (and may change the server) before it is offered; cause is a
// fragment the install error must contain.
struct DownloadCase {
  const char* name;
  std::function<void(UpdateFixture&, json& artifact)> change;
  std::string cause;
};

TEST_F(UpdateFixture, ReleasesThatFailVerificationAreNotInstalled) {
  const std::vector<DownloadCase> cases = {
      {"wrong digest",
       [](UpdateFixture&, json& a) { a["digest"] = base64(std::string(32, 'x')); }, "digest mismatch"},
      {"signed by another key",
       [](UpdateFixture& f, json& a) {
         auto other = makeSigningKeys();
         // A valid signature from a freshly made key pair; the address is empty because only the
         // signature field is taken.
         a["signature"] = signedArtifact(f.newProgram, other, "")["signature"];
       },
       "signature verification failed"},
      {"signature over other bytes",
       [](UpdateFixture& f, json& a) {
         // The right key signs different bytes, so the signature cannot match newProgram.
         a["signature"] = signedArtifact("another program", f.keys, "")["signature"];
       },
       "signature verification failed"},
      {"unsigned", [](UpdateFixture&, json& a) { a.erase("signature"); }, "the release is not signed"},
      {"unsigned without a digest",
       [](UpdateFixture&, json& a) {
         a.erase("signature");
         a.erase("digest");
       },
       "the release is not signed"},
      {"signature text not Base64", [](UpdateFixture&, json& a) { a["signature"] = "%%%"; }, "invalid signature text"},
      {"unknown digest algorithm", [](UpdateFixture&, json& a) { a["digestAlgo"] = "md5"; },
       "unsupported digest algorithm"},
      {"pre-hashed signature with sha256", [](UpdateFixture&, json& a) { a["signatureAlgo"] = "ed25519ph"; },
       "ed25519ph signatures need a sha512 digest"},
      {"truncated download",
       [](UpdateFixture& f, json&) {
         // The body stops halfway, while Content-Length still announces the whole file.
         f.server->set(kReleasePath, Reply{200, f.newProgram, {}, Reply::Mode::HalfBody});
       },
       "truncated"},
      {"larger than announced", [](UpdateFixture&, json& a) { a["size"] = 100; }, "too large"},
      {"shorter than announced",
       [](UpdateFixture& f, json& a) { a["size"] = f.newProgram.size() + 10; },
       "truncated download"},
      {"missing file", [](UpdateFixture&, json& a) { a["url"] = a["url"].get<std::string>() + ".gone"; },
       "HTTP status 404"},
      {"redirect to plain HTTP",
       [](UpdateFixture& f, json&) {
         // The download redirect points to plain HTTP and must be refused before it is followed.
         f.server->set(
             kReleasePath, Reply{302, "", {{"Location", "http://127.0.0.1:1/morlind-tesk"}}, Reply::Mode::Whole});
       },
       "refused a non-HTTPS address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      logLines.clear();
    }
    // Reset on every pass, because some rows replace the release reply.
    server->set(kReleasePath, Reply{200, newProgram, {}, Reply::Mode::Whole});
    json artifact = signedArtifact(newProgram, keys, releaseUrl());
    c.change(*this, artifact);
    offerManifest(manifestWith("2.1.0", artifact));
    auto updater = start();
    // install() runs without a prior check, so it fetches the manifest itself.
    std::string text = updater->install().text();
    // rfind with position 0 tests for a prefix, so the message must start with the
    // download-failure text.
    EXPECT_EQ(text.rfind("falha ao baixar a atualização (", 0), 0u) << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("). Tente de novo ou baixe em ") + kSite), std::string::npos) << text;
    EXPECT_TRUE(logged("WARN atualização: download err="));
    EXPECT_EQ(readFile(program), oldProgram);
    EXPECT_TRUE(leftovers().empty());
    // A refused download never announces quitting.
    EXPECT_TRUE(quittingSets().empty());
    EXPECT_EQ(quits, 0);
  }
}

TEST_F(UpdateFixture, NoInstallWhileACallExists) {
  offer("2.1.0");
  callsExist = [] { return true; };
  auto updater = start();
  // Refused before any network access to the release, as the zero hit count shows.
  EXPECT_EQ(updater->install().text(), "termine a chamada antes de atualizar");
  EXPECT_EQ(server->hits(kReleasePath), 0);
  EXPECT_EQ(readFile(program), oldProgram);
}

TEST_F(UpdateFixture, ACallArrivingDuringTheDownloadStopsTheInstallation) {
  offer("2.1.0");
  std::atomic<int> asked{0};
  // The first question (asked = 1) answers no and lets the download start; the second (asked = 2)
  // comes after the download and answers yes.
  callsExist = [&] { return ++asked > 1; };
  auto updater = start();
  EXPECT_EQ(updater->install().text(), "chegou uma chamada durante o download; a atualização fica para depois");
  EXPECT_EQ(server->hits(kReleasePath), 1);
  EXPECT_EQ(readFile(program), oldProgram);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(quittingSets().empty());
  EXPECT_EQ(quits, 0);
}

TEST_F(UpdateFixture, InstallChecksAgainWhenTheLastCheckFoundNothing) {
  server->set(kManifest, Reply{204, "", {}, Reply::Mode::Whole});
  auto updater = start();
  EXPECT_FALSE(updater->check().Available);
  EXPECT_EQ(updater->install().text(), "nenhuma atualização disponível");
  // Two manifest requests: one from check() and one from install(), which checks again because the
  // last check found nothing.
  EXPECT_EQ(server->hits(kManifest), 2);
  // A failed check replaces an earlier positive one, so the next install asks again.
  offer("2.1.0");
  EXPECT_TRUE(updater->check().Available);
  server->set(kManifest, Reply{500, "", {}, Reply::Mode::Whole});
  EXPECT_EQ(updater->check().Error, kCheckFailedText);
  EXPECT_EQ(updater->install().text(), "nenhuma atualização disponível");
  // Neither refused install downloaded anything.
  EXPECT_EQ(server->hits(kReleasePath), 0);
}

TEST_F(UpdateFixture, ASecondInstallWhileOneRunsIsRefused) {
  offer("2.1.0");
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool entered = false, open = false;
  // Blocks the first install inside its call check until the test opens the gate, which holds the
  // install in progress.
  callsExist = [&] {
    std::unique_lock lock(gateMu);
    entered = true;
    gateCv.notify_all();
    gateCv.wait(lock, [&] { return open; });
    return true;
  };
  auto updater = start();
  auto first = std::async(std::launch::async, [&] { return updater->install(); });
  {
    std::unique_lock lock(gateMu);
    // Continues only once the first install is held, so the second install truly overlaps it.
    gateCv.wait(lock, [&] { return entered; });
  }
  EXPECT_EQ(updater->install().text(), "a atualização já está em andamento");
  {
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  // Once released, the first install sees a call and refuses.
  EXPECT_EQ(first.get().text(), "termine a chamada antes de atualizar");
  callsExist = [] { return true; };
  // The same call-check message instead of "already in progress" shows that the first install gave
  // up its in-progress guard.
  EXPECT_EQ(updater->install().text(), "termine a chamada antes de atualizar");
}

TEST_F(UpdateFixture, ARestartThatCannotStartKeepsTheOldProgram) {
  // Verifies like any release, but the system cannot run it.
  std::string notAProgram = "this file is no program\n";
  server->set(kReleasePath, Reply{200, notAProgram, {}, Reply::Mode::Whole});
  // Signed correctly, so the file passes every verification and fails only when it is started.
  offerManifest(manifestWith("2.1.0", signedArtifact(notAProgram, keys, releaseUrl())));
  auto updater = start();
  std::string text = updater->install().text();
  EXPECT_EQ(text.rfind("não foi possível reiniciar para atualizar: ", 0), 0u) << text;
  EXPECT_TRUE(logged("WARN atualização: reinício err="));
  // Quitting is announced and then withdrawn when the restart fails.
  EXPECT_EQ(quittingSets(), (std::vector<bool>{true, false}));
  EXPECT_EQ(quits, 0);
  // The old program is back in place and no staging files remain.
  EXPECT_EQ(readFile(program), oldProgram);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace tesk::app::testing
