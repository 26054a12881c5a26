#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "base/stderr_queue.hpp"
#include "raw_peer.hpp"
#include "sip/digest.hpp"
#include "sip/header.hpp"
#include "sip/io.hpp"
#include "sip/register.hpp"
#include "sip/trace.hpp"
#include "sip/user_agent.hpp"

namespace tesk::sip {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<UserAgent> makeAgent(const std::string& name, TransportOptions t = {}) {
  UserAgentConfig c;
  c.name = name;
  c.hostName = "example.test";
  auto ua = UserAgent::create(c);
  EXPECT_TRUE(ua) << ua.error().text();
  if (t.bindHost.empty()) t.bindHost = "127.0.0.1";
  EXPECT_FALSE(ua.value()->setTransport(t));
  return *ua;
}

// A user agent that serves on 127.0.0.1 and hands every request to a test's handler.
struct Server {
  std::shared_ptr<UserAgent> ua;
  Context ctx = Context::background().withCancel();
  std::uint16_t port = 0;

  explicit Server(UserAgent::RequestHandler handler, const std::string& transport = "udp") {
    // Port 0 is passed here; the port actually in use is read back from the Contact the agent
    // builds.
    ua = makeAgent("server", TransportOptions{transport, "127.0.0.1", 0, "", true});
    auto err = ua->serve(ctx, std::move(handler));
    EXPECT_FALSE(err) << err.text();
    port = ua->contact("x").uri.port.value_or(0);
  }
  // Cancelling the context handed to serve ends serving.
  ~Server() { ctx.cancel(); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// A port nothing listens on any more.
std::uint16_t closedPort(const std::string& transport) {
  // A null handler is allowed; the agent then answers on its own, as the OPTIONS tests show with
  // 200. Closing frees the port, so the number returned was just in use and is now closed.
  Server gone(nullptr, transport);
  gone.ua->close();
  return gone.port;
}

Message options(const std::string& to) {
  return Message::request("OPTIONS", *Uri::parse("sip:someone@" + to));
}

TEST(UserAgent, AnswersOptionsAndFillsTheRequest) {
  Server server(nullptr);
  auto client = makeAgent("alice");
  Message req = options(server.address());
  // req is passed by reference, and the agent writes From, To, Call-ID, CSeq and Via into it,
  // which the checks below read.
  auto answer = client->request(Context::background().withTimeout(5s), req);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status(), 200);
  EXPECT_TRUE(answer->header("Allow").value_or("").find("INVITE") != std::string_view::npos);

  // What the agent filled in stays in the request for a second send.
  auto from = req.from();
  ASSERT_TRUE(from);
  EXPECT_EQ(from->displayName, "alice");
  EXPECT_EQ(from->uri.str(), "sip:alice@example.test");
  EXPECT_FALSE(from->tag().empty());
  EXPECT_EQ(req.to()->uri.str(), "sip:someone@" + server.address());
  EXPECT_FALSE(req.callId().empty());
  EXPECT_EQ(req.cseq()->str(), "1 OPTIONS");
  auto via = req.topVia();
  EXPECT_TRUE(via->params.has("rport"));
  EXPECT_TRUE(via->hasRfc3261Branch());
}

TEST(UserAgent, FilterSeesEveryRequestAndHandlersDoNotHoldUpOthers) {
  std::atomic<int> filtered{0};
  Promise<Done> release;
  // The handler blocks until release is set, for at most 5 s of the transaction's context, then
  // answers 202.
  Server server([release](std::shared_ptr<ServerTransaction> tx) {
    release.wait(tx->context().withTimeout(5s));
    tx->respond(202, "Accepted");
  });
  // The filter wraps the handler: NOTIFY is answered inside the filter, and anything else goes on
  // to next. filtered ends at 2 because each request passes the filter once.
  server.ua->setRequestFilter([&filtered](UserAgent::RequestHandler next) {
    return [&filtered, next](std::shared_ptr<ServerTransaction> tx) {
      ++filtered;
      if (tx->method() == "NOTIFY") return tx->respond(200, "OK");
      next(tx);
    };
  });
  auto client = makeAgent("alice");
  auto send = [&](const char* method) {
    Message req = Message::request(method, *Uri::parse("sip:bob@" + server.address()));
    auto r = client->request(Context::background().withTimeout(5s), req);
    return r ? r->status() : 0;
  };
  int messageStatus = 0;
  // MESSAGE is sent from another thread because its answer waits until release is set further
  // down.
  std::thread slow([&] { messageStatus = send("MESSAGE"); });
  // The NOTIFY is answered by the filter while the MESSAGE's handler still waits.
  EXPECT_EQ(send("NOTIFY"), 200);
  release.set(Done{});
  slow.join();
  EXPECT_EQ(messageStatus, 202);
  EXPECT_EQ(filtered.load(), 2);
}

TEST(UserAgent, HandlerWithoutAnswerLeavesNoPeerWaiting) {
  // The handler returns without answering; the agent must then answer 500 itself.
  Server server([](std::shared_ptr<ServerTransaction>) {});
  auto client = makeAgent("alice");
  Message req = Message::request("MESSAGE", *Uri::parse("sip:bob@" + server.address()));
  auto r = client->request(Context::background().withTimeout(5s), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 500);
}

std::size_t threadsNow() {
  // Each entry of /proc/self/task is one thread of this process, so this counts the running
  // threads.
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

// Handlers that never return hold the agent's few workers; what comes on top waits in a bounded queue and
// the rest is refused at once with 503 and Retry-After, without a thread per request.
TEST(UserAgent, AFloodOfRequestsCostsNoThreadEachAndTheExcessIs503) {
  Promise<Done> release;
  std::atomic<int> handled{0};
  Server server([release, &handled](std::shared_ptr<ServerTransaction> tx) {
    release.wait(Context::background().withTimeout(20s));
    ++handled;
    tx->respond(202, "Accepted");
  });
  // Both calls start threads the first time they are used; starting them before `before` is
  // measured means `during` counts only threads the flood adds.
  Context::background().withTimeout(1h);  // the process's deadline thread, which the handlers use, is up
  writeToStderr("");                       // and so is standard error's writer, which the refusals' log uses
  const std::size_t before = threadsNow();
  testing::RawUdpPeer peer;
  const int sent = 300;
  for (int i = 0; i < sent; ++i) {
    std::string n = std::to_string(i);
    // Each request has its own branch, From tag and Call-ID, so each one starts a new server
    // transaction.
    peer.sendTo(server.port, "MESSAGE sip:bob@" + server.address() + " SIP/2.0\r\n"
                "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) + ";branch=z9hG4bKflood" + n + "\r\n"
                "Max-Forwards: 70\r\nFrom: <sip:x@127.0.0.1>;tag=f" + n + "\r\nTo: <sip:bob@127.0.0.1>\r\n"
                "Call-ID: flood-" + n + "\r\nCSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n");
    // A pause every 25 datagrams keeps the unread requests within the socket's receive buffer.
    if (i % 25 == 24) std::this_thread::sleep_for(2ms);  // within what a socket buffer holds
  }
  int refused = 0;
  int withRetryAfter = 0;
  // Until the refusals stop coming; a busy machine may be slow to read the first requests.
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  // 8 running handlers plus 64 queued requests are kept, so at most 300 − 72 = 228 refusals come.
  // The loop also stops at 20 s, or at the first 500 ms without a message once a refusal has
  // arrived.
  while (refused < sent - (8 + 64) && std::chrono::steady_clock::now() < giveUp) {
    auto m = peer.receive(500ms);
    if (!m && refused > 0) break;
    if (!m || !m->starts_with("SIP/2.0 503")) continue;
    ++refused;
    if (m->find("\r\nRetry-After: ") != std::string::npos) ++withRetryAfter;
  }
  const std::size_t during = threadsNow();
  std::printf("sent %d, refused 503 %d, threads before %zu during %zu\n", sent, refused, before, during);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(withRetryAfter, refused);
  // The flood may add at most 8 threads, the handler workers, however many requests were sent.
  EXPECT_LE(during, before + 8);  // the agent's handler workers, whatever was sent
  release.set(Done{});
  int accepted = 0;
  // Once released, every running and queued request is answered 202: 8 + 64 = 72.
  for (auto& m : peer.drain(1000ms)) accepted += m.starts_with("SIP/2.0 202") ? 1 : 0;
  std::printf("accepted %d\n", accepted);
  EXPECT_EQ(accepted, 8 + 64);  // the running handlers and the queue
  EXPECT_LE(accepted + refused, sent);
  EXPECT_EQ(handled.load(), accepted);
}

TEST(UserAgent, ErrorsCarryTheWordsCallersMatch) {
  auto client = makeAgent("alice");
  Server quiet([](std::shared_ptr<ServerTransaction> tx) { tx->context().waitFor(5s); });
  std::uint16_t closedTcp = closedPort("tcp");
  struct Case {
    const char* name;
    std::string transport;
    std::string target;
    std::chrono::milliseconds limit;
    const char* words;
  };
  // The .invalid name never resolves, the closed port refuses TCP, and the quiet handler holds its
  // answer 5 s against a 200 ms limit, so each case must produce its own words.
  const std::vector<Case> cases = {
      {"unknown host", "udp", "sip:bob@no-such-host.invalid:5060", 5s, "no such host"},
      {"closed port", "tcp", "sip:bob@127.0.0.1:" + std::to_string(closedTcp), 5s, "connection refused"},
      {"no final answer in time", "udp", "sip:bob@" + quiet.address(), 200ms, "deadline"},
  };
  for (const auto& c : cases) {
    auto ua = makeAgent("alice", TransportOptions{c.transport, "127.0.0.1", 0, "", true});
    Message req = Message::request("MESSAGE", *Uri::parse(c.target));
    auto r = ua->request(Context::background().withTimeout(c.limit), req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().contains(c.words)) << c.name << ": " << r.error().text();
  }
}

// A next hop whose name moves to a standby server while the old one stops: the request that goes unanswered
// (or cannot connect) makes the next one ask the name again. While the server answers, its name is not asked
// again.
TEST(UserAgent, NextHopNameIsAskedAgainOnceItsServerStopsAnswering) {
  for (const std::string transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    auto old = std::make_unique<Server>(nullptr, transport);
    Server standby(nullptr, transport);
    std::mutex mu;
    std::uint16_t leadsTo = old->port;
    int lookups = 0;
    UserAgentConfig c;
    c.name = "alice";
    c.hostName = "example.test";
    // The resolver hook counts look-ups and returns whatever port leadsTo holds, under mu because
    // it runs on the agent's threads.
    c.resolve = [&](const Context&, const std::string&, std::uint16_t, Transport) -> Result<std::vector<NetAddress>> {
      std::lock_guard lk(mu);
      ++lookups;
      return std::vector<NetAddress>{{asio::ip::make_address("127.0.0.1"), leadsTo}};
    };
    auto ua = UserAgent::create(c);
    ASSERT_TRUE(ua);
    ASSERT_FALSE((*ua)->setTransport(TransportOptions{transport, "127.0.0.1", 0, "", true}));
    auto ask = [&](std::chrono::milliseconds limit) {
      Message req = options("pbx.test:5060");
      return (*ua)->request(Context::background().withTimeout(limit), req);
    };
    for (int i = 0; i < 2; ++i) {
      auto r = ask(5s);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status(), 200);
    }
    // Two requests to a server that answers use one look-up.
    EXPECT_EQ(lookups, 1) << "a working server saves the look-ups";

    {
      std::lock_guard lk(mu);
      leadsTo = standby.port;
    }
    old->ua->close();
    old.reset();
    // Over UDP nothing tells that the server is gone: one request goes unanswered first.
    if (transport == "udp") EXPECT_FALSE(ask(300ms));
    auto r = ask(3s);
    EXPECT_TRUE(r && r->status() == 200) << "the standby server answers: " << (r ? "" : r.error().text());
    // The second look-up yields the standby's port; over TCP the single request after the stop
    // reaches the standby without a failed request first.
    EXPECT_EQ(lookups, 2);
  }
}

TEST(UserAgent, TransportChoiceIsCheckedAndFixedOnceOpen) {
  auto ua = makeAgent("alice");
  // An unknown transport name is refused before anything is opened.
  EXPECT_TRUE(ua->setTransport(TransportOptions{"sctp"}).contains("unsupported transport"));
  Context ctx = Context::background().withCancel();
  ASSERT_FALSE(ua->serve(ctx, nullptr));
  // Once serve has opened the transport, any further setTransport call returns an error.
  EXPECT_TRUE(ua->setTransport(TransportOptions{"tcp"}));
  ctx.cancel();
}

TEST(UserAgent, ServingATakenPortFailsAndClosingReleasesIt) {
  Server first(nullptr);
  auto second = makeAgent("bob", TransportOptions{"udp", "127.0.0.1", first.port, "", true});
  Context ctx = Context::background().withCancel();
  auto err = second->serve(ctx, nullptr);
  ASSERT_TRUE(err);
  // The second agent binds the port the first holds, so serve fails with the system's error text.
  EXPECT_TRUE(err.contains("address already in use")) << err.text();

  first.ua->close();
  auto third = makeAgent("carol", TransportOptions{"udp", "127.0.0.1", first.port, "", true});
  // After the first agent closes, a third can bind the same port.
  EXPECT_FALSE(third->serve(ctx, nullptr));
  ctx.cancel();

  Message req = options("127.0.0.1:9");
  auto r = first.ua->request(Context::background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "user agent closed");
}

TEST(UserAgent, TraceSwitchWritesWholeMessagesBothWays) {
  Server server(nullptr);
  auto client = makeAgent("alice");
  ::testing::internal::CaptureStderr();
  setTrace(true);
  Message req = options(server.address());
  auto r = client->request(Context::background().withTimeout(5s), req);
  setTrace(false);
  EXPECT_TRUE(flushTrace(5s));
  std::string out = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  // Each message shows up twice: sent by one agent, received by the other.
  for (const char* text : {"OPTIONS sip:someone@", "SIP/2.0 200 OK"}) {
    auto first = out.find(text);
    ASSERT_NE(first, std::string::npos) << text << " in:\n" << out;
    EXPECT_NE(out.find(text, first + 1), std::string::npos) << text;
  }
}

// ---------------------------------------------------------------- registration

// The fields of a digest Authorization value.
std::map<std::string, std::string> digestFields(std::string_view value) {
  // The scheme word up to the first space is skipped; each comma-separated part is split at '=',
  // and the value is trimmed and unquoted. Example: `Digest username="1001", nc=00000001` gives
  // username → 1001 and nc → 00000001.
  std::map<std::string, std::string> out;
  value.remove_prefix(value.find(' ') + 1);
  for (auto part : splitValues(value)) {
    auto eq = part.find('=');
    out[std::string(trim(part.substr(0, eq)))] = unquote(trim(part.substr(eq + 1)));
  }
  return out;
}

// A registrar for user 1001 with password "secret": challenges every REGISTER without valid credentials
// (or answers with a fixed status when one is set), and keeps what it saw.
struct Registrar {
  std::mutex mu;
  std::vector<Message> seen;
  // 0 means no fixed answer, so the challenge and check below run; any other value is sent at once
  // as the answer's status.
  int fixedStatus = 0;
  // When set, every REGISTER is challenged, even one with correct credentials.
  bool alwaysChallenge = false;
  std::unique_ptr<Server> server;

  Registrar() {
    server = std::make_unique<Server>([this](std::shared_ptr<ServerTransaction> tx) { handle(tx); });
  }

  void handle(const std::shared_ptr<ServerTransaction>& tx) {
    const Message& req = tx->request();
    {
      std::lock_guard lk(mu);
      seen.push_back(req);
    }
    // reasonPhrase supplies the text, so 403 becomes "403 Forbidden", which the failure cases look
    // for in the error.
    if (fixedStatus) return tx->respond(fixedStatus, std::string(reasonPhrase(fixedStatus)));
    auto auth = req.header("Authorization");
    if (!auth || alwaysChallenge || !validDigest(*auth)) {
      Message challenge = tx->makeResponse(401, "Unauthorized");
      // A fixed nonce with qop=auth, which validDigest recomputes below.
      challenge.appendHeader("WWW-Authenticate", "Digest realm=\"example.test\", nonce=\"n0nce\", qop=\"auth\", algorithm=MD5");
      return tx->respond(std::move(challenge));
    }
    Message ok = tx->makeResponse(200, "OK");
    // The Contact is echoed with ;expires= taken from the request's Expires, or 0 without one.
    if (auto c = req.header("Contact")) ok.appendHeader("Contact", std::string(*c) + ";expires=" + std::string(req.header("Expires").value_or("0")));
    tx->respond(std::move(ok));
  }

  // Digest with qop=auth: HA1 = MD5(username:realm:secret), HA2 = MD5("REGISTER:" + uri), response
  // = MD5(HA1:nonce:nc:cnonce:qop:HA2). A field that is absent reads as empty through the map's
  // operator[]. The username must also be 1001.
  static bool validDigest(std::string_view value) {
    auto f = digestFields(value);
    auto ha1 = digestHex("MD5", f["username"] + ":" + f["realm"] + ":secret");
    auto ha2 = digestHex("MD5", "REGISTER:" + f["uri"]);
    auto expected = digestHex("MD5", *ha1 + ":" + f["nonce"] + ":" + f["nc"] + ":" + f["cnonce"] + ":" + f["qop"] + ":" + *ha2);
    return f["username"] == "1001" && f["response"] == *expected;
  }

  std::vector<Message> requests() {
    // A copy is returned under the lock, since the handler may append while a test reads.
    std::lock_guard lk(mu);
    return seen;
  }
};

struct Registration {
  Registrar registrar;
  std::shared_ptr<UserAgent> ua;
  std::shared_ptr<RegisterTransaction> tx;

  explicit Registration(const std::string& password = "secret", TransportOptions t = {}) {
    ua = makeAgent("1001", t);
    RegisterOptions o;
    o.authUser = "1001";
    o.password = password;
    // The registrar's own address is the proxy, and an expiry of 120 s shows up as "Expires: 120".
    o.proxyAddress = registrar.server->address();
    o.expiry = 120s;
    auto r = RegisterTransaction::create(Context::background(), ua, *Uri::parse("sip:1001@example.test"), o);
    EXPECT_TRUE(r) << r.error().text();
    tx = *r;
  }
};

TEST(RegisterTransaction, HoldsTheRegisterItSends) {
  Registration reg;
  Message& req = reg.tx->request();
  // Before sending, the transaction holds a REGISTER whose Request-URI is the domain, whose To is
  // the user's address, and which has no From yet.
  EXPECT_EQ(req.method(), "REGISTER");
  EXPECT_EQ(req.requestUri().str(), "sip:example.test");
  EXPECT_EQ(req.to()->uri.str(), "sip:1001@example.test");
  EXPECT_EQ(req.header("Expires").value_or(""), "120");
  EXPECT_EQ(req.contact()->uri.user, "1001");
  EXPECT_FALSE(req.hasHeader("From"));  // the agent fills it
}

TEST(RegisterTransaction, RegistersWithDigestRefreshesAndUnregisters) {
  Registration reg;
  reg.tx->request().appendHeader("User-Agent", "Tesk test");
  ASSERT_FALSE(reg.tx->registerWithin(Context::background(), 5s));
  ASSERT_FALSE(reg.tx->refresh(Context::background(), 5s));
  ASSERT_FALSE(reg.tx->unregister(Context::background(), 5s));

  auto seen = reg.registrar.requests();
  // register, refresh and unregister are each answered 401 once and then resent with credentials:
  // six requests in one Call-ID and From tag, CSeq 1 to 6, Authorization on odd indexes only. The
  // header added before the first send stays on all six, and Expires is 0 on the last two, which
  // unregister.
  ASSERT_EQ(seen.size(), 6u);  // each of the three sends is challenged once
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].callId(), seen[0].callId());
    EXPECT_EQ(seen[i].cseq()->number, i + 1);
    EXPECT_EQ(seen[i].header("User-Agent").value_or(""), "Tesk test");
    EXPECT_EQ(seen[i].from()->uri.str(), "sip:1001@example.test");
    EXPECT_EQ(seen[i].from()->tag(), seen[0].from()->tag());
    EXPECT_EQ(seen[i].hasHeader("Authorization"), i % 2 == 1);
    EXPECT_EQ(seen[i].header("Expires").value_or(""), i < 4 ? "120" : "0");
  }
}

TEST(RegisterTransaction, FailuresHoldTheStatusLineOrTheDeadline) {
  struct Case {
    const char* name;
    std::string password;
    int fixedStatus;
    bool alwaysChallenge;
    std::chrono::milliseconds limit;
    const char* words;
  };
  // A wrong password and a registrar that keeps challenging both end in 401; a fixed status comes
  // back as its status line.
  const std::vector<Case> cases = {
      {"wrong password", "wrong", 0, false, 5s, "401 Unauthorized"},
      {"challenged again", "secret", 0, true, 5s, "401 Unauthorized"},
      {"forbidden", "secret", 403, false, 5s, "403 Forbidden"},
      {"not found", "secret", 404, false, 5s, "404 Not Found"},
  };
  for (const auto& c : cases) {
    Registration reg(c.password);
    reg.registrar.fixedStatus = c.fixedStatus;
    reg.registrar.alwaysChallenge = c.alwaysChallenge;
    auto err = reg.tx->registerWithin(Context::background(), c.limit);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.contains(c.words)) << c.name << ": " << err.text();
  }
}

TEST(RegisterTransaction, RetryAfterCountsOnlyOnAnswersThatMayCarryIt) {
  struct Case {
    int status;
    const char* retryAfter;  // nullptr: no header
    std::optional<std::chrono::seconds> want;
  } cases[] = {
      {503, "120", 120s},
      {500, "45 (maintenance);duration=3600", 45s},
      {404, "30", 30s},
      {480, "30", 30s},
      {603, "30", 30s},
      {486, "30", std::nullopt},
      {403, "30", std::nullopt},
      {503, nullptr, std::nullopt},
      {503, "soon", std::nullopt},
      {503, "99999999999999999999", 86400s},  // a day at most
  };
  for (const auto& c : cases) {
    Message resp = Message::response(c.status, "Reason");
    if (c.retryAfter) resp.appendHeader("Retry-After", c.retryAfter);
    EXPECT_EQ(retryAfterOf(resp), c.want) << c.status << " " << (c.retryAfter ? c.retryAfter : "-");
  }
}

TEST(RegisterTransaction, TimeLimitEndsTheWait) {
  // The handler holds the request 5 s without answering, longer than the 200 ms limit, so the
  // error must name the deadline.
  Server silent([](std::shared_ptr<ServerTransaction> tx) { tx->context().waitFor(5s); });
  auto ua = makeAgent("1001");
  RegisterOptions o{"1001", "secret", silent.address(), 60s};
  auto tx = RegisterTransaction::create(Context::background(), ua, *Uri::parse("sip:1001@example.test"), o);
  ASSERT_TRUE(tx);
  auto err = (*tx)->registerWithin(Context::background(), 200ms);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.contains("deadline")) << err.text();
}

TEST(RegisterTransaction, ContactFollowsTheAddressTheServerSaw) {
  TransportOptions t;
  t.externalHost = "192.0.2.7";  // an address the registrar will not see
  Registration reg("secret", t);
  ASSERT_FALSE(reg.tx->registerWithin(Context::background(), 5s));
  auto seen = reg.registrar.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].contact()->uri.host, "192.0.2.7");
  EXPECT_EQ(seen[1].contact()->uri.host, "127.0.0.1");
  EXPECT_EQ(reg.tx->request().contact()->uri.host, "127.0.0.1");

  // A Contact the caller set is left alone.
  reg.tx->request().setHeader("Contact", "<sip:1001@198.51.100.1:5999>");
  ASSERT_FALSE(reg.tx->refresh(Context::background(), 5s));
  EXPECT_EQ(reg.registrar.requests().back().contact()->uri.str(), "sip:1001@198.51.100.1:5999");
}

TEST(RegisterTransaction, CreationChecksItsInputs) {
  auto ua = makeAgent("1001");
  Context ended = Context::background().withCancel();
  ended.cancel();
  RegisterOptions o{"1001", "secret", "", 60s};
  // Creation fails for a context already ended, for a non-sip URI, and for a proxy address with an
  // unclosed bracket.
  EXPECT_FALSE(RegisterTransaction::create(ended, ua, *Uri::parse("sip:1001@example.test"), o));
  EXPECT_FALSE(RegisterTransaction::create(Context::background(), ua, *Uri::parse("tel:+15551234"), o));
  o.proxyAddress = "[::1";
  EXPECT_FALSE(RegisterTransaction::create(Context::background(), ua, *Uri::parse("sip:1001@example.test"), o));
}

}  // namespace
}  // namespace tesk::sip
