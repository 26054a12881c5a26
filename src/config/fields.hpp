/*
 * Lists each settings section and each member of a section once, with its JSON key, in the order
 * they are written. Callers pass a visitor that is called as (key, section) or (key, member). The
 * same templates take a const record when encoding and a mutable one when decoding, because
 * RecordOf accepts a type with or without const. Overload resolution on the section's type picks
 * the matching forEachField. kOmittedWhenEmpty names the single key that the encoder drops when
 * its text is empty.
 */
#pragma once
// The one table of the record's JSON keys, in written order. The encoder and the decoder both walk it,
// so the key order and the set of keys cannot drift apart.
#include <concepts>
#include <type_traits>

#include "config/settings.hpp"

namespace tesk::config::fields {

// RecordOf<S, T> holds when S is T or const T, so one overload serves both reading and writing;
// any other type fails the constraint, so no overload is chosen.
template <class S, class T>
concept RecordOf = std::same_as<std::remove_const_t<S>, T>;

// Calls v(key, section) for each section of a (possibly const) Settings.
template <RecordOf<Settings> S, class V>
void forEachSection(S& s, V&& v) {
  // The order of these calls is the order of the sections in the written file, because the
  // document keeps insertion order; reordering them changes the file's layout.
  v("account", s.Account);
  v("network", s.Network);
  v("audio", s.Audio);
  v("calls", s.Calls);
  v("notifications", s.Notifications);
  v("app", s.App);
}

// Calls v(key, member) for each key of one section.
template <RecordOf<Account> A, class V>
void forEachField(A& a, V&& v) {
  // Keys are spelled separately from member names (TLSInsecure is "tlsInsecure"). Renaming a
  // member does not change the file. Changing a key string does: a file with the old key no longer
  // sets the member, since the decoder ignores keys it does not look up.
  v("enabled", a.Enabled);
  v("displayName", a.DisplayName);
  v("username", a.Username);
  v("authUsername", a.AuthUsername);
  v("password", a.Password);
  v("domain", a.Domain);
  v("server", a.Server);
  v("transport", a.Transport);
  v("mediaEncryption", a.MediaEncryption);
  v("tlsInsecure", a.TLSInsecure);
  v("registerExpires", a.RegisterExpires);
  v("localPort", a.LocalPort);
  v("userAgent", a.UserAgent);
  v("noAnswerTimeout", a.NoAnswerTimeout);
}

template <RecordOf<Network> N, class V>
void forEachField(N& n, V&& v) {
  v("stunServers", n.StunServers);
  v("turnServer", n.TurnServer);
  v("turnUsername", n.TurnUsername);
  v("turnPassword", n.TurnPassword);
  v("externalIp", n.ExternalIP);
  v("rtpPortMin", n.RTPPortMin);
  v("rtpPortMax", n.RTPPortMax);
}

template <RecordOf<Audio> A, class V>
void forEachField(A& a, V&& v) {
  v("inputDevice", a.InputDevice);
  v("outputDevice", a.OutputDevice);
  v("ringDevices", a.RingDevices);
  v("ringOnCallDevice", a.RingOnCallDevice);
  v("ringtone", a.Ringtone);
  // The key has a "Path" suffix that the member name lacks.
  v("customRingtonePath", a.CustomRingtone);
  v("ringVolume", a.RingVolume);
  v("callVolume", a.CallVolume);
  v("micGain", a.MicGain);
  v("echoSuppression", a.EchoSuppression);
  v("noiseGate", a.NoiseGate);
  v("jitterBufferMs", a.JitterBufferMs);
  v("dtmfSounds", a.DTMFSounds);
  v("keypadSounds", a.KeypadSounds);
  v("ringbackTone", a.RingbackTone);
  v("callWaitingBeep", a.CallWaitingBeep);
}

template <RecordOf<Calls> C, class V>
void forEachField(C& c, V&& v) {
  v("doNotDisturb", c.DoNotDisturb);
  v("dndResponseCode", c.DNDResponseCode);
  v("autoAnswer", c.AutoAnswer);
  v("autoAnswerDelay", c.AutoAnswerDelay);
  v("autoAnswerHeader", c.AutoAnswerHeader);
  v("callWaiting", c.CallWaiting);
  v("holdOthersOnAnswer", c.HoldOthersOnAnswer);
  v("dtmfMode", c.DTMFMode);
  v("codecs", c.Codecs);
  v("disabledCodecs", c.DisabledCodecs);
  v("dialPrefix", c.DialPrefix);
  v("stripNonDigits", c.StripNonDigits);
  v("recordCalls", c.RecordCalls);
  v("recordingsDir", c.RecordingsDir);
  v("maxHistory", c.MaxHistory);
  // This string must match kOmittedWhenEmpty below. The encoder compares keys by text, so renaming
  // one without the other makes the bookmark get written even when it is empty.
  v("recordingsBookmark", c.RecordingsBookmark);
  v("pickupGroupCode", c.PickupGroupCode);
  v("pickupDirectPrefix", c.PickupDirectPrefix);
}

template <RecordOf<Notifications> N, class V>
void forEachField(N& n, V&& v) {
  v("popupOnIncoming", n.PopupOnIncoming);
  v("popupPosition", n.PopupPosition);
  v("showWindowOnIncoming", n.ShowWindowOnIncoming);
  v("focusWindowOnAnswer", n.FocusWindowOnAnswer);
  v("nativeNotification", n.NativeNotification);
  v("missedCallNotification", n.MissedCallNotification);
  v("flashTaskbar", n.FlashTaskbar);
}

template <RecordOf<App> A, class V>
void forEachField(A& a, V&& v) {
  v("theme", a.Theme);
  v("accentColor", a.AccentColor);
  v("startWithSystem", a.StartWithSystem);
  v("startMinimized", a.StartMinimized);
  v("closeToTray", a.CloseToTray);
  v("alwaysOnTop", a.AlwaysOnTop);
  v("shortcutAnswer", a.ShortcutAnswer);
  v("shortcutHangup", a.ShortcutHangup);
  v("shortcutShow", a.ShortcutShow);
  v("debugSip", a.DebugSIP);
}

// The one key written only when it holds something.
inline constexpr const char* kOmittedWhenEmpty = "recordingsBookmark";

}  // namespace tesk::config::fields
