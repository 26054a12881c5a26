#pragma once
// The persisted configuration: one record of six sections, plain values only. Readers apply their
// own limits; nothing here validates or clamps.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::config {

// A list of text that may be absent: absent is written as null, present-but-empty as [].
using TextList = std::optional<std::vector<std::string>>;

inline constexpr std::string_view kDefaultDomain = "sip.morlind.com.br";
inline constexpr std::string_view kDefaultStunServers = "stun:stun.l.google.com:19302";
inline constexpr std::string_view kRecordingsFolderName = "Morlind Gravacoes";
inline constexpr std::string_view kSettingsFolderName = "Morlind Tesk";
inline constexpr std::string_view kSettingsFileName = "settings.json";

struct Account {
  bool Enabled = true;
  std::string DisplayName;
  std::string Username;
  std::string AuthUsername;
  std::string Password;  // clear text by file format; never log it
  std::string Domain{kDefaultDomain};
  std::string Server;
  std::string Transport = "udp";
  std::string MediaEncryption = "none";
  bool TLSInsecure = false;
  std::int64_t RegisterExpires = 600;
  std::int64_t LocalPort = 0;
  std::string UserAgent = "Morlind Tesk";
  std::int64_t NoAnswerTimeout = 60;

  bool operator==(const Account&) const = default;
};

struct Network {
  std::string StunServers{kDefaultStunServers};
  std::string TurnServer;
  std::string TurnUsername;
  std::string TurnPassword;
  std::string ExternalIP;
  std::int64_t RTPPortMin = 10000;
  std::int64_t RTPPortMax = 20000;

  bool operator==(const Network&) const = default;
};

struct Audio {
  std::string InputDevice = "default";
  std::string OutputDevice = "default";
  TextList RingDevices;  // Defaults() gives a fresh ["default"]
  bool RingOnCallDevice = true;
  std::string Ringtone = "classic";
  std::string CustomRingtone;
  std::int64_t RingVolume = 80;
  std::int64_t CallVolume = 100;
  std::int64_t MicGain = 100;
  bool EchoSuppression = false;
  bool NoiseGate = false;
  std::int64_t JitterBufferMs = 60;
  bool DTMFSounds = true;
  bool KeypadSounds = true;
  bool RingbackTone = true;
  bool CallWaitingBeep = true;

  bool operator==(const Audio&) const = default;
};

struct Calls {
  bool DoNotDisturb = false;
  std::int64_t DNDResponseCode = 486;
  bool AutoAnswer = false;
  std::int64_t AutoAnswerDelay = 0;
  bool AutoAnswerHeader = true;
  bool CallWaiting = true;
  bool HoldOthersOnAnswer = true;
  std::string DTMFMode = "RFC2833";
  TextList Codecs;  // Defaults() gives a fresh ["opus", "PCMA", "PCMU"]
  TextList DisabledCodecs;
  std::string DialPrefix;
  bool StripNonDigits = false;
  bool RecordCalls = false;
  std::string RecordingsDir;  // Defaults() computes it from the home folder
  std::int64_t MaxHistory = 500;
  std::string RecordingsBookmark;  // left out of the JSON when empty
  std::string PickupGroupCode = "*8";
  std::string PickupDirectPrefix = "**";

  bool operator==(const Calls&) const = default;
};

struct Notifications {
  bool PopupOnIncoming = true;
  std::string PopupPosition = "bottom-right";
  bool ShowWindowOnIncoming = false;
  bool FocusWindowOnAnswer = true;
  bool NativeNotification = false;
  bool MissedCallNotification = true;
  bool FlashTaskbar = true;

  bool operator==(const Notifications&) const = default;
};

struct App {
  std::string Theme = "system";
  std::string AccentColor = "#059669";
  bool StartWithSystem = false;
  bool StartMinimized = false;
  bool CloseToTray = true;
  bool AlwaysOnTop = false;
  std::string ShortcutAnswer = "CmdOrCtrl+Shift+A";
  std::string ShortcutHangup = "CmdOrCtrl+Shift+H";
  std::string ShortcutShow = "CmdOrCtrl+Shift+F";
  bool DebugSIP = false;

  bool operator==(const App&) const = default;
};

struct Settings {
  config::Account Account;
  config::Network Network;
  config::Audio Audio;
  config::Calls Calls;
  config::Notifications Notifications;
  config::App App;

  bool operator==(const Settings&) const = default;
};

// The default record, read from the environment at the time of the call; every call hands out new lists.
Settings Defaults();

// Deep copy of a record: the copy shares nothing with the original.
Settings clone(const Settings& s);

// The user's home folder ($HOME); empty when unset, which is not an error.
std::string homeDir();

// home/Documents/Morlind Gravacoes in a sandbox, else home/Morlind Gravacoes.
std::string defaultRecordingsDir(std::string_view home);

// The settings folder: "Morlind Tesk" under $XDG_CONFIG_HOME, else under $HOME/.config, else relative.
std::string Dir();

// True when APP_SANDBOX_CONTAINER_ID is set and not empty.
bool InSandbox();

// Joins with "/", skipping empty elements and collapsing doubled separators, so an empty home gives a
// relative path.
std::string joinPath(std::initializer_list<std::string_view> elements);

}  // namespace tesk::config
