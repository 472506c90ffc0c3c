/*
Module: PanelDeviceAccess.cpp
    The panel's device set and settings image, the record writers, the
    sample-rate change, the device listener and the pipe client.
*/
#include "PanelDeviceAccess.h"

#include <dbt.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace kolvivu::panel {
namespace {

// The record and the client's settings block are two views of the same bytes. The casts below rely
// on both having this size.
static_assert(sizeof(SettingsRecord) == sizeof(client::SettingsBlock), "one record, two views");

std::unique_ptr<DeviceSet> g_deviceSet;
// A single image is shared by every reader and writer in this file. Each read overwrites it
// completely.
SettingsRecord g_image;

HWND g_listenerWindow = nullptr;
HDEVNOTIFY g_listenerNotification = nullptr;
GUID g_listenerClass = GUID_DEVINTERFACE_CONTROL;
void* g_listenerUserData = nullptr;
DeviceCallback g_listenerCallback = nullptr;

client::SettingsBlock* imageBlock() { return reinterpret_cast<client::SettingsBlock*>(&g_image); }

// Reads the device's record into the image; false without a set or when the
// read fails.
bool readImage() { return g_deviceSet && g_deviceSet->getSettings(imageBlock()); }

// There is no check for a device set here. Every caller first runs readImage, which fails without
// a set.
void writeImage() { g_deviceSet->setSettings(*imageBlock()); }

int32_t* volumeWords(int direction)
{
    // Any direction other than kDirectionInput selects the output words.
    return direction == kDirectionInput ? g_image.inputVolume : g_image.outputVolume;
}

int32_t* muteWords(int direction) { return direction == kDirectionInput ? g_image.inputMute : g_image.outputMute; }

// A slider value as a record word: truncated toward zero, held inside the
// 32-bit range (a value beyond it would be undefined to convert).
int32_t volumeWord(double value)
{
    // NaN is the only value that is not equal to itself, so it maps to 0.
    if (!(value == value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    // For example, -3.7 becomes -3 and 1e10 becomes INT32_MAX.
    return static_cast<int32_t>(value);
}

}  // namespace

DeviceSet* deviceSet() { return g_deviceSet.get(); }
SettingsRecord& settingsImage() { return g_image; }

bool changeSampleRate(double newRate)
{
    if (!g_deviceSet) return false;
    if (!readImage()) return false;
    const uint32_t rate = static_cast<uint32_t>(volumeWord(newRate));
    // The client is told the old and the new rate before the record is written.
    client::announceRateChange(g_image.sampleRate, rate);
    g_image.sampleRate = rate;
    writeImage();
    readImage();
    // The record is read back to check the rate. If the device did not keep it, for example 96000
    // read back as 48000, the change is not confirmed and the function returns false.
    if (double(g_image.sampleRate) != newRate) return false;
    client::confirmRateChange(rate);
    return true;
}

bool setUsbBufferCount(int32_t count)
{
    if (!readImage()) return false;
    // As in every writer here, the whole record is read first, so every other field goes back to
    // the device unchanged.
    g_image.bufferCount = static_cast<uint32_t>(count);
    writeImage();
    return true;
}

bool setLoopbackMode(int32_t mode)
{
    if (!readImage()) return false;
    g_image.loopbackMode = mode;
    writeImage();
    return true;
}

bool setMutePair(int direction, int32_t value)
{
    if (!readImage()) return false;
    int32_t* words = muteWords(direction);
    words[0] = value;
    words[1] = value;
    writeImage();
    return true;
}

bool setVolume(int direction, int channel, double value)
{
    // The channel is checked first, so an index outside the volume words fails before any device
    // access.
    if (channel < 0 || channel >= int(SETTINGS_CHANNELS)) return false;
    if (!readImage()) return false;
    volumeWords(direction)[channel] = volumeWord(value);
    writeImage();
    return true;
}

bool setVolumePair(int direction, double value)
{
    if (!readImage()) return false;
    int32_t* words = volumeWords(direction);
    words[0] = volumeWord(value);
    words[1] = volumeWord(value);
    writeImage();
    return true;
}

bool applyRoutingBlock(const SettingsRecord& image)
{
    // The source may be the image itself (a record read back and applied).
    SettingsRecord source;
    // The source is copied before readImage runs, because the source may be g_image itself and the
    // read would overwrite it.
    std::memcpy(&source, &image, sizeof source);
    if (!readImage()) return false;
    std::memcpy(g_image.routing, source.routing, sizeof g_image.routing);
    g_image.mixVirtual12 = source.mixVirtual12;
    g_image.mixVirtual34 = source.mixVirtual34;
    writeImage();
    return true;
}

bool readSettingsImage(SettingsRecord* destination)
{
    if (!g_deviceSet) return false;
    const bool ok = readImage();
    // The destination gets the image as it stands after the read attempt. The return value tells
    // whether that read succeeded.
    if (destination != nullptr) std::memcpy(destination, &g_image, sizeof g_image);
    return ok;
}

uint32_t getHardwareBufferFrames() { return g_deviceSet ? g_deviceSet->getBufferFrames() : 0; }

bool setHardwareBufferFrames(uint32_t frames) { return g_deviceSet && g_deviceSet->setBufferFrames(frames, 0); }

// ---------------------------------------------------------------------------
// Device listener.
// ---------------------------------------------------------------------------
void startDeviceListener(void* userData, DeviceCallback callback)
{
    // A second call while the listener window exists does nothing, and keeps the callback that was
    // registered first.
    if (g_listenerWindow != nullptr) return;
    g_listenerCallback = callback;
    g_listenerUserData = userData;
    g_listenerClass = GUID_DEVINTERFACE_CONTROL;

    WNDCLASSA windowClass;
    std::memset(&windowClass, 0, sizeof windowClass);
    windowClass.lpfnWndProc = deviceListenerProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = kDeviceListenerClass;
    // A window class left registered by an earlier start still lets the window be created.
    if (RegisterClassA(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;

    g_listenerWindow = CreateWindowExA(0, kDeviceListenerClass, "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                       GetModuleHandleA(nullptr), nullptr);
    if (g_listenerWindow == nullptr) return;

    DEV_BROADCAST_DEVICEINTERFACE_A filter;
    std::memset(&filter, 0, sizeof filter);
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = g_listenerClass;
    // The hidden window is notified only about device interfaces of the control class.
    g_listenerNotification = RegisterDeviceNotificationA(g_listenerWindow, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);

    // The initial scan reports any device that is already present through the callback, as an
    // attachment.
    scanDevices(kFirstScanEvent);
}

void stopDeviceListener()
{
    if (g_listenerWindow != nullptr) {
        if (g_listenerNotification != nullptr) UnregisterDeviceNotification(g_listenerNotification);
        DestroyWindow(g_listenerWindow);
        g_listenerWindow = nullptr;
        g_listenerNotification = nullptr;
    }
    if (g_deviceSet) {
        // The status block is unmapped before the devices are closed and the set is dropped, so
        // deviceSet() returns null afterwards.
        g_deviceSet->mapStatusBlock(0, nullptr, nullptr);
        g_deviceSet->closeAll();
        g_deviceSet.reset();
    }
}

HWND deviceListenerWindow() { return g_listenerWindow; }

void scanDevices(int event)
{
    if (!g_deviceSet) g_deviceSet = std::make_unique<DeviceSet>();
    // open returns how many devices of the class were found.
    const int32_t n = g_deviceSet->open(&g_listenerClass);
    if (n == 0) {
        // No device: an arrival that opened nothing is no attachment.
        const int delivered = event == ZEL_CallbackEvent_DeviceAttached ? kFirstScanEvent : event;
        if (g_listenerCallback != nullptr) g_listenerCallback(g_listenerUserData, g_deviceSet.get(), delivered);
        if (event == ZEL_CallbackEvent_DeviceDetached && g_deviceSet) g_deviceSet->closeAll();
        g_deviceSet.reset();
        return;
    }
    // The first device found becomes the one that is used.
    g_deviceSet->select(0);
    if (g_listenerCallback == nullptr) {
        if (event == ZEL_CallbackEvent_DeviceDetached) g_deviceSet->closeAll();
        return;
    }
    const int delivered = event == kFirstScanEvent ? ZEL_CallbackEvent_DeviceAttached : event;
    g_listenerCallback(g_listenerUserData, g_deviceSet.get(), delivered);
    // On removal the callback still gets the open set, and the devices are closed only after the
    // callback returns.
    if (event == ZEL_CallbackEvent_DeviceDetached && g_deviceSet) g_deviceSet->closeAll();
}

LRESULT CALLBACK deviceListenerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_POWERBROADCAST) {
        // A resume from suspend triggers a new scan, because devices may have changed while the
        // system was asleep.
        if (wParam == PBT_APMRESUMESUSPEND) scanDevices(kResumeEvent);
        return DefWindowProcA(window, message, wParam, lParam);
    }
    if (message != WM_DEVICECHANGE) return DefWindowProcA(window, message, wParam, lParam);
    if (lParam == 0) return 0;
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return 0;
    const auto* broadcast = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
    // Broadcasts for other interface classes are ignored. Only arrival and removal lead to a new
    // scan, and the other events are only logged.
    if (!(broadcast->dbcc_classguid == g_listenerClass)) return 0;
    switch (wParam) {
    case DBT_DEVICEARRIVAL: scanDevices(ZEL_CallbackEvent_DeviceAttached); break;
    case DBT_DEVICEREMOVECOMPLETE: scanDevices(ZEL_CallbackEvent_DeviceDetached); break;
    case DBT_QUERYCHANGECONFIG: OutputDebugStringA("DBT_QUERYCHANGECONFIG\n"); break;
    case DBT_CONFIGCHANGED: OutputDebugStringA("DBT_CONFIGCHANGED\n"); break;
    case DBT_CONFIGCHANGECANCELED: OutputDebugStringA("DBT_CONFIGCHANGECANCELED\n"); break;
    case DBT_DEVICEQUERYREMOVEFAILED: OutputDebugStringA("DBT_DEVICEQUERYREMOVEFAILED\n"); break;
    case DBT_DEVICEREMOVEPENDING: OutputDebugStringA("DBT_DEVICEREMOVEPENDING\n"); break;
    case DBT_DEVICETYPESPECIFIC: OutputDebugStringA("DBT_DEVICETYPESPECIFIC\n"); break;
    case DBT_USERDEFINED: OutputDebugStringA("DBT_USERDEFINED\n"); break;
    default: break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// ---------------------------------------------------------------------------
// Pipe client.
// ---------------------------------------------------------------------------
void sendPipeMessage(const char* text)
{
    HANDLE pipe = CreateFileA(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // If the pipe cannot be opened, the message is dropped silently.
    if (pipe == INVALID_HANDLE_VALUE) return;
    char message[kPipeMessageBytes] = {};
    // The text is copied into a fixed-size, zero-padded buffer and cut off at kPipeMessageBytes.
    // The full buffer is always written.
    for (uint32_t i = 0; text != nullptr && i < kPipeMessageBytes && text[i] != 0; ++i) message[i] = text[i];
    DWORD written = 0;
    WriteFile(pipe, message, kPipeMessageBytes, &written, nullptr);
    CloseHandle(pipe);
}

bool sendLatencyMessage(int frames)
{
    char text[kPipeMessageBytes + 1];
    // For example, 256 frames becomes "lc256". The function returns true whether or not the pipe
    // took the message.
    std::snprintf(text, sizeof text, "lc%d", frames);
    sendPipeMessage(text);
    return true;
}

}  // namespace kolvivu::panel
