// Key grabs and window hints against a real X server (a private Xvfb started for these tests).
#include "app/platform/global_shortcuts.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "app/platform/x11.hpp"

using namespace tesk::app;

namespace {

// Starts a private Xvfb with -displayfd 3, so the server picks a free display number and writes it
// to the pipe. display() stays empty if the pipe, fork or exec fails or nothing is written, and
// that makes every test skip.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    // In the child, the pipe's write end is placed on descriptor 3, the one -displayfd names.
    // _exit(127) runs only if exec fails, and the parent then reads end-of-file and leaves the
    // display empty.
    if (pid_ == 0) {
      ::dup2(fds[1], 3);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    // The server may write the number and the line end separately; read up to the line end.
    std::string out;
    char c;
    while (out.size() < 16 && ::read(fds[0], &c, 1) == 1 && c != '\n') out += c;
    ::close(fds[0]);
    // Digits read as "3" become ":3". The 16-character cap ends the read even if no line end ever
    // comes.
    if (!out.empty()) display_ = ":" + out;
  }
  // SIGTERM is followed by waitpid, so the server process is reaped and no zombie remains.
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// One X client connection and the root window of its first screen. root is left unset when the
// connection fails, and SetUp checks for that error before any test uses the connection.
struct Connection {
  explicit Connection(const std::string& display) : conn(xcb_connect(display.c_str(), nullptr)) {
    if (!xcb_connection_has_error(conn)) root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
  }
  ~Connection() { xcb_disconnect(conn); }
  x11::Session session() const { return {conn, root}; }

  // True when this client may grab the key itself, i.e. nobody else holds that exact combination.
  bool canGrab(uint8_t keycode, uint16_t mods) const {
    // The checked grab makes the server report a conflicting grab as an error reply. On success
    // the probe grab is released at once so that it does not itself block the code under test.
    auto err = xcb_request_check(conn, xcb_grab_key_checked(conn, 1, root, mods, keycode, XCB_GRAB_MODE_ASYNC,
                                                            XCB_GRAB_MODE_ASYNC));
    if (err) {
      std::free(err);
      return false;
    }
    xcb_ungrab_key(conn, keycode, root, mods);
    xcb_flush(conn);
    return true;
  }

  // Scans the whole keyboard map, keysyms_per_keycode entries per key, and returns the first
  // keycode that lists sym at any level, or 0 when none does. For example, with 4 syms per key,
  // index 9 belongs to keycode min_keycode + 2.
  uint8_t keycode(xcb_keysym_t sym) const {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    int count = setup->max_keycode - setup->min_keycode + 1;
    auto* r = xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, count), nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
    uint8_t found = 0;
    for (int i = 0; i < count * r->keysyms_per_keycode && !found; ++i) {
      if (syms[i] == sym) found = static_cast<uint8_t>(setup->min_keycode + i / r->keysyms_per_keycode);
    }
    std::free(r);
    return found;
  }

  xcb_connection_t* conn;
  xcb_window_t root;
};

// Mod1 serves as Alt, and caps and num are the lock masks whose on/off variants a grab has to
// cover as well.
constexpr uint16_t ctrl = XCB_MOD_MASK_CONTROL, shift = XCB_MOD_MASK_SHIFT, alt = XCB_MOD_MASK_1;
constexpr uint16_t caps = XCB_MOD_MASK_LOCK, num = XCB_MOD_MASK_2;

// The server is started once and shared by the whole suite. Each test gets two fresh connections:
// ours for the code under test, and other acting as a second program.
class X11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new Xvfb(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (server->display().empty()) GTEST_SKIP() << "Xvfb is not available";
    ours = std::make_unique<Connection>(server->display());
    other = std::make_unique<Connection>(server->display());
    ASSERT_FALSE(xcb_connection_has_error(ours->conn) || xcb_connection_has_error(other->conn));
  }
  static Xvfb* server;
  std::unique_ptr<Connection> ours, other;
};
Xvfb* X11Test::server = nullptr;

}  // namespace

TEST_F(X11Test, GrabsEveryLockVariantAndReleasesThemOnRemove) {
  // The dispatcher given here runs each action at once, so counters change inside handleEvent
  // itself.
  GlobalShortcuts shortcuts(ours->session(), [](GlobalShortcuts::Action a) { a(); });
  const uint8_t a = other->keycode('a');
  ASSERT_FALSE(shortcuts.add("CmdOrCtrl+Shift+A", [] {}));
  // While the shortcut is registered, other must be refused Ctrl+Shift+A with every mix of Caps
  // and Num Lock, yet Ctrl+Alt+A stays free. After remove, all four variants are free again.
  for (uint16_t extra : {uint16_t{0}, caps, num, uint16_t(caps | num)}) {
    EXPECT_FALSE(other->canGrab(a, ctrl | shift | extra)) << extra;
  }
  EXPECT_TRUE(other->canGrab(a, ctrl | alt));

  // A text that differs only in letter case counts as the shortcut already registered.
  EXPECT_TRUE(shortcuts.add("ctrl+shift+a", [] {}).contains("já está registrado"));
  EXPECT_TRUE(shortcuts.add("Ctrl+Shift+", [] {}).contains("atalho inválido"));
  EXPECT_TRUE(shortcuts.remove("Ctrl+Alt+A").contains("não está registrado"));

  ASSERT_FALSE(shortcuts.remove("CmdOrCtrl+Shift+A"));
  for (uint16_t extra : {uint16_t{0}, caps, num, uint16_t(caps | num)}) {
    EXPECT_TRUE(other->canGrab(a, ctrl | shift | extra)) << extra;
  }
}

// Keys typed with Shift or AltGr are grabbed with those modifiers; the press that types them runs
// the action. The map gets a Brazilian key (ç alone, ² and ¹ on AltGr of 2 and 1) for the test.
TEST_F(X11Test, CharactersTypedWithShiftOrAltGrAreGrabbedAsTyped) {
  const xcb_setup_t* setup = xcb_get_setup(other->conn);
  const uint8_t spare = setup->max_keycode;  // no key of the default map sits there
  auto r = xcb_get_keyboard_mapping_reply(other->conn, xcb_get_keyboard_mapping(other->conn, setup->min_keycode,
                                                                               setup->max_keycode - setup->min_keycode + 1), nullptr);
  ASSERT_TRUE(r);
  const int per = r->keysyms_per_keycode;
  std::free(r);
  // At least five syms per key are needed, because the AltGr symbols below sit at the fifth and
  // sixth positions of each key's list.
  ASSERT_GE(per, 5);
  const uint8_t two = other->keycode('2');
  auto mapKey = [&](uint8_t key, std::vector<xcb_keysym_t> syms) {
    syms.resize(per, 0);
    xcb_change_keyboard_mapping(other->conn, 1, key, per, syms.data());
  };
  mapKey(spare, {0xe7, 0xc7, 0xe7, 0xc7});           // ccedilla, Ccedilla
  mapKey(two, {'2', '@', '2', '@', 0xb2, 0xbd});       // AltGr: twosuperior, onehalf
  // The input-focus round trip makes the server handle both mapping changes before any shortcut is
  // added.
  std::free(xcb_get_input_focus_reply(other->conn, xcb_get_input_focus(other->conn), nullptr));
  const uint16_t level3 = XCB_MOD_MASK_5;  // Xvfb binds AltGr to Mod5
  const uint8_t equal = other->keycode('=');

  int runs = 0;
  GlobalShortcuts shortcuts(ours->session(), [](GlobalShortcuts::Action a) { a(); });
  struct Case {
    const char* text;
    uint8_t key;
    uint16_t grabbed;
  } cases[] = {
      {"CommandOrControl+Shift+=", equal, uint16_t(ctrl | shift)},
      {"CommandOrControl+Plus", equal, uint16_t(ctrl | shift)},
      {"CommandOrControl+Ç", spare, ctrl},
      {"Ctrl+Alt+²", two, uint16_t(ctrl | alt | level3)},
  };
  // Each case shows the modifiers added by how the character is typed. + shares the = key, so
  // "Plus" grabs Ctrl+Shift on that key. ² sits on AltGr of 2, so Mod5 joins Ctrl+Alt. ç lies
  // alone on the spare key, so Ctrl is enough.
  for (const auto& c : cases) {
    tesk::Error err = shortcuts.add(c.text, [&] { ++runs; });
    ASSERT_FALSE(err) << c.text << ": " << err.text();
    EXPECT_FALSE(other->canGrab(c.key, c.grabbed)) << c.text;
    xcb_key_press_event_t press{};
    press.response_type = XCB_KEY_PRESS;
    press.detail = c.key;
    // The press also carries num, so the match has to hold with Num Lock on.
    press.state = static_cast<uint16_t>(c.grabbed | num);
    press.event = ours->root;
    const int before = runs;
    EXPECT_TRUE(shortcuts.handleEvent(&press)) << c.text;
    EXPECT_EQ(runs, before + 1) << c.text;
    ASSERT_FALSE(shortcuts.remove(c.text));
  }
  // The original symbols of 2 are put back and the spare key is emptied, restoring the default map
  // for later tests.
  mapKey(two, {'2', '@', '2', '@'});
  mapKey(spare, {});
  xcb_flush(other->conn);
}

TEST_F(X11Test, RefusesAKeyThatAnotherProgramHolds) {
  const uint8_t k = other->keycode('k');
  // other holds only the Num Lock variant of Ctrl+Alt+K, so add has to fail on that single
  // variant.
  ASSERT_FALSE(xcb_request_check(other->conn, xcb_grab_key_checked(other->conn, 1, other->root, ctrl | alt | num, k,
                                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)));
  GlobalShortcuts shortcuts(ours->session(), [](GlobalShortcuts::Action a) { a(); });
  tesk::Error err = shortcuts.add("Ctrl+Alt+K", [] {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.contains("em uso por outro programa")) << err.text();
  // The variants that were free are not kept.
  xcb_ungrab_key(other->conn, k, other->root, ctrl | alt | num);
  xcb_flush(other->conn);
  for (uint16_t extra : {uint16_t{0}, caps, uint16_t(caps | num)}) EXPECT_TRUE(other->canGrab(k, ctrl | alt | extra)) << extra;
  // Once free, the key can be registered.
  EXPECT_FALSE(shortcuts.add("Ctrl+Alt+K", [] {}));
}

// Lock bits and pointer button bits are ignored when matching. An extra modifier such as Alt, a
// key with no shortcut, a key release, or an event for another window runs nothing. handleEvent's
// return tells whether an action ran.
TEST_F(X11Test, PressesRunTheMatchingActionWhateverTheLockState) {
  int answers = 0, hangups = 0;
  GlobalShortcuts shortcuts(ours->session(), [](GlobalShortcuts::Action a) { a(); });
  ASSERT_FALSE(shortcuts.add("CmdOrCtrl+Shift+A", [&] { ++answers; }));
  ASSERT_FALSE(shortcuts.add("CmdOrCtrl+Shift+H", [&] { ++hangups; }));
  const uint8_t a = ours->keycode('a'), h = ours->keycode('h'), z = ours->keycode('z');

  struct Case {
    uint8_t type;
    uint8_t key;
    uint16_t state;
    xcb_window_t window;
    int answers, hangups;
  } cases[] = {
      {XCB_KEY_PRESS, a, ctrl | shift, ours->root, 1, 0},
      {XCB_KEY_PRESS, a, ctrl | shift | caps, ours->root, 1, 0},
      {XCB_KEY_PRESS, a, ctrl | shift | num, ours->root, 1, 0},
      {XCB_KEY_PRESS, a, ctrl | shift | caps | num | XCB_KEY_BUT_MASK_BUTTON_1, ours->root, 1, 0},
      {XCB_KEY_PRESS, h, ctrl | shift, ours->root, 0, 1},
      {XCB_KEY_PRESS, a, ctrl, ours->root, 0, 0},
      {XCB_KEY_PRESS, a, ctrl | shift | alt, ours->root, 0, 0},
      {XCB_KEY_PRESS, z, ctrl | shift, ours->root, 0, 0},
      {XCB_KEY_RELEASE, a, ctrl | shift, ours->root, 0, 0},
      {XCB_KEY_PRESS, a, ctrl | shift, ours->root + 1, 0, 0},
  };
  for (const auto& c : cases) {
    // The counters are reset per case, so each row's expected counts stand on their own.
    answers = hangups = 0;
    xcb_key_press_event_t ev{};
    ev.response_type = c.type;
    ev.detail = c.key;
    ev.state = c.state;
    ev.event = c.window;
    ev.root = ours->root;
    EXPECT_EQ(shortcuts.handleEvent(&ev), c.answers + c.hangups > 0) << int(c.key) << " " << c.state;
    EXPECT_EQ(answers, c.answers) << int(c.key) << " " << c.state;
    EXPECT_EQ(hangups, c.hangups) << int(c.key) << " " << c.state;
  }
}

TEST_F(X11Test, WindowStateHintsOnAnUnmappedWindow) {
  auto s = ours->session();
  xcb_window_t w = xcb_generate_id(s.conn);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(s.conn)).data;
  xcb_create_window(s.conn, XCB_COPY_FROM_PARENT, w, s.root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  using x11::State;
  // Setting Above twice, then clearing SkipTaskbar, must leave Above set. A repeated set and a
  // clear of one state leave the other states alone.
  x11::setState(s, w, State::SkipTaskbar, true);
  x11::setState(s, w, State::Above, true);
  x11::setState(s, w, State::Above, true);
  EXPECT_TRUE(x11::hasState(s, w, State::SkipTaskbar));
  EXPECT_TRUE(x11::hasState(s, w, State::Above));
  EXPECT_FALSE(x11::hasState(s, w, State::DemandsAttention));
  x11::setState(s, w, State::SkipTaskbar, false);
  EXPECT_FALSE(x11::hasState(s, w, State::SkipTaskbar));
  EXPECT_TRUE(x11::hasState(s, w, State::Above));
  // No window manager runs here, so nothing is active.
  EXPECT_EQ(x11::activeWindow(s), 0u);
}
