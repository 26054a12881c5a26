#pragma once
// The pages' methods beyond the shell's own: calls, devices and tones, dialogs and files, the
// clipboard and the log. TeskService::bindUiMethods registers them.
#include "app/platform/bound_methods.hpp"

namespace tesk::app {

class TeskService;

// Status, Calls, ActiveCall, Reconnect, Dial, Pickup, Answer, Reject, Hangup, ToggleMute, ToggleHold,
// SwitchTo, SendDTMF, Transfer, AttendedTransfer, ToggleRecording: forwarded to the phone core.
void bindCallMethods(TeskService& svc, BoundMethods& methods);

// ListDevices, KeypadTone, PreviewRingtone, StopRingtone, TestOutput, PickRingtone, SaveTextFile,
// PickFolder, OpenPath, ReadClipboard, Log.
void bindLocalMethods(TeskService& svc, BoundMethods& methods);

}  // namespace tesk::app
