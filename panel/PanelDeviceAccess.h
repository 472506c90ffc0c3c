/*
Module: PanelDeviceAccess.h
    The panel's road to the control driver, on top of the control client
    library's DeviceSet (the panel's build of it): the process-wide device set
    and settings image, the read-modify-write operations that change one part
    of the settings record, the panel's sample-rate change, the hidden device
    listener that opens and closes the set as the device comes and goes, and
    the pipe client that tells the ASIO driver about rate and buffer-size
    changes.

    Everything here runs on the panel's message thread: the listener window
    belongs to the thread that starts the listener, so its procedure, the
    scans and the device callback run there too.
*/
#pragma once

#include <windows.h>

#include <cstdint>

#include "DeviceSet.h"
#include "SettingsRecord.h"

namespace kolvivu::panel {

using client::DeviceSet;

// Events passed to the device callback.
inline constexpr int ZEL_CallbackEvent_DeviceAttached = 1;        // interface arrival; a first scan that found a device
inline constexpr int ZEL_CallbackEvent_DeviceDetached = 2;        // interface removal complete
inline constexpr int ZEL_CallbackEvent_ConfigurationChanged = 3;  // nobody sends it
inline constexpr int kFirstScanEvent = 4;                         // the first scan, when no device is found
inline constexpr int kResumeEvent = 7;                            // resume from suspend

// Directions of the volume and mute writers.
inline constexpr int kDirectionOutput = 0;
inline constexpr int kDirectionInput = 1;

// Called as (user data, the panel's device set, event) on the message thread.
using DeviceCallback = void (*)(void* userData, DeviceSet* set, int event);

// The class name of the hidden listener window.
inline constexpr const char* kDeviceListenerClass = "ZELDeviceListener";

// ---------------------------------------------------------------------------
// Process-wide state.
// ---------------------------------------------------------------------------
// The panel's device set: null before the first scan, after a scan that found
// no device and after stopDeviceListener.
DeviceSet* deviceSet();
// The record as last read from the device; every writer reads into it and
// writes from it. A staging copy only.
SettingsRecord& settingsImage();

// ---------------------------------------------------------------------------
// Read-modify-write of the settings record. Each reads the whole record from
// the device, changes its part and sends the whole record back. None sends
// anything without a device set or when the read fails (a record that was not
// read would replace the device's).
// ---------------------------------------------------------------------------
// The sample-rate change: announces it to the audio driver (BEGIN with the
// old and new rate), writes the record, reads it again, and confirms (END)
// when the device took the rate. True then. The callers send "sr" on the
// pipe whether or not it took.
bool changeSampleRate(double newRate);
// bufferCount := count.
bool setUsbBufferCount(int32_t count);
// loopbackMode := mode.
bool setLoopbackMode(int32_t mode);
// Both words of the direction's first mute pair := value.
bool setMutePair(int direction, int32_t value);
// outputVolume[channel] or inputVolume[channel] (channel 0-5) := value
// truncated. False without a device set, when the read fails or for a
// channel outside 0-5.
bool setVolume(int direction, int channel, double value);
// Both volume words of the direction's first pair := value truncated.
bool setVolumePair(int direction, double value);
// routing, mixVirtual12 and mixVirtual34 := those of the image.
bool applyRoutingBlock(const SettingsRecord& image);
// Reads the record into the settings image and copies it out. False without
// a device set or when the read fails (the destination is then the image as
// it stands).
bool readSettingsImage(SettingsRecord* destination);

// The buffer-size wrappers over the panel's set (current device, no select);
// 0 / false without a set. The panel's changes are never refused.
uint32_t getHardwareBufferFrames();
bool setHardwareBufferFrames(uint32_t frames);

// ---------------------------------------------------------------------------
// The device listener.
// ---------------------------------------------------------------------------
// Creates the hidden window, registers it for control-interface broadcasts
// and runs the first scan (event 4, delivered as 1 when a device is found).
// Nothing when the listener exists already.
void startDeviceListener(void* userData, DeviceCallback callback);
// Unregisters and destroys the window; unmaps the panel's status block,
// closes the set's handles and deletes it.
void stopDeviceListener();
// Opens the set (enumerating only when it holds no handle) and delivers the
// event. A scan that opens no device never delivers DeviceAttached: an
// arrival is then passed on as the first-scan event.
void scanDevices(int event);
LRESULT CALLBACK deviceListenerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The listener window, null when none.
HWND deviceListenerWindow();

// ---------------------------------------------------------------------------
// The pipe client.
// ---------------------------------------------------------------------------
inline constexpr const char* kPipeName = "\\\\.\\pipe\\KOLVIVUPipe666";
inline constexpr uint32_t kPipeMessageBytes = 20;
// Writes one 20-byte message (the text cut to 20, zero-padded); silent when
// no ASIO driver serves the pipe.
void sendPipeMessage(const char* text);
// "lc" and the decimal frames; true.
bool sendLatencyMessage(int frames);

}  // namespace kolvivu::panel
