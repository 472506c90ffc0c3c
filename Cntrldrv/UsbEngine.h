/*++
Module: UsbEngine.h
    The control driver's object for the USB device itself: descriptors and the
    selected configuration, the pipe table, the three isochronous streams, the
    transfer plan, the mixer's client tables and the live settings record.

    Execution context: every operation declared here runs at PASSIVE_LEVEL
    with UsbEngine.controlMutex held (taken inside, re-acquirable), except
    createUsbEngine. The completion routines (IsoTransfers.h) run at
    DISPATCH_LEVEL on the bus thread under the engine spin locks and never
    take the mutex.

    The engine knows its control object only through EngineHooks: the rate
    event, the period-callback walk and the queue of pended ASIO waits.
--*/
#pragma once

#include <wdm.h>
#include <usb.h>
// The USB library's routines have C linkage; its header does not say so.
extern "C" {
#include <usbdlib.h>
}
#include <usbioctl.h>

#include "ControlProtocol.h"
#include "Mixer.h"
#include "SettingsRecord.h"
#include "SharedRing.h"
#include "TransferMath.h"

struct StreamRecord;
struct ControlObject;

// Pool tags, written so that the four characters read in memory order.
constexpr ULONG enginePoolTag(const char (&t)[5])
{
    return ULONG(UCHAR(t[0])) | ULONG(UCHAR(t[1])) << 8 | ULONG(UCHAR(t[2])) << 16 | ULONG(UCHAR(t[3])) << 24;
}
inline constexpr ULONG ENGINE_POOL_TAG = enginePoolTag("PcNw");    // the engine's own allocations
inline constexpr ULONG FEEDBACK_POOL_TAG = enginePoolTag("Zel7");  // feedback values

inline constexpr ULONG ENGINE_MAX_PIPES = 30;
inline constexpr ULONG ENGINE_MAX_TRANSFERS = 10;
inline constexpr ULONG FEEDBACK_TRANSFERS = 10;
inline constexpr ULONG CAPTURE_TRANSFERS = 10;
inline constexpr UCHAR STREAMING_ALTERNATE_SETTING = 2;

// Transfer area (of the control object): playback buffer i at i x 16384,
// capture buffer i at 0x28000 + i x 8192; nothing beyond 0x3C000 is used.
inline constexpr ULONG PLAYBACK_BUFFER_STRIDE = 16384;
inline constexpr ULONG CAPTURE_AREA_OFFSET = 0x28000;
inline constexpr ULONG CAPTURE_BUFFER_STRIDE = 8192;
inline constexpr ULONG TRANSFER_AREA_USED = 0x3C000;

// Endpoint roles found in the pipe table.
struct EnginePipes {
    PUSBD_PIPE_INFORMATION playback;
    PUSBD_PIPE_INFORMATION capture;
    PUSBD_PIPE_INFORMATION feedback;
};

struct UsbEngine {
    PDEVICE_OBJECT functionDevice;  // owner
    PDEVICE_OBJECT physicalDevice;  // target of every USB request
    ControlObject* controlObject;   // weak: owner (rate event, period callbacks, ASIO waits)

    PUSB_DEVICE_DESCRIPTOR deviceDescriptor;         // owned, PcNw
    PUSB_CONFIGURATION_DESCRIPTOR configDescriptor;  // owned, wTotalLength bytes
    USBD_CONFIGURATION_HANDLE configurationHandle;   // null when unconfigured
    PUSBD_INTERFACE_INFORMATION* interfaces;         // owned array of owned copies
    ULONG interfaceCount;                            // bNumInterfaces at selection
    PUSBD_PIPE_INFORMATION pipes[ENGINE_MAX_PIPES];  // weak: inside the copies
    ULONG pipeCount;

    StreamRecord* playbackStream;  // owned while running
    StreamRecord* captureStream;
    StreamRecord* feedbackStream;

    PIRP playbackIrps[ENGINE_MAX_TRANSFERS];  // owned, reused for the engine's life
    PIRP captureIrps[ENGINE_MAX_TRANSFERS];
    PIRP feedbackIrps[ENGINE_MAX_TRANSFERS];
    PUCHAR playbackBuffers[ENGINE_MAX_TRANSFERS];  // weak: inside the transfer area
    PUCHAR captureBuffers[ENGINE_MAX_TRANSFERS];
    PULONG feedbackValues;  // owned, Zel7, 10 words

    SharedRing captureBlocks;  // D blocks of buffer frames x 16 bytes
    SharedRing playbackBlocks;
    PUCHAR captureBlockData;   // owned, PcNw
    PUCHAR playbackBlockData;  // owned, PcNw
    ULONG captureFill;         // frames already in the current capture block
    ULONG playbackRead;        // frames already read from the current playback block

    MixerTables mixer;  // client rings, views, routed buffers, masks

    SettingsRecord settings;  // live copy
    BOOLEAN settingsBuilt;    // the live copy holds a built record (never save zeros)

    ULONG bufferFrames;  // current values, published in the StatusBlock
    ULONG bufferCount;
    ULONG sampleRate;
    ULONG formatSetting;  // recorded from LINK_SET_FORMAT; nothing reads it

    StatusBlock* status;  // weak: owned by the control object
    PUCHAR transferArea;  // weak: owned by the control object

    // Transfer plan.
    ULONG packetsPerTransfer;    // P: 8 or 16
    ULONG capturePackets;        // 8
    ULONG capturePacketStride;   // 1024
    ULONG captureTransferBytes;  // 8192
    ULONG samplesPerMicroframe;  // feedback lock (written), read unlocked by playback
    ULONG remainder;             // Hz beyond samplesPerMicroframe x 8000
    uint32_t accumulator;        // playback lock
    ULONG lastFeedback;          // feedback lock
    ULONG planTotal;             // frames of the next planned transfer
    uint32_t planCounts[MAX_PLAYBACK_PACKETS];

    // Stream flags.
    volatile LONG stopping;
    volatile LONG running;
    volatile LONG playbackAlive;
    volatile LONG captureAlive;
    volatile LONG captureBlockReady;
    volatile LONG mixRequest;
    LONG playbackBalance;            // playback lock
    ULONG asioFenceFrame;            // playback lock: 1 + USB frame of the last ASIO notification, 0 none
    ULONG missedNotifications;       // capture lock
    LONG stopInProgress;             // this engine's stream teardown is running
    volatile LONG deviceClosed;      // no request reaches the device (stopped, gone or removed)
    StreamRecord* abandonedStreams;  // retired streams whose transfers never all came back

    // Format constants.
    ULONG deviceChannelsOut, deviceChannelsIn;
    ULONG clientChannelsOut, clientChannelsIn;
    ULONG bytesPerSampleOut, bytesPerSampleIn;
    ULONG frameBytesOut, frameBytesIn;
    UCHAR firstStreamingInterface, secondStreamingInterface;
    UCHAR firstStreamingAlternate, secondStreamingAlternate;

    KSPIN_LOCK playbackLock;
    KSPIN_LOCK captureLock;
    KSPIN_LOCK feedbackLock;
    KMUTEX controlMutex;
};

// --- lifecycle (UsbEngine.cpp) ----------------------------------------------
_IRQL_requires_max_(PASSIVE_LEVEL) void createUsbEngine(UsbEngine* engine, PDEVICE_OBJECT functionDevice,
                                                        PDEVICE_OBJECT physicalDevice, ControlObject* controlObject);
// transferBytes: what the control object offers of its transfer area (the
// engine needs TRANSFER_AREA_USED of it).
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS initUsbDevice(UsbEngine* engine, PUCHAR transferArea, ULONG transferBytes,
                                                          StatusBlock* status, BOOLEAN reinitialise);
// Frees what the engine owns. FALSE when transfers the USB stack never gave
// back are still out: their records, the engine and the memory they point
// into must then stay allocated.
_IRQL_requires_max_(PASSIVE_LEVEL) BOOLEAN deleteUsbEngine(UsbEngine* engine);
// The engine's last requests before a stop or a removal passes down: retires
// the streams and, unless the device is gone, undoes the configuration. No
// request reaches the device afterwards until the next initialisation.
_IRQL_requires_max_(PASSIVE_LEVEL) void closeUsbDevice(UsbEngine* engine, BOOLEAN deviceGone);

// Saves the live settings unless no record was ever built (a start that failed
// early must not overwrite the stored record with zeros).
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS saveLiveSettings(UsbEngine* engine);

// Marks the engine as stopping: every completion retires its transfer
// (shutdown at stop and removal; the streams are retired later).
_IRQL_requires_max_(DISPATCH_LEVEL) void markEngineStopping(UsbEngine* engine);

// --- settings (EngineSettings.cpp) -------------------------------------------------
// PANEL_SET_SETTINGS / PANEL_STORE_SETTINGS: applies a record already copied
// into driver memory; storeAgain saves it once more afterwards.
_IRQL_requires_max_(PASSIVE_LEVEL) void applyClientRecord(UsbEngine* engine, const SettingsRecord* record,
                                                          BOOLEAN storeAgain);
// PANEL_GET_SETTINGS: the live copy, taken under the control mutex.
_IRQL_requires_max_(PASSIVE_LEVEL) void copyLiveSettings(UsbEngine* engine, SettingsRecord* out);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS engineSaveRegistry(UsbEngine* engine, const SettingsRecord* record);
// Defaults overlaid with the stored value (first initialisation).
_IRQL_requires_max_(PASSIVE_LEVEL) void engineLoadRegistry(UsbEngine* engine, SettingsRecord* record);
_IRQL_requires_max_(PASSIVE_LEVEL) void engineApplySettings(UsbEngine* engine, const SettingsRecord* record);

// --- the mixer's side (EngineSettings.cpp) ------------------------------------------
// What a mixer pass reads from the engine; for the completions only.
_IRQL_requires_max_(DISPATCH_LEVEL) MixContext engineMixContext(UsbEngine* engine);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS engineAllocRoutedBuffers(UsbEngine* engine);
_IRQL_requires_max_(PASSIVE_LEVEL) void engineFreeRoutedBuffers(UsbEngine* engine);

// --- device requests ------------------------------------------------------------
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    getDescriptor(UsbEngine* engine, UCHAR recipient, UCHAR descriptorType, UCHAR index, USHORT languageId,
                  ULONG extraAttempts, ULONG length, PVOID* out);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS readStringDescriptor(UsbEngine* engine, UCHAR index);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS selectConfiguration(UsbEngine* engine);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    selectInterface(UsbEngine* engine, UCHAR interfaceNumber, UCHAR alternateSetting);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS sendUrbSync(UsbEngine* engine, PURB urb);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS resetPipe(UsbEngine* engine, USBD_PIPE_HANDLE pipe);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS sendClockRate(UsbEngine* engine, ULONG rate);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    sendFeatureUnitRequest(UsbEngine* engine, ULONG direction, LONG value, ULONG channelIndex, BOOLEAN mute);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS sendDeviceModeByte(UsbEngine* engine, UCHAR value);

// Endpoint roles among the isochronous pipes of the pipe table (the last
// qualifying pipe of each role wins).
_IRQL_requires_max_(DISPATCH_LEVEL) EnginePipes findStreamPipes(const UsbEngine* engine);

// Takes and releases UsbEngine.controlMutex (re-acquirable by its owner).
_IRQL_requires_max_(APC_LEVEL) void engineLock(UsbEngine* engine);
_IRQL_requires_max_(APC_LEVEL) void engineUnlock(UsbEngine* engine);

class EngineMutexGuard {
public:
    explicit EngineMutexGuard(UsbEngine* e) : e_(e) { engineLock(e_); }
    ~EngineMutexGuard() { engineUnlock(e_); }
    EngineMutexGuard(const EngineMutexGuard&) = delete;
    EngineMutexGuard& operator=(const EngineMutexGuard&) = delete;

private:
    UsbEngine* e_;
};

// Stream control is part of the engine's interface.
#include "StreamControl.h"
