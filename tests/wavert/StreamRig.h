/*
 * StreamRig.h: a WaveRtStream on its own, built into the test program with
 * stand-ins for its neighbours: a miniport that counts what the stream asks of
 * it, a link that records every message, a port stream that hands out plain
 * pages, and a small model of the control driver's side of the ring (device
 * blocks of bufferFrames frames, period callbacks counted in device frames).
 * It defines the neighbours: include it in one test program source only.
 */
#pragma once

#include <gtest/gtest.h>

#include <sim/machine.h>
#include <sim/pool.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "WaveRtStream.h"

// The miniport as the stream sees it.
class WaveRtMiniport {
public:
    int references = 0;
    int added = 0;
    int removed = 0;
    NTSTATUS addStatus = STATUS_SUCCESS;
    NTSTATUS drmStatus = STATUS_SUCCESS;
    bool deviceLink = true;  // the device extension still holds the link
    std::vector<std::array<ULONGLONG, 5>> etw;
};

struct RecordedLink {
    ULONG bufferFrames = 256;
    SharedRing* ring = nullptr;
    PLINK_PERIOD_CALLBACK callback = nullptr;
    PVOID callbackContext = nullptr;
    ULONG period = 0;
    int runs = 0;
    int stops = 0;
    int fifoRegistrations = 0;
    int callbackRegistrations = 0;
};

// The control driver's engine lock over the channels' ring traffic: once
// LINK_STOP_CHANNELS has returned, its completion no longer touches the ring.
inline std::mutex g_deviceLock;
inline bool g_channelsRunning = false;

inline RecordedLink& recordedLink()
{
    static RecordedLink link;
    return link;
}

extern "C" VOID recordingDispatch(PVOID, ULONG code, LinkMessage* m)
{
    RecordedLink& l = recordedLink();
    switch (code) {
    case LINK_GET_BUFFER_FRAMES: m->words.word0 = l.bufferFrames; break;
    case LINK_RUN_CHANNELS: {
        std::lock_guard<std::mutex> held(g_deviceLock);
        g_channelsRunning = true;
        l.runs++;
        break;
    }
    case LINK_STOP_CHANNELS: {
        std::lock_guard<std::mutex> held(g_deviceLock);
        g_channelsRunning = false;
        l.stops++;
        break;
    }
    case LINK_REGISTER_FIFO:
        l.ring = m->fifo.ring;
        l.fifoRegistrations++;
        break;
    case LINK_REGISTER_PERIOD_CALLBACK:
        l.callback = m->period.periodCallback;
        l.callbackContext = m->period.periodContext;
        l.period = m->period.word1;
        l.callbackRegistrations++;
        break;
    default: break;
    }
}

inline int g_linkContextWord = 0;

void StreamMiniportAddRef(WaveRtMiniport* m) { m->references++; }
void StreamMiniportRelease(WaveRtMiniport* m) { m->references--; }
NTSTATUS StreamMiniportAddStream(WaveRtMiniport* m, ULONG, WaveRtStream*)
{
    if (NT_SUCCESS(m->addStatus)) m->added++;
    return m->addStatus;
}
void StreamMiniportRemoveStream(WaveRtMiniport* m, ULONG, WaveRtStream*) { m->removed++; }
NTSTATUS StreamMiniportUpdateDrmRights(WaveRtMiniport* m) { return m->drmStatus; }
void StreamMiniportLink(WaveRtMiniport*, PLINK_MESSAGE_DISPATCH* dispatch, PVOID* context)
{
    *dispatch = recordingDispatch;
    *context = &g_linkContextWord;
}
void StreamDeviceLink(WaveRtMiniport* m, PLINK_MESSAGE_DISPATCH* dispatch, PVOID* context)
{
    *dispatch = m->deviceLink ? recordingDispatch : nullptr;
    *context = m->deviceLink ? &g_linkContextWord : nullptr;
}
NTSTATUS StreamWriteEtwEvent(WaveRtMiniport* m, ULONG type, ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d)
{
    m->etw.push_back({type, a, b, c, d});
    return STATUS_SUCCESS;
}

// Plain pages for the cyclic buffer.
class PagePortStream final : public IPortWaveRTStream {
public:
    bool failPages = false;
    int live = 0;
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, void** object) override
    {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(PMDL) AllocatePagesForMdl(PHYSICAL_ADDRESS, SIZE_T bytes) override
    {
        if (failPages) return nullptr;
        m_pages.assign(bytes, 0);
        live++;
        return &m_mdl;
    }
    STDMETHODIMP_(PMDL) AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, SIZE_T) override
    {
        return nullptr;
    }
    STDMETHODIMP_(PVOID) MapAllocatedPages(PMDL, MEMORY_CACHING_TYPE) override { return m_pages.data(); }
    STDMETHODIMP_(VOID) UnmapAllocatedPages(PVOID, PMDL) override {}
    STDMETHODIMP_(VOID) FreePagesFromMdl(PMDL) override
    {
        live--;
        m_pages.clear();
    }
    STDMETHODIMP_(ULONG) GetPhysicalPagesCount(PMDL) override { return 0; }
    STDMETHODIMP_(PHYSICAL_ADDRESS) GetPhysicalPageAddress(PMDL, ULONG) override { return PHYSICAL_ADDRESS{}; }
    UCHAR* pages() { return m_pages.data(); }

private:
    MDL m_mdl{};
    std::vector<UCHAR> m_pages;
};

struct StreamFormat {
    ULONG rate = 48000;
    USHORT bits = 32;
    USHORT channels = 2;
    USHORT blockAlign = 0;  // 0: channels * bits / 8
    ULONG avgBytes = ~0u;   // ~0: rate * block align
    USHORT cbSize = 0;
    ULONG formatSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
};

inline KSDATAFORMAT_WAVEFORMATEX makeFormat(const StreamFormat& f)
{
    KSDATAFORMAT_WAVEFORMATEX k{};
    k.DataFormat.FormatSize = f.formatSize;
    k.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    k.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    k.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEX& w = k.WaveFormatEx;
    w.wFormatTag = WAVE_FORMAT_PCM;
    w.nChannels = f.channels;
    w.nSamplesPerSec = f.rate;
    w.wBitsPerSample = f.bits;
    w.nBlockAlign = f.blockAlign != 0 ? f.blockAlign : USHORT(f.channels * f.bits / 8);
    w.nAvgBytesPerSec = f.avgBytes != ~0u ? f.avgBytes : f.rate * w.nBlockAlign;
    w.cbSize = f.cbSize;
    return k;
}

// One stream and its neighbours.
class StreamRig {
public:
    WaveRtMiniport miniport;
    PagePortStream port;
    WaveRtStream* stream = nullptr;
    PMDL mdl = nullptr;
    ULONG size = 0;

    StreamRig() { recordedLink() = RecordedLink{}; }
    ~StreamRig() { destroy(); }

    NTSTATUS create(const StreamFormat& f, bool capture = false, ULONG endpoint = 0)
    {
        KSDATAFORMAT_WAVEFORMATEX k = makeFormat(f);
        return createFrom(&k.DataFormat, capture, endpoint);
    }
    NTSTATUS createFrom(PKSDATAFORMAT format, bool capture, ULONG endpoint = 0)
    {
        stream = new (NonPagedPoolNx, WAVERT_STREAM_TAG) WaveRtStream(nullptr);
        stream->AddRef();
        return stream->Init(&miniport, &port, capture ? 1 : 0, endpoint, capture, format, nullptr);
    }
    NTSTATUS allocate(ULONG bytes)
    {
        ULONG offset = 0;
        MEMORY_CACHING_TYPE cache{};
        return stream->AllocateAudioBuffer(bytes, &mdl, &size, &offset, &cache);
    }
    NTSTATUS allocateNotify(ULONG count, ULONG bytes)
    {
        ULONG offset = 0;
        MEMORY_CACHING_TYPE cache{};
        return stream->AllocateBufferWithNotification(count, bytes, &mdl, &size, &offset, &cache);
    }
    void run()
    {
        stream->SetState(KSSTATE_ACQUIRE);
        stream->SetState(KSSTATE_PAUSE);
        stream->SetState(KSSTATE_RUN);
    }
    void destroy()
    {
        if (stream == nullptr) return;
        if (mdl != nullptr) {
            stream->FreeAudioBuffer(mdl, size);
            mdl = nullptr;
        }
        stream->Release();
        stream = nullptr;
    }
    // The control driver's side: fill or drain the ring directly.
    SharedRing* ring() { return recordedLink().ring; }
    void period() { StreamPeriodCallback(nullptr, stream, 0); }
    UCHAR* buffer() { return static_cast<UCHAR*>(stream->buffer); }
};

// A ramp frame value that differs per frame and per channel.
inline uint32_t rampSample(uint64_t frame, ULONG channel) { return uint32_t(frame * 2654435761u) ^ (channel << 28); }
