/*++
Module: WaveRtStream.h
    One open audio stream on a wave filter's streaming pin: the cyclic buffer
    the port maps to the audio engine, the SharedRing shared with the control
    driver, and the stream's registrations on the link (ring, channels, period
    callback). Positions are the stream's own count of bytes moved between the
    buffer and the ring (StreamData.cpp).

    Execution context: the port calls the views at PASSIVE_LEVEL;
    StreamPeriodCallback runs at DISPATCH_LEVEL inside the control driver's
    playback completion. The stream lock guards the positions, the counters,
    the state seen by the data path and the notification list. Lock order:
    the control driver's completion lock, then the stream lock. The link is
    never called under the stream lock.
--*/
#pragma once

#include <portcls.h>
#include <stdunk.h>
#include <ksmedia.h>
#include <drmk.h>

#include "LinkDispatch.h"
#include "SharedRing.h"
#include "WdmRtDriver.h"

class WaveRtMiniport;
class WaveRtStream;

// Pool tags of the stream: the object itself, and its notification entries,
// format copy and ring data.
inline constexpr ULONG WAVERT_STREAM_TAG = WDMRT_TAG_SPEAKER;
inline constexpr ULONG WAVERT_STREAM_DATA_TAG = WDMRT_TAG_STREAM_MEMORY;

inline constexpr ULONG WAVERT_RING_FRAMES = 32768;
inline constexpr ULONG WAVERT_NO_PACKET = 0xFFFFFFFF;

// ETW events the stream writes through the adapter.
inline constexpr ULONG WAVERT_ETW_BUFFER_WRITE_POSITION = 4;
inline constexpr ULONG WAVERT_ETW_GLITCH = 7;

// The write packet's end-of-stream flag.
inline constexpr DWORD WAVERT_PACKET_EOS = 0x200;

// One registered notification event: two links and the event pointer.
struct WaveRtNotificationEntry {
    LIST_ENTRY link;
    PKEVENT event;
};

// Copy routines between the cyclic buffer and a ring; bytes counts buffer
// bytes, taken at bytesMoved mod bufferBytes. The ring is the stream's own,
// or its staging view of it (StreamData.cpp).
typedef VOID WAVERT_COPY_ROUTINE(WaveRtStream* stream, SharedRing* ring, ULONG bytes);
typedef WAVERT_COPY_ROUTINE* PWAVERT_COPY_ROUTINE;

class WaveRtStream : public IDrmAudioStream,
                     public IMiniportWaveRTStreamNotification,
                     public IMiniportWaveRTInputStream,
                     public IMiniportWaveRTOutputStream,
                     public CUnknown {
public:
    static void* operator new(size_t size, POOL_TYPE type, ULONG tag) noexcept;
    static void operator delete(void* p);
    static void operator delete(void* p, POOL_TYPE type, ULONG tag);

    explicit WaveRtStream(PUNKNOWN outer);
    ~WaveRtStream() override;

    DECLARE_STD_UNKNOWN()

    // IDrmAudioStream
    STDMETHODIMP_(NTSTATUS) SetContentId(ULONG contentId, PCDRMRIGHTS drmRights) override;

    // IMiniportWaveRTStream / IMiniportWaveRTStreamNotification
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT dataFormat) override;
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE state) override;
    STDMETHODIMP_(NTSTATUS) GetPosition(PKSAUDIO_POSITION position) override;
    STDMETHODIMP_(NTSTATUS) AllocateAudioBuffer(ULONG requestedSize, PMDL* audioBufferMdl, ULONG* actualSize,
                                                ULONG* offsetFromFirstPage, MEMORY_CACHING_TYPE* cacheType) override;
    STDMETHODIMP_(VOID) FreeAudioBuffer(PMDL audioBufferMdl, ULONG bufferSize) override;
    STDMETHODIMP_(VOID) GetHWLatency(PKSRTAUDIO_HWLATENCY hwLatency) override;
    STDMETHODIMP_(NTSTATUS) GetPositionRegister(PKSRTAUDIO_HWREGISTER hwRegister) override;
    STDMETHODIMP_(NTSTATUS) GetClockRegister(PKSRTAUDIO_HWREGISTER hwRegister) override;
    STDMETHODIMP_(NTSTATUS) AllocateBufferWithNotification(ULONG notificationCount, ULONG requestedSize,
                                                           PMDL* audioBufferMdl, ULONG* actualSize,
                                                           ULONG* offsetFromFirstPage,
                                                           MEMORY_CACHING_TYPE* cacheType) override;
    STDMETHODIMP_(VOID) FreeBufferWithNotification(PMDL audioBufferMdl, ULONG bufferSize) override;
    STDMETHODIMP_(NTSTATUS) RegisterNotificationEvent(PKEVENT notificationEvent) override;
    STDMETHODIMP_(NTSTATUS) UnregisterNotificationEvent(PKEVENT notificationEvent) override;

    // IMiniportWaveRTInputStream
    STDMETHODIMP_(NTSTATUS) GetReadPacket(ULONG* packetNumber, DWORD* flags, ULONG64* performanceCounterValue,
                                          BOOL* moreData) override;

    // IMiniportWaveRTOutputStream
    STDMETHODIMP_(NTSTATUS) SetWritePacket(ULONG packetNumber, DWORD flags, ULONG eosPacketLength) override;
    STDMETHODIMP_(NTSTATUS) GetOutputStreamPresentationPosition(
        KSAUDIO_PRESENTATION_POSITION* presentationPosition) override;
    STDMETHODIMP_(NTSTATUS) GetPacketCount(ULONG* packetCount) override;

    // Internal operations.
    NTSTATUS Init(WaveRtMiniport* miniport, PPORTWAVERTSTREAM portStream, ULONG pin, ULONG endpointIndex, bool capture,
                  PKSDATAFORMAT dataFormat, const GUID* mode);
    // Under the lock: UpdatePosition when running, then bytesMoved and the
    // performance counter read at entry.
    void GetPositions(ULONGLONG* bytes, ULONGLONG* counter);

    // --- the data model, in order ---
    PPORTWAVERTSTREAM portStream = nullptr;  // no reference held
    LIST_ENTRY notificationEvents{};
    ULONG notificationIntervalMs = 0;
    ULONG lastWriteOffset = 0;
    LONG writeSeen = 0;                  // exchanged atomically
    WaveRtMiniport* miniport = nullptr;  // one reference
    ULONG pin = 0;
    ULONG endpointIndex = 0;
    bool capture = false;
    bool registered = false;
    ULONG bufferBytes = 0;
    PVOID buffer = nullptr;
    ULONG notificationCount = 0;
    KSSTATE state = KSSTATE_STOP;
    ULONGLONG playOffset = 0;
    ULONGLONG writeOffset = 0;
    ULONGLONG bytesMoved = 0;
    ULONG lastReadPacket = WAVERT_NO_PACKET;
    ULONGLONG packetCount = 0;
    ULONG bufferFrames = 0;
    // Chunk parameters (StreamData.cpp).
    ULONG renderChunkFrames = 0;
    ULONG renderChunkBytes = 0;
    ULONG captureChunkFrames = 0;
    ULONG captureChunkBytes = 0;
    ULONG extraChunkBytes = 0;
    ULONG extraBytes = 0;
    ULONG fillLimit = 0;
    ULONG watermark = 0;
    ULONGLONG runStartTime = 0;
    ULONGLONG counterFrequency = 0;
    ULONG avgBytesPerSec = 0;
    PWAVEFORMATEX format = nullptr;  // own copy, "MWRS"
    ULONG contentId = 0;
    KSPIN_LOCK lock = 0;
    ULONG channels = 0;
    ULONG bytesPerFrame = 0;
    PLINK_MESSAGE_DISPATCH messageDisPatch = nullptr;
    PVOID linkContext = nullptr;
    SharedRing ring{};
    UCHAR* ringData = nullptr;
    ULONG ringFrames = 0;
    PWAVERT_COPY_ROUTINE captureCopy = nullptr;
    PWAVERT_COPY_ROUTINE renderCopy = nullptr;
    // The period callback is registered with the control driver.
    bool callbackRegistered = false;
    // Render with notifications: the period callback has moved a period, so
    // it is the stream's clock and position queries only read.
    bool periodClock = false;
    // Render with notifications: after RUN the first periods are written
    // behind the ring's published write index (stagingRing, a private copy
    // of the header) and published together once enough are there.
    bool staging = false;
    ULONG stagedFrames = 0;
    SharedRing stagingRing{};
    // The performance counter when the period callback counted the last packet.
    ULONGLONG packetCounterValue = 0;

    // Calls the link through the stream's copy of it, when it has one.
    void sendLink(ULONG code, LinkMessage* message);

private:
    void stopChannels();
    void releaseBuffer(PMDL mdl);
    void withdrawPeriodCallback();
};

// --- data path (StreamData.cpp) ---------------------------------------------
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS RegisterRing(WaveRtStream* stream);
_IRQL_requires_max_(PASSIVE_LEVEL) void UnregisterRing(WaveRtStream* stream);
// Who asks for a move: a position query, the period callback, or the final
// move of a PAUSE.
enum WaveRtMoveCaller { WAVERT_MOVE_QUERY, WAVERT_MOVE_PERIOD, WAVERT_MOVE_FINAL };
// Caller holds the stream lock.
_IRQL_requires_(DISPATCH_LEVEL) BOOLEAN UpdatePosition(WaveRtStream* stream, WaveRtMoveCaller caller);
extern "C" LINK_PERIOD_CALLBACK StreamPeriodCallback;
// Chunk parameters from the format's rate (Init, RegisterRing) and from a
// notification period (RegisterNotificationEvent).
_IRQL_requires_max_(DISPATCH_LEVEL) void SetChunkParameters(WaveRtStream* stream);
_IRQL_requires_max_(DISPATCH_LEVEL) void SetPeriodChunkParameters(WaveRtStream* stream, ULONG periodFrames);
_IRQL_requires_max_(DISPATCH_LEVEL) ULONG Watermark(ULONG bufferFrames);
// The copy routines for a container of bitsPerSample and a channel count;
// false when there is none.
_IRQL_requires_max_(DISPATCH_LEVEL) bool ChooseCopyRoutines(ULONG bitsPerSample, ULONG channels,
                                                            PWAVERT_COPY_ROUTINE* captureCopy,
                                                            PWAVERT_COPY_ROUTINE* renderCopy);

// --- the stream's neighbours --------------------------------------------------
// The few calls the stream makes into its miniport and the adapter behind it
// (StreamMiniport.cpp).
_IRQL_requires_max_(DISPATCH_LEVEL) void StreamMiniportAddRef(WaveRtMiniport* miniport);
_IRQL_requires_max_(DISPATCH_LEVEL) void StreamMiniportRelease(WaveRtMiniport* miniport);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    StreamMiniportAddStream(WaveRtMiniport* miniport, ULONG pin, WaveRtStream* stream);
_IRQL_requires_max_(PASSIVE_LEVEL) void StreamMiniportRemoveStream(WaveRtMiniport* miniport, ULONG pin,
                                                                   WaveRtStream* stream);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS StreamMiniportUpdateDrmRights(WaveRtMiniport* miniport);
// The link as the miniport copied it at its creation.
_IRQL_requires_max_(PASSIVE_LEVEL) void StreamMiniportLink(WaveRtMiniport* miniport, PLINK_MESSAGE_DISPATCH* dispatch,
                                                           PVOID* context);
// The link the device extension holds now (zero after removal).
_IRQL_requires_max_(PASSIVE_LEVEL) void StreamDeviceLink(WaveRtMiniport* miniport, PLINK_MESSAGE_DISPATCH* dispatch,
                                                         PVOID* context);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    StreamWriteEtwEvent(WaveRtMiniport* miniport, ULONG eventType, ULONGLONG data1, ULONGLONG data2, ULONGLONG data3,
                        ULONGLONG data4);
