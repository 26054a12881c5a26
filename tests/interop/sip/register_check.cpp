// Registration against the rig (Kamailio, sipp), one check per run:
//   register_check CHECK [TRANSPORT]
// reading the rig's variables (SIP_DOMAIN, SIP_*_PORT, SIP_PASSWORD, SIP_TLS_CERT, KAMCMD_SOCK, TESK_RIG).
// Prints what it did and exits 0 when the check holds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "../inside_rig.hpp"
#include "sip/register.hpp"
#include "sip/trace.hpp"
#include "sip/user_agent.hpp"

using namespace tesk;
using namespace tesk::sip;
using namespace std::chrono_literals;

namespace {

// Returns the fallback both when the variable is unset and when it is set but empty, so an empty
// SIP_PROXY still gives 127.0.0.1.
std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Counts every failed expectation of the one check this run performs; main turns any non-zero
// count into exit status 1.
int failures = 0;

// A failure is printed and counted but does not stop the check, so later expectations still run;
// checks return early themselves where a failed setup leaves nothing to test.
void expect(bool ok, const std::string& what) {
  std::cout << (ok ? "ok   " : "FAIL ") << what << std::endl;
  if (!ok) ++failures;
}

// Runs the command through the shell and returns only its standard output, or an empty string when
// popen fails; the command's exit status is discarded.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The contacts Kamailio holds for user.
std::string bindings(const std::string& user) {
  // Walks the ul.dump listing line by line: each "AoR:" line decides, by a substring test for
  // user, whether the lines after it are kept, and of those only the "Address:" lines are
  // returned.
  std::string dump = run("kamcmd -s \"" + env("KAMCMD_SOCK") + "\" ul.dump");
  std::string out;
  std::istringstream lines(dump);
  std::string line;
  bool mine = false;
  while (std::getline(lines, line)) {
    if (line.find("AoR:") != std::string::npos) mine = line.find(user) != std::string::npos;
    if (mine && line.find("Address:") != std::string::npos) out += line + "\n";
  }
  return out;
}

// Maps a transport to the rig's port variable. An unknown transport makes map::at throw
// std::out_of_range, and an unset or empty variable makes stoi throw std::invalid_argument.
std::uint16_t portOf(const std::string& transport) {
  static const std::map<std::string, const char*> vars = {
      {"udp", "SIP_UDP_PORT"}, {"tcp", "SIP_TCP_PORT"}, {"tls", "SIP_TLS_PORT"}, {"ws", "SIP_WS_PORT"},
      {"wss", "SIP_WSS_PORT"}};
  return static_cast<std::uint16_t>(std::stoi(env(vars.at(transport))));
}

// One registration client. The user agent is served under `serving`, and the REGISTER transaction
// runs within that same context; `err` holds the first failure, after which `ua` or `tx` may still
// be null.
struct Attempt {
  std::shared_ptr<UserAgent> ua;
  std::shared_ptr<RegisterTransaction> tx;
  Context serving = Context::background().withCancel();
  Error err;  // creation or serving failure
};

Attempt makeAttempt(const std::string& user, const std::string& password, const std::string& transport,
                    const std::string& proxy, std::optional<TlsSettings> tls, const std::string& domain) {
  Attempt a;
  UserAgentConfig config{user, domain, tls, {}};
  auto ua = UserAgent::create(config);
  if (!ua) {
    a.err = ua.error();
    return a;
  }
  a.ua = *ua;
  TransportOptions t;
  t.transport = transport;
  t.bindHost = "127.0.0.1";
  // An Error tests true when it holds a failure, so the assignment both records the failure and
  // ends setup.
  if ((a.err = a.ua->setTransport(t))) return a;
  if ((a.err = a.ua->serve(a.serving, nullptr))) return a;
  RegisterOptions o{user, password, proxy, 300s};
  auto tx = RegisterTransaction::create(a.serving, a.ua, *Uri::parse("sip:" + user + "@" + domain), o);
  if (!tx) {
    a.err = tx.error();
    return a;
  }
  a.tx = *tx;
  return a;
}

std::string kamailio(const std::string& transport) { return env("SIP_PROXY", "127.0.0.1") + ":" + std::to_string(portOf(transport)); }

// Only tls and wss get TLS settings. The server name checked is SIP_DOMAIN, `insecure` turns
// verification off, and `ca` names a certificate file to trust.
std::optional<TlsSettings> tlsFor(const std::string& transport, bool insecure, const std::string& ca = "") {
  if (transport != "tls" && transport != "wss") return std::nullopt;
  return TlsSettings{env("SIP_DOMAIN", "127.0.0.1"), insecure, ca};
}

// REGISTER with digest, refresh and unregister; the binding appears and goes.
void checkRegister(const std::string& transport) {
  const std::string user = "1002";
  const std::string domain = env("SIP_DOMAIN", "127.0.0.1");
  // Removes any binding left for 1002 by an earlier run, so the listings below see only this run's
  // contact.
  run("kamcmd -s \"" + env("KAMCMD_SOCK") + "\" ul.rm location s:" + user);
  auto a = makeAttempt(user, env("SIP_PASSWORD", "secret"), transport, kamailio(transport),
                       tlsFor(transport, false, env("SIP_TLS_CERT")), domain);
  expect(!a.err, "set up over " + transport + ": " + a.err.text());
  if (a.err) return;
  // The header is appended before the request is sent, so it goes out with the REGISTER.
  a.tx->request().appendHeader("User-Agent", "Tesk interop");
  auto err = a.tx->registerWithin(a.serving, 16s);
  expect(!err, "register over " + transport + ": " + err.text());
  // The Contact's host and port are what Kamailio lists after "Address:", which makes them the key
  // for the three binding checks that follow.
  auto contact = a.tx->request().contact();
  std::string hostPort = contact ? contact->uri.hostPort() : "?";
  auto held = bindings(user);
  expect(held.find(hostPort) != std::string::npos, "binding " + hostPort + " listed:\n" + held);
  err = a.tx->refresh(a.serving, 8s);
  expect(!err, "refresh: " + err.text());
  expect(bindings(user).find(hostPort) != std::string::npos, "binding still listed after the refresh");
  // The unregister runs under a fresh background context with its own 1.5 s limit.
  err = a.tx->unregister(Context::background(), 1500ms);
  expect(!err, "unregister: " + err.text());
  held = bindings(user);
  expect(held.find(hostPort) == std::string::npos, "binding gone after unregister:\n" + held);
}

// Uses user 1003 and unchecked TLS, so that over tls or wss the refusal can only come from the
// digest and not from the certificate.
void checkWrongPassword(const std::string& transport) {
  auto a = makeAttempt("1003", "not-the-password", transport, kamailio(transport), tlsFor(transport, true),
                       env("SIP_DOMAIN", "127.0.0.1"));
  expect(!a.err, "set up: " + a.err.text());
  if (a.err) return;
  auto err = a.tx->registerWithin(a.serving, 16s);
  expect(err && (err.contains("401") || err.contains("403")), "refused with 401 or 403: " + err.text());
}

// The rig's self-signed certificate: refused unless trusted or unchecked.
void checkTlsVerification(const std::string& transport) {
  struct Case {
    const char* name;
    bool insecure;
    std::string ca;
    bool works;
  };
  // The first case must fail on the certificate; the other two must register, one by trusting the
  // rig's certificate and one by not verifying at all.
  const Case cases[] = {
      {"verification on, not trusted", false, "", false},
      {"verification on, the rig's certificate as CA", false, env("SIP_TLS_CERT"), true},
      {"verification off", true, "", true},
  };
  for (const auto& c : cases) {
    auto a = makeAttempt("1004", env("SIP_PASSWORD", "secret"), transport, kamailio(transport),
                         tlsFor(transport, c.insecure, c.ca), env("SIP_DOMAIN", "127.0.0.1"));
    expect(!a.err, std::string(c.name) + ": set up: " + a.err.text());
    if (a.err) continue;
    auto err = a.tx->registerWithin(a.serving, 16s);
    if (c.works) {
      expect(!err, std::string(c.name) + ": registered " + err.text());
      // The unregister's result is not checked; it only clears the binding.
      a.tx->unregister(Context::background(), 1500ms);
    } else {
      expect(err.contains("certificate verify failed"), std::string(c.name) + ": " + err.text());
      // What happened travels with the error: the user reads it from that, not from the library's words.
      expect(err.kind() == ErrorKind::TlsUntrusted,
             std::string(c.name) + ": the kind of the certificate failure");
    }
  }
}

void checkNoSuchHost() {
  // An empty proxy leaves the server to come from the domain, and names under .invalid never
  // resolve.
  auto a = makeAttempt("1001", "secret", "udp", "", std::nullopt, "no-such-host.invalid");
  expect(!a.err, "set up: " + a.err.text());
  if (a.err) return;
  auto err = a.tx->registerWithin(a.serving, 16s);
  expect(err.contains("no such host"), "unresolvable server: " + err.text());
  // Inside the rig's namespace no name server may answer at all, which is told apart from a name that is not.
  expect(err.kind() == ErrorKind::HostNotFound || err.kind() == ErrorKind::NameServerSilent,
         "unresolvable server: its kind");
}

void checkConnectionRefused() {
  auto a = makeAttempt("1001", "secret", "tcp", "127.0.0.1:5999", std::nullopt, env("SIP_DOMAIN", "127.0.0.1"));
  expect(!a.err, "set up: " + a.err.text());
  if (a.err) return;
  auto err = a.tx->registerWithin(a.serving, 16s);
  expect(err.contains("connection refused"), "closed port: " + err.text());
  expect(err.kind() == ErrorKind::System && err.code() == ECONNREFUSED, "closed port: its error number");
}

// Tries to connect up to 100 times, 100 ms apart (about 10 s in all). On timeout it returns
// without a word, and the registration that follows reports the failure.
void waitForListener(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  for (int i = 0; i < 100; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (up) return;
    std::this_thread::sleep_for(100ms);
  }
}

// sipp's registrar stand-in challenges once and checks the digest.
void checkSipp(const std::string& transport) {
  const std::string port = "25090";
  pid_t pid = fork();
  if (pid == 0) {
    // Only sipp's standard output is discarded; its standard error stays on the terminal.
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    std::string script = env("TESK_RIG") + "/sipp/run.sh";
    if (transport == "tcp") {
      // "-t t1" puts sipp on TCP. "-m 1" ends the scenario after one registration, and
      // "-timeout_error" turns the 20 s timeout into a failing exit.
      execlp("bash", "bash", script.c_str(), "reg_uas_401", "-p", port.c_str(), "-set", "user", "1001", "-set",
             "pass", "secret", "-m", "1", "-t", "t1", "-timeout", "20s", "-timeout_error", nullptr);
    } else {
      execlp("bash", "bash", script.c_str(), "reg_uas_401", "-p", port.c_str(), "-set", "user", "1001", "-set",
             "pass", "secret", "-m", "1", "-timeout", "20s", "-timeout_error", nullptr);
    }
    // Reached only when execlp could not start bash.
    _exit(127);
  }
  // sipp opening its socket (UDP retransmissions cover a late start; TCP must wait for the listener).
  if (transport == "tcp") {
    waitForListener(static_cast<std::uint16_t>(std::stoi(port)));
  } else {
    std::this_thread::sleep_for(1s);
  }
  auto a = makeAttempt("1001", "secret", transport, "127.0.0.1:" + port, std::nullopt, "127.0.0.1");
  expect(!a.err, "set up: " + a.err.text());
  // Skips the registration when setup failed, so `tx` is never used while empty.
  Error err = a.err ? a.err : a.tx->registerWithin(a.serving, 16s);
  expect(!err, "registered with sipp over " + transport + ": " + err.text());
  int status = 0;
  waitpid(pid, &status, 0);
  expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "sipp scenario passed (status " + std::to_string(status) + ")");
}

// The traffic switch writes the REGISTER and its answers to standard error.
void checkTrace() {
  // mkstemp fills in the X's and opens the file. Standard error is saved before being pointed at
  // the file, so it can be restored afterwards.
  char path[] = "/tmp/tesk-trace-XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  setTrace(true);
  auto a = makeAttempt("1001", env("SIP_PASSWORD", "secret"), "udp", kamailio("udp"), std::nullopt,
                       env("SIP_DOMAIN", "127.0.0.1"));
  Error err = a.err ? a.err : a.tx->registerWithin(a.serving, 16s);
  if (!err) a.tx->unregister(Context::background(), 1500ms);
  // The order matters: tracing stops, the trace writer is flushed, stdio's buffer is flushed, and
  // only then is standard error restored, so every trace line is in the file before it is read.
  setTrace(false);
  expect(flushTrace(std::chrono::seconds(5)), "the trace was written out");
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(fd);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The temporary file is removed as soon as its text has been read.
  unlink(path);
  expect(!err, "registered: " + err.text());
  for (const char* what : {"REGISTER sip:", "SIP/2.0 401 Unauthorized", "Authorization: Digest", "SIP/2.0 200 OK"}) {
    expect(text.find(what) != std::string::npos, std::string("trace holds \"") + what + "\"");
  }
  // Looks for the literal "secret", the rig's default password.
  expect(text.find("secret") == std::string::npos, "trace holds no password");
}

}  // namespace

// Usage errors exit with 2, kept apart from 1 for a failed check. Outside the rig the program
// prints kNotRun and exits 0.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: register_check register|wrong-password|tls-verify|no-such-host|refused|sipp|trace [TRANSPORT]\n";
    return 2;
  }
  if (!tesk::interop::insideRig()) {
    std::cout << tesk::interop::kNotRun << std::endl;
    return 0;
  }
  const std::string check = argv[1];
  // The transport defaults to "udp"; checks that fix their own transport ignore it.
  const std::string transport = argc > 2 ? argv[2] : "udp";
  const std::map<std::string, std::function<void()>> checks = {
      {"register", [&] { checkRegister(transport); }},
      {"wrong-password", [&] { checkWrongPassword(transport); }},
      {"tls-verify", [&] { checkTlsVerification(transport); }},
      {"no-such-host", [] { checkNoSuchHost(); }},
      {"refused", [] { checkConnectionRefused(); }},
      {"sipp", [&] { checkSipp(transport); }},
      {"trace", [] { checkTrace(); }},
  };
  auto it = checks.find(check);
  if (it == checks.end()) {
    std::cerr << "register_check: unknown check " << check << "\n";
    return 2;
  }
  // Exactly one check runs per process; its expectations decide the exit status through
  // `failures`.
  it->second();
  return failures == 0 ? 0 : 1;
}
