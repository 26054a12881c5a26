/*
 * Tests that device identifiers convert to hex text and back, and which texts parse to no
 * identifier. They also check the device names carried inside identifiers and what the engine
 * lists when the backend is scripted to succeed, fail or report odd names. Further cases cover
 * names that stay stable while the library renumbers devices, the settings returned before and
 * after Configure, and how environment variables choose the backend.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio/device_id.hpp"
#include "audio/device_names.hpp"
#include "audio/engine.hpp"
#include "audio/devices.hpp"
#include "null_rig.hpp"

namespace tesk::audio {
namespace {

using testing::Rig;

// Starts zeroed and fills from the front, so bytes({0xbe, 0xef}) equals the identifier parsed from
// "beef": be, ef, then zeros.
DeviceIdentifier bytes(std::initializer_list<std::uint8_t> b) {
  DeviceIdentifier id{};
  std::copy(b.begin(), b.end(), id.begin());
  return id;
}

TEST(AudioDeviceId, TextAndBackAgain) {
  DeviceIdentifier full{};
  full.fill(0xab);
  std::string fullText;
  // 256 "ab" pairs: the expected text for an identifier with no zero byte at its end holds every
  // byte, which sets the identifier at 256 bytes.
  for (int i = 0; i < 256; ++i) fullText += "ab";
  struct Case {
    const char* what;
    DeviceIdentifier id;
    std::string text;
  } cases[] = {
      {"all zeros", {}, "00"},
      {"one byte", bytes({0x01}), "01"},
      {"zeros inside are kept", bytes({0x00, 0x10, 0x00, 0x7f}), "0010007f"},
      {"a device name", identifierFromName("RingA"), "52696e6741"},
      {"no trailing zero at all", full, fullText},
  };
  // Each case goes both ways, so only trailing zeros are dropped from the text, at least "00"
  // always remains, and parsing restores them.
  for (const auto& c : cases) {
    EXPECT_EQ(deviceIdText(c.id), c.text) << c.what;
    auto back = parseDeviceId(c.text);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(*back, c.id) << c.what;
  }
}

TEST(AudioDeviceId, TextsThatMeanTheDefaultDevice) {
  // Rejected are empty text, non-hex characters, odd lengths ("0", "abc"), a "0x" prefix and
  // surrounding spaces. "00" parses where "0" does not.
  for (const char* text : {"", "default", "0", "abc", "zz", "0g", "0x10", " 01", "01 "}) {
    EXPECT_FALSE(parseDeviceId(text)) << '"' << text << '"';
  }
}

TEST(AudioDeviceId, UpperCaseHexAndOverlongTexts) {
  EXPECT_EQ(parseDeviceId("AbCd"), bytes({0xab, 0xcd}));
  std::string longText;
  // 256 pairs of "11" and then 44 of "22". Parsing keeps only as many bytes as the identifier
  // holds, so no 0x22 byte survives.
  for (int i = 0; i < 300; ++i) longText += i < 256 ? "11" : "22";
  auto id = parseDeviceId(longText);
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::all_of(id->begin(), id->end(), [](std::uint8_t b) { return b == 0x11; }));
}

TEST(AudioDeviceId, NamesAsIdentifiers) {
  std::string longName(300, 'n');
  // A 300-character name is cut to the identifier's 256 bytes. Non-ASCII UTF-8 comes back
  // unchanged, and a zeroed identifier gives an empty name.
  EXPECT_EQ(nameFromIdentifier(identifierFromName(longName)), std::string(256, 'n'));
  EXPECT_EQ(nameFromIdentifier(identifierFromName("Saída — HDMI")), "Saída — HDMI");
  EXPECT_EQ(nameFromIdentifier(DeviceIdentifier{}), "");
}

TEST(AudioEngine, DevicePtrLooksUpKnownAndWellFormedIds) {
  Rig rig;
  auto& e = *rig.engine;
  // "default", empty text and malformed hex all resolve to no identifier, as in parseDeviceId.
  EXPECT_FALSE(e.devicePtr(""));
  EXPECT_FALSE(e.devicePtr("default"));
  EXPECT_FALSE(e.devicePtr("xyz1"));
  e.ListDevices();
  EXPECT_EQ(e.devicePtr("00"), DeviceIdentifier{});
  // A well-formed id that no device has is still an identifier; opening it is the backend's call.
  EXPECT_EQ(e.devicePtr("beef"), bytes({0xbe, 0xef}));
}

// Each kind lists a "default" entry first, labelled with the system default's name after the dash,
// then the device itself. ordered_json also checks key order, and the plain json comparison checks
// the same content when order is ignored.
TEST(AudioEngine, ListsTheNullDevicesBehindTheSystemDefault) {
  Rig rig;
  nlohmann::ordered_json got = rig.engine->ListDevices();
  auto want = nlohmann::ordered_json::parse(R"({
    "inputs": [
      {"id": "default", "label": "Padrão do sistema — NULL Capture Device", "default": true},
      {"id": "00", "label": "NULL Capture Device", "default": true}],
    "outputs": [
      {"id": "default", "label": "Padrão do sistema — NULL Playback Device", "default": true},
      {"id": "00", "label": "NULL Playback Device", "default": true}]})");
  EXPECT_EQ(got, want);
  nlohmann::json plain = rig.engine->ListDevices();
  EXPECT_EQ(plain, nlohmann::json::parse(want.dump()));
}

TEST(AudioEngine, ListsWhatTheBackendReportsEachTime) {
  Rig rig;
  testing::LogCapture logs;
  auto dev = [](std::string name, bool isDefault) {
    return DeviceInfo{identifierFromName(name), name, isDefault};
  };
  // A "default" entry with no device name, used wherever the backend gives no default, whether its
  // list is empty or its call failed.
  const Device plainDefault = systemDefaultEntry();
  ASSERT_EQ(plainDefault, (Device{"default", "Padrão do sistema", true}));

  struct Case {
    const char* what;
    Result<std::vector<DeviceInfo>> outputs;
    Result<std::vector<DeviceInfo>> inputs;
    std::vector<Device> wantOutputs;
    std::vector<Device> wantInputs;
    int warnings;
  } cases[] = {
      {"no devices", std::vector<DeviceInfo>{}, std::vector<DeviceInfo>{}, {plainDefault}, {plainDefault}, 0},
      {"outputs fail, inputs still listed", fail("sem servidor"), std::vector<DeviceInfo>{dev("Mic", true)},
       {plainDefault},
       {{"default", "Padrão do sistema — Mic", true}, {deviceIdText(identifierFromName("Mic")), "Mic", true}},
       1},
      {"both fail", fail("a"), fail("b"), {plainDefault}, {plainDefault}, 2},
      {"no default known",
       std::vector<DeviceInfo>{dev("A", false), dev("B", false)},
       std::vector<DeviceInfo>{},
       {plainDefault, {"41", "A", false}, {"42", "B", false}},
       {plainDefault},
       0},
      {"default in the middle keeps the library's order",
       std::vector<DeviceInfo>{dev("A", false), dev("B", true), dev("C", false)},
       std::vector<DeviceInfo>{},
       {{"default", "Padrão do sistema — B", true}, {"41", "A", false}, {"42", "B", true}, {"43", "C", false}},
       {plainDefault},
       0},
      {"names that are not UTF-8 are made displayable, ids keep the bytes",
       std::vector<DeviceInfo>{dev("Sa\xff", true)},
       std::vector<DeviceInfo>{},
       {{"default", "Padrão do sistema — Sa\xEF\xBF\xBD", true}, {"5361ff", "Sa\xEF\xBF\xBD", true}},
       {plainDefault},
       0},
  };
  // The backend is rescripted before every case, so each ListDevices call reflects that case only.
  for (auto& c : cases) {
    // Logs accumulate across cases, so warnings are counted as the growth from this snapshot.
    auto before = logs.matching("WARN listar dispositivos").size();
    rig.backend->script(DeviceKind::Playback, c.outputs);
    rig.backend->script(DeviceKind::Capture, c.inputs);
    auto got = rig.engine->ListDevices();
    EXPECT_EQ(got.Outputs, c.wantOutputs) << c.what;
    EXPECT_EQ(got.Inputs, c.wantInputs) << c.what;
    auto warns = logs.matching("WARN listar dispositivos");
    EXPECT_EQ(warns.size() - before, static_cast<std::size_t>(c.warnings)) << c.what;
    // The non-UTF-8 case would break here if labels kept the raw 0xff byte. The expected label
    // carries U+FFFD instead, while the id "5361ff" keeps the byte.
    nlohmann::ordered_json j = got;  // every label must serialise
    EXPECT_NO_THROW((void)j.dump()) << c.what;
  }
  EXPECT_NE(logs.matching("err=\"sem servidor\"").size(), 0u);
}

// The names a device keeps when it is plugged back in, whatever number the library gave it meanwhile, and what
// a stored name finds among the devices listed now.
TEST(AudioDeviceNames, StableNamesAndWhatAStoredNameFinds) {
  // Only a trailing " (n)" is stripped, with n a number of 2 or more and no leading zero. The kept
  // names show "(1)", "(02)", non-digits, a missing space or base, and a trailing space.
  EXPECT_EQ(baseDeviceName("Microfone-USB (2)"), "Microfone-USB");
  EXPECT_EQ(baseDeviceName("Microfone-USB (12)"), "Microfone-USB");
  for (const char* kept : {"Microfone-USB", "Mic (1)", "Mic (02)", "Mic (x)", "Mic ()", "Mic(2)", "(2)", "Mic (2) "}) {
    EXPECT_EQ(baseDeviceName(kept), kept);
  }
  using Names = std::vector<std::string>;
  // Duplicates are renumbered by their order. The first "Mic (2)" becomes "Mic" and the next
  // becomes "Mic (2)", but a listed plain "Mic" keeps the numbered one as it is.
  EXPECT_EQ(stableDeviceNames({"A", "Mic (2)", "B", "Mic (3)"}), (Names{"A", "Mic", "B", "Mic (2)"}));
  EXPECT_EQ(stableDeviceNames({"Mic", "Mic (2)"}), (Names{"Mic", "Mic (2)"}));

  struct Case {
    const char* what;
    std::string stored;
    Names listed;
    std::optional<std::size_t> found;
  } cases[] = {
      {"back under the library's number", "Mic", {"A", "Mic (2)"}, 1},
      {"back under its plain name", "Mic", {"Mic"}, 0},
      {"stored with a number, back without it", "Mic (2)", {"A", "Mic"}, 1},
      {"stored with a number, back with another", "Mic (2)", {"Mic (3)"}, 0},
      {"two alike: the second", "Mic (2)", {"Mic (4)", "Mic (5)"}, 1},
      {"two alike: the first", "Mic", {"Mic (4)", "Mic (5)"}, 0},
      {"not there", "Mic", {"A", "B"}, std::nullopt},
      {"another device's name with a number", "Mic (2)", {"Mic-2", "Microfone"}, std::nullopt},
  };
  // The result is the index in listed. The "two alike" cases show that a stored number picks the
  // device by its position among names with the same base.
  for (const auto& c : cases) EXPECT_EQ(findDevice(c.stored, c.listed), c.found) << c.what;
}

// A choice stored while the library numbered the device ("(2)") is listed under that id, so the settings show it
// chosen; the device opens under it, and is there.
TEST(AudioEngine, AStoredNumberedChoiceShowsAsChosenAndOpens) {
  Rig rig;
  auto id = [](const std::string& name) { return deviceIdText(identifierFromName(name)); };
  // The backend lists a plain "Mic" while the stored choice is the id of "Mic (2)", as saved while
  // the library numbered it.
  rig.backend->script(DeviceKind::Capture,
                      std::vector<DeviceInfo>{{identifierFromName("Mic"), "Mic", false}, {identifierFromName("B"), "B", false}});
  config::Audio a = config::Defaults().Audio;
  a.InputDevice = id("Mic (2)");
  rig.engine->Configure(a);
  auto inputs = rig.engine->ListDevices().Inputs;
  // Three entries: the default and the two devices. "Mic" carries the stored id, so the settings
  // find it chosen.
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[1], (Device{id("Mic (2)"), "Mic", false}));
  EXPECT_EQ(inputs[2], (Device{id("B"), "B", false}));
  EXPECT_TRUE(rig.engine->hasDevice(DeviceKind::Capture, id("Mic (2)")));
  EXPECT_TRUE(rig.engine->hasDevice(DeviceKind::Capture, "default"));
  EXPECT_FALSE(rig.engine->hasDevice(DeviceKind::Capture, id("Fone")));
}

// Every field is empty, false or zero until Configure. After it, Settings returns exactly the
// values given, including an explicit OutputDevice.
TEST(AudioEngine, SettingsAreZeroUntilConfigured) {
  Rig rig;
  auto s = rig.engine->Settings();
  EXPECT_EQ(s.InputDevice, "");
  EXPECT_EQ(s.OutputDevice, "");
  EXPECT_FALSE(s.RingDevices);
  EXPECT_EQ(s.Ringtone, "");
  EXPECT_EQ(s.RingVolume, 0);
  EXPECT_EQ(s.CallVolume, 0);
  EXPECT_EQ(s.MicGain, 0);
  EXPECT_EQ(s.JitterBufferMs, 0);
  EXPECT_FALSE(s.RingOnCallDevice || s.EchoSuppression || s.NoiseGate || s.DTMFSounds || s.KeypadSounds ||
               s.RingbackTone || s.CallWaitingBeep);
  auto a = testing::audioSettings();
  a.OutputDevice = "0a";
  rig.engine->Configure(a);
  EXPECT_EQ(rig.engine->Settings(), a);
}

// The null backend is chosen only by the exact text "1"; anything else goes to SDL, which here is
// pinned to its dummy driver so the test does not depend on the machine's sound setup.
TEST(AudioEngine, NullBackendOnlyForExactlyOne) {
  // The old driver value is saved, so it can be restored or unset at the end and later tests see
  // the environment as before.
  const char* oldDriver = std::getenv("SDL_AUDIODRIVER");
  std::string savedDriver = oldDriver ? oldDriver : "";
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  struct Case {
    const char* value;  // nullptr: unset
    bool wantNull;
  } cases[] = {{"1", true}, {nullptr, false}, {"", false}, {"0", false}, {" 1", false}, {"1 ", false}, {"true", false}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv(kAudioNullEnv, c.value, 1);
    } else {
      unsetenv(kAudioNullEnv);
    }
    auto engine = NewEngine();
    ASSERT_TRUE(engine) << (c.value ? c.value : "(unset)") << ": " << engine.error().text();
    auto outputs = (*engine)->ListDevices().Outputs;
    // The engine counts as null only when an output bears the null playback name.
    bool isNull = std::any_of(outputs.begin(), outputs.end(),
                              [](const Device& d) { return d.Name == kNullPlaybackName; });
    EXPECT_EQ(isNull, c.wantNull) << (c.value ? c.value : "(unset)");
    (*engine)->Close();
  }
  unsetenv(kAudioNullEnv);
  if (oldDriver) {
    setenv("SDL_AUDIODRIVER", savedDriver.c_str(), 1);
  } else {
    unsetenv("SDL_AUDIODRIVER");
  }
}

TEST(AudioEngine, StartFailureNamesTheCause) {
  // No driver of that name exists, so NewEngine must fail. The variable is unset right after,
  // before any assertion can return early.
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  unsetenv(kAudioNullEnv);
  auto engine = NewEngine();
  unsetenv("SDL_AUDIODRIVER");
  ASSERT_FALSE(engine);
  // rfind from position 0 tests that the text starts with the prefix, and the next check requires
  // a cause after it.
  EXPECT_EQ(engine.error().text().rfind("falha ao iniciar áudio: ", 0), 0u) << engine.error().text();
  EXPECT_GT(engine.error().text().size(), std::string("falha ao iniciar áudio: ").size());
}

}  // namespace
}  // namespace tesk::audio
