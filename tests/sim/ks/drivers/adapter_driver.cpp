/*++
Module: adapter_driver.cpp
    A small port-class adapter driver for the library's contract tests: a
    framework driver in miniport mode, one adapter object with power
    management, a topology filter and a WaveRT render filter joined by a
    physical connection. Its miniports hold their ports' event interfaces,
    as real miniports do, so a teardown that does not break the cycles
    leaves objects alive, which the tests count.
--*/
#include <portcls.h>
#include <stdunk.h>
#include <wdf.h>

#include <sim/machine.h>
#include <sim/pool.h>

#include <cstring>
#include <new>

#include "test_ks.h"

extern "C" {
__attribute__((visibility("default"))) SimKsAdapterApi g_simKsAdapter = {};
}

namespace {

// Tag for every object this image allocates; PoolObject's delete frees with it, so each allocation
// here must use it too. kFxTag goes only to the framework as its driver pool tag.
constexpr ULONG kTag = sim::poolTag("TsAd");
constexpr ULONG kFxTag = sim::poolTag("TsFx");

SimKsAdapterApi& api() { return g_simKsAdapter; }

// Appends one letter to the shared call log so a test can check the order the port calls in: t and
// w for the topology and wave GetDescription, T and W for their Init, d for GetDeviceDescription.
// Entries stop once only one byte of the array is left, so that byte is never written here. Each
// call made above passive level is also counted.
void noteCall(char c)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        api().callsBelowPassive++;
    }
    uint32_t at = api().callCount;
    if (at + 1 < sizeof api().calls) {
        api().calls[at] = c;
        api().callCount = at + 1;
    }
}

// Objects of this image come from pool with its tag.
struct PoolObject {
    // Zeroes what it returns, so members without an initializer start at zero. On pool failure it
    // returns null, and the callers below compare the new-expression's result with null.
    static void* operator new(size_t size, POOL_TYPE type, ULONG tag)
    {
        void* p = ExAllocatePoolWithTag(type, size, tag);
        if (p != nullptr) {
            std::memset(p, 0, size);
        }
        return p;
    }
    // Both deletes free with kTag whatever tag was passed to new. The placement form is the one
    // C++ calls if a constructor throws inside a placement new-expression.
    static void operator delete(void* p) { ExFreePoolWithTag(p, kTag); }
    static void operator delete(void* p, POOL_TYPE, ULONG) { ExFreePoolWithTag(p, kTag); }
};

// ---------------------------------------------------------------------------
// Descriptors.
// ---------------------------------------------------------------------------
KSDATARANGE range(ULONG size, ULONG flags, const GUID& major, const GUID& sub, const GUID& specifier)
{
    KSDATARANGE r{};
    r.FormatSize = size;
    r.Flags = flags;
    r.MajorFormat = major;
    r.SubFormat = sub;
    r.Specifier = specifier;
    return r;
}

// Range for the non-streaming bridge pins: analog audio, no format specifier.
const KSDATARANGE g_bridgeRange =
    range(sizeof(KSDATARANGE), 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE);
const PKSDATARANGE g_bridgeRanges[] = {const_cast<PKSDATARANGE>(&g_bridgeRange)};

// The streaming range allows at most 2 channels, 16 to 32 bits and exactly 48000 Hz.
// KSDATARANGE_ATTRIBUTES in its flags means an attribute list follows it in the range array, which
// is why g_streamRanges holds two entries and the streaming pins pass a count of 2.
const KSDATARANGE_AUDIO g_streamRange = {
    range(sizeof(KSDATARANGE_AUDIO), KSDATARANGE_ATTRIBUTES, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
          KSDATAFORMAT_SPECIFIER_WAVEFORMATEX),
    2,
    16,
    32,
    48000,
    48000};
// The header's Size covers the whole struct and its Count is 1. The single attribute, with no
// flags, names the signal-processing-mode attribute.
struct ModeAttributeList {
    KSMULTIPLE_ITEM header;
    KSATTRIBUTE attribute;
};
const ModeAttributeList g_modeAttributes = {{sizeof(ModeAttributeList), 1},
                                            {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE}};
const PKSDATARANGE g_streamRanges[] = {
    reinterpret_cast<PKSDATARANGE>(const_cast<KSDATARANGE_AUDIO*>(&g_streamRange)),
    reinterpret_cast<PKSDATARANGE>(const_cast<ModeAttributeList*>(&g_modeAttributes)),
};

// Fills the fields of a pin descriptor that this driver uses and leaves the rest zero. A maximum
// of 0 is passed for the bridge pins and 1 for the streaming pins.
PCPIN_DESCRIPTOR pin(ULONG maxGlobal, ULONG maxFilter, const PKSDATARANGE* ranges, ULONG rangeCount,
                     KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication, const GUID* category)
{
    PCPIN_DESCRIPTOR d{};
    d.MaxGlobalInstanceCount = maxGlobal;
    d.MaxFilterInstanceCount = maxFilter;
    d.KsPinDescriptor.DataRangesCount = rangeCount;
    d.KsPinDescriptor.DataRanges = ranges;
    d.KsPinDescriptor.DataFlow = flow;
    d.KsPinDescriptor.Communication = communication;
    d.KsPinDescriptor.Category = category;
    return d;
}

// Topology pin 0 takes the bridge from the wave filter and pin 1 is the speaker output. The one
// connection runs straight from filter pin 0 to filter pin 1, with no nodes in between.
const PCPIN_DESCRIPTOR g_topologyPins[] = {
    pin(0, 0, g_bridgeRanges, 1, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO),
    pin(0, 0, g_bridgeRanges, 1, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER),
};
const PCCONNECTION_DESCRIPTOR g_topologyConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};
// In order: version 0, no automation table, 2 pins, no nodes, 1 connection and no categories.
const PCFILTER_DESCRIPTOR g_topologyFilter = {0,       nullptr, sizeof(PCPIN_DESCRIPTOR), 2, g_topologyPins, 0, 0,
                                              nullptr, 1,       g_topologyConnections,    0, nullptr};

NTSTATUS waveProperty(PPCPROPERTY_REQUEST request);
NTSTATUS waveEvent(PPCEVENT_REQUEST request);

// The render filter handles only set and basic-support requests for the proposed data format, both
// through waveProperty.
const PCPROPERTY_ITEM g_waveProperties[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
     &waveProperty},
};
// Lets clients enable the pin format-change event. formatChange is what fires it.
const PCEVENT_ITEM g_waveEvents[] = {
    {&KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_BASICSUPPORT,
     &waveEvent},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(g_waveAutomation, g_waveProperties, g_waveEvents);

// In render, pin 0 is the streaming sink with one instance allowed, and pin 1 is the bridge
// output. startDevice wires pin 1 to topology pin 0.
const PCPIN_DESCRIPTOR g_wavePins[] = {
    pin(1, 1, g_streamRanges, 2, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO),
    pin(0, 0, g_bridgeRanges, 1, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO),
};
const PCCONNECTION_DESCRIPTOR g_waveConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};
const PCFILTER_DESCRIPTOR g_waveFilter = {
    0, &g_waveAutomation, sizeof(PCPIN_DESCRIPTOR), 2, g_wavePins, 0, 0, nullptr, 1, g_waveConnections, 0, nullptr};

// Capture mirrors render: pin 0 is the bridge input and pin 1 the streaming output. It can reuse
// g_waveConnections because its connection is also pin 0 to pin 1, and it has no automation table,
// so no property or event items.
const PCPIN_DESCRIPTOR g_capturePins[] = {
    pin(0, 0, g_bridgeRanges, 1, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO),
    pin(1, 1, g_streamRanges, 2, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO),
};
const PCFILTER_DESCRIPTOR g_captureFilter = {0,       nullptr, sizeof(PCPIN_DESCRIPTOR), 2, g_capturePins, 0, 0,
                                             nullptr, 1,       g_waveConnections,        0, nullptr};

// ---------------------------------------------------------------------------
// Adapter object.
// ---------------------------------------------------------------------------
class Adapter final : public IAdapterPowerManagement, public CUnknown, public PoolObject {
public:
    using PoolObject::operator new;
    using PoolObject::operator delete;
    // The live counter lets a test see an adapter that teardown leaked.
    explicit Adapter(PUNKNOWN outer) : CUnknown(outer) { api().liveAdapters++; }
    ~Adapter() override { api().liveAdapters--; }
    DECLARE_STD_UNKNOWN()
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE state) override
    {
        // Only the first 16 state changes are recorded; any later ones are dropped.
        if (api().powerCount < 16) {
            api().powerStates[api().powerCount++] = state.DeviceState;
        }
    }
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE) override
    {
        api().queriedPower++;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override
    {
        api().capabilitiesQueried++;
        return STATUS_SUCCESS;
    }
};

// IUnknown and IAdapterPowerManagement both return the same IAdapterPowerManagement pointer, with
// a reference added. Any other interface gives a null pointer and STATUS_INVALID_PARAMETER.
NTSTATUS Adapter::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUID(iid, IID_IUnknown)) {
        *object = PVOID(PUNKNOWN(static_cast<IAdapterPowerManagement*>(this)));
    } else if (IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
        *object = PVOID(static_cast<IAdapterPowerManagement*>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Miniports: each holds its port's event interface (a reference on the port).
// ---------------------------------------------------------------------------
class TopologyMiniport final : public IMiniportTopology, public CUnknown, public PoolObject {
public:
    using PoolObject::operator new;
    using PoolObject::operator delete;
    // Counted in liveMiniports. The destructor drops the events reference taken in Init, but while
    // that reference is held the port and this miniport keep each other alive.
    explicit TopologyMiniport(PUNKNOWN outer) : CUnknown(outer) { api().liveMiniports++; }
    ~TopologyMiniport() override
    {
        if (m_events != nullptr) m_events->Release();
        api().liveMiniports--;
    }
    DECLARE_STD_UNKNOWN()
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* description) override
    {
        noteCall('t');
        *description = const_cast<PPCFILTER_DESCRIPTOR>(&g_topologyFilter);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    // The call is logged before the fault switch is tested, so a forced failure still shows 'T'. A
    // forced failure returns before any port reference is taken. Otherwise the QueryInterface
    // status becomes Init's own status.
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY port) override
    {
        noteCall('T');
        if (api().failTopologyInit) {
            return STATUS_DEVICE_DATA_ERROR;
        }
        return port->QueryInterface(IID_IPortEvents, reinterpret_cast<void**>(&m_events));
    }

private:
    PPORTEVENTS m_events = nullptr;
};

// All three interfaces are served by the IMiniportTopology pointer, with a reference added.
// Anything else gives null and STATUS_INVALID_PARAMETER.
NTSTATUS TopologyMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportTopology)) {
        *object = PVOID(static_cast<IMiniportTopology*>(this));
        PUNKNOWN(*object)->AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// ---------------------------------------------------------------------------
// The WaveRT stream: records what the port asks of it.
// ---------------------------------------------------------------------------
class TestStream final : public IMiniportWaveRTStreamNotification,
                         public IMiniportWaveRTOutputStream,
                         public IMiniportWaveRTInputStream,
                         public IDrmAudioStream,
                         public CUnknown,
                         public PoolObject {
public:
    using PoolObject::operator new;
    using PoolObject::operator delete;
    // Keeps a reference on the miniport until its destructor runs. It reads the WAVEFORMATEX that
    // directly follows the KSDATAFORMAT header; for 48 kHz stereo 16-bit that gives 192000 bytes
    // per second and a block of 4. A block of 0 becomes 1, so tick never divides or takes a
    // remainder by zero. The microframe handler captures this, so it must be removed before the
    // memory goes, which the destructor does first.
    TestStream(PUNKNOWN outer, PPORTWAVERTSTREAM portStream, PUNKNOWN miniport, const KSDATAFORMAT* format,
               bool capture)
        : CUnknown(outer), m_portStream(portStream), m_miniport(miniport), m_capture(capture)
    {
        m_miniport->AddRef();
        KeInitializeSpinLock(&m_lock);
        auto* wave =
            reinterpret_cast<const WAVEFORMATEX*>(reinterpret_cast<const UCHAR*>(format) + sizeof(KSDATAFORMAT));
        m_bytesPerSecond = wave->nAvgBytesPerSec;
        m_blockAlign = wave->nBlockAlign != 0 ? wave->nBlockAlign : 1;
        m_handler = sim::addMicroframeHandler([this](uint64_t) { tick(); });
        api().liveStreams++;
    }
    ~TestStream() override
    {
        sim::removeMicroframeHandler(m_handler);
        m_miniport->Release();
        api().liveStreams--;
    }
    DECLARE_STD_UNKNOWN()

    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT) override
    {
        // Counts each call and refuses every format change.
        api().setFormatCalls++;
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE state) override
    {
        // States are logged as digits, so stop, acquire, pause, run appears as 0123. Entering RUN
        // takes the clock and the position as a new base, so after a pause the position resumes
        // where it stood instead of jumping ahead by the time spent paused. STOP resets the byte
        // position and the packet count.
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) api().statesAbovePassive++;
        if (api().stateCount + 1 < sizeof api().states) api().states[api().stateCount++] = char('0' + state);
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        if (state == KSSTATE_RUN) {
            m_runStart = sim::now();
            m_runBase = m_position;
        }
        if (state == KSSTATE_STOP) {
            m_position = 0;
            m_packets = 0;
        }
        m_state = state;
        KeReleaseSpinLock(&m_lock, irql);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetPosition(PKSAUDIO_POSITION position) override
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        // The offset is the byte position modulo the buffer: with a 19200-byte buffer and 40000
        // bytes played it is 1600. It is 0 when there is no buffer.
        position->PlayOffset = m_bufferSize != 0 ? m_position % m_bufferSize : 0;
        position->WriteOffset = position->PlayOffset;
        KeReleaseSpinLock(&m_lock, irql);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) AllocateAudioBuffer(ULONG size, PMDL* mdl, ULONG* actual, ULONG* offset,
                                                MEMORY_CACHING_TYPE* cache) override
    {
        // Passes a notification count of 0, so on this path the packet methods answer
        // STATUS_NOT_SUPPORTED.
        return allocate(0, size, mdl, actual, offset, cache);
    }
    STDMETHODIMP_(VOID) FreeAudioBuffer(PMDL mdl, ULONG) override { release(mdl); }
    STDMETHODIMP_(VOID) GetHWLatency(PKSRTAUDIO_HWLATENCY latency) override
    {
        // The FIFO size is in bytes. Both delays are in 100-ns units, so each is 1 ms.
        latency->FifoSize = 1920;
        latency->ChipsetDelay = 10000;
        latency->CodecDelay = 10000;
    }
    STDMETHODIMP_(NTSTATUS) GetPositionRegister(PKSRTAUDIO_HWREGISTER) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) GetClockRegister(PKSRTAUDIO_HWREGISTER) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) AllocateBufferWithNotification(ULONG count, ULONG size, PMDL* mdl, ULONG* actual,
                                                           ULONG* offset, MEMORY_CACHING_TYPE* cache) override
    {
        // A notification buffer needs at least one packet; 0 would leave allocate with no packet
        // size.
        if (count == 0) return STATUS_INVALID_PARAMETER;
        return allocate(count, size, mdl, actual, offset, cache);
    }
    STDMETHODIMP_(VOID) FreeBufferWithNotification(PMDL mdl, ULONG) override { release(mdl); }
    // Holds up to four events, which tick signals at each packet boundary. A fifth registration
    // gets STATUS_INSUFFICIENT_RESOURCES.
    STDMETHODIMP_(NTSTATUS) RegisterNotificationEvent(PKEVENT event) override
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
        if (m_eventCount < 4) {
            m_events[m_eventCount++] = event;
            api().eventsRegistered++;
            status = STATUS_SUCCESS;
        }
        KeReleaseSpinLock(&m_lock, irql);
        return status;
    }
    // Removes the first match by moving the last entry into its slot, so the order of the
    // remaining events is not kept. An event that was never registered gives STATUS_NOT_FOUND.
    STDMETHODIMP_(NTSTATUS) UnregisterNotificationEvent(PKEVENT event) override
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        NTSTATUS status = STATUS_NOT_FOUND;
        for (ULONG i = 0; i < m_eventCount; ++i) {
            if (m_events[i] == event) {
                m_events[i] = m_events[--m_eventCount];
                api().eventsRegistered--;
                status = STATUS_SUCCESS;
                break;
            }
        }
        KeReleaseSpinLock(&m_lock, irql);
        return status;
    }
    STDMETHODIMP_(NTSTATUS) SetWritePacket(ULONG packet, DWORD, ULONG) override
    {
        // Packet methods need a buffer with notifications.
        if (m_notifications == 0) return STATUS_NOT_SUPPORTED;
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        // While running, the packet expected is the one being played, one past those completed;
        // when stopped or paused it is the completed count. Example: running with 3 packets
        // completed expects 4.
        ULONG expected = (ULONG)m_packets + (m_state == KSSTATE_RUN ? 1 : 0);
        KeReleaseSpinLock(&m_lock, irql);
        // A one-shot forced refusal for a chosen nonzero packet number: the switch is cleared and
        // the call fails as late even if the number was the expected one. A value of 0 turns it
        // off.
        if (packet != 0 && packet == api().refuseWritePacket) {
            api().refuseWritePacket = 0;
            api().writePacketsRefused++;
            return STATUS_DATA_LATE_ERROR;
        }
        if (packet != expected) {
            api().writePacketsRefused++;
            // The signed difference decides the status. With 4 expected, packet 3 is late and
            // packet 5 is an overrun.
            return (LONG)(packet - expected) < 0 ? STATUS_DATA_LATE_ERROR : STATUS_DATA_OVERRUN;
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position) override
    {
        position->u64PositionInBlocks = 0;
        position->u64QPCPosition = 0;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetPacketCount(ULONG* count) override
    {
        if (m_notifications == 0) return STATUS_NOT_SUPPORTED;
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        *count = (ULONG)m_packets;
        KeReleaseSpinLock(&m_lock, irql);
        return STATUS_SUCCESS;
    }
    // Hands out the newest completed packet only once. It answers not-ready when nothing has
    // completed or when that packet was already returned. If several packets completed between
    // calls, only the last is reported.
    STDMETHODIMP_(NTSTATUS) GetReadPacket(ULONG* packet, DWORD* flags, ULONG64* counter, BOOL* moreData) override
    {
        if (m_notifications == 0) return STATUS_NOT_SUPPORTED;
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        uint64_t packets = m_packets;
        KeReleaseSpinLock(&m_lock, irql);
        if (packets == 0 || packets - 1 == m_lastRead) return STATUS_DEVICE_NOT_READY;
        m_lastRead = packets - 1;
        *packet = (ULONG)(packets - 1);
        *flags = 0;
        *counter = (ULONG64)sim::now();
        *moreData = FALSE;
        return STATUS_SUCCESS;
    }
    // The last content ID is kept in the shared record for the tests.
    STDMETHODIMP_(NTSTATUS) SetContentId(ULONG contentId, PCDRMRIGHTS) override
    {
        api().contentId = contentId;
        return STATUS_SUCCESS;
    }

private:
    // Pages come from the port stream, limited to physical addresses at or below 0xFFFFFFFF, and
    // are mapped cached. The full requested size is always reported, at offset 0. The mapped
    // address, size and packet count also go to the shared record, so a test can fill the buffer
    // or read it.
    NTSTATUS allocate(ULONG count, ULONG size, PMDL* mdl, ULONG* actual, ULONG* offset, MEMORY_CACHING_TYPE* cache)
    {
        PHYSICAL_ADDRESS high{};
        high.QuadPart = 0xFFFFFFFF;
        PMDL pages = m_portStream->AllocatePagesForMdl(high, size);
        if (pages == nullptr) return STATUS_UNSUCCESSFUL;
        m_buffer = m_portStream->MapAllocatedPages(pages, MmCached);
        m_bufferSize = size;
        m_notifications = count;
        api().kernelBuffer = m_buffer;
        api().bufferSize = size;
        api().notificationCount = count;
        *mdl = pages;
        *actual = size;
        *offset = 0;
        *cache = MmCached;
        return STATUS_SUCCESS;
    }
    // Zeroing the size and packet count under the lock makes tick stop touching the buffer.
    // Unmapping comes before freeing the pages that back the mapping.
    void release(PMDL mdl)
    {
        if (m_buffer != nullptr) {
            m_portStream->UnmapAllocatedPages(m_buffer, mdl);
            m_buffer = nullptr;
        }
        m_portStream->FreePagesFromMdl(mdl);
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        m_bufferSize = 0;
        m_notifications = 0;
        KeReleaseSpinLock(&m_lock, irql);
        api().kernelBuffer = nullptr;
        api().bufferSize = 0;
    }

    // Bus thread, each microframe: the position follows the virtual clock.
    void tick()
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        if (m_state == KSSTATE_RUN && m_bufferSize != 0 && m_buffer != nullptr) {
            // Elapsed time is taken in 100-ns units, hence the division by 10000000, and the
            // result is rounded down to a whole block. Example: 192000 bytes per second over
            // 100000 ticks, i.e. 10 ms, gives a target of 1920 bytes.
            int64_t elapsed = sim::now() - m_runStart;
            uint64_t target = m_runBase + (uint64_t)elapsed * m_bytesPerSecond / 10000000u;
            target -= target % m_blockAlign;
            // Example: a 19200-byte buffer with 2 notifications gives packets of 9600 bytes.
            ULONG packetBytes = m_notifications != 0 ? m_bufferSize / m_notifications : 0;
            // A buffer without notifications stalls after whole 10 ms steps instead of packets.
            ULONG stallStep = packetBytes != 0 ? packetBytes : m_bytesPerSecond / 100 / m_blockAlign * m_blockAlign;
            // The first tick past the stall point arms the deadline. The position then holds until
            // the deadline passes and afterwards jumps straight to the clock's target. The
            // deadline is never cleared, so a stream stalls at most once.
            if (api().stallAtPacket != 0 && stallStep != 0 && m_position >= uint64_t(api().stallAtPacket) * stallStep) {
                // Late: the position stands still for a while, then catches up.
                if (m_stallUntil == 0)
                    m_stallUntil = sim::now() + int64_t(api().stallMicroframes) * sim::kTicksPerMicroframe;
                if (sim::now() < m_stallUntil) target = m_position;
            }
            while (m_position < target) {
                // One byte at a time into the sink is slow; copy runs up to the buffer's end.
                uint64_t offset = m_position % m_bufferSize;
                uint64_t run = target - m_position;
                // Each run is cut at the buffer's end so the copy wraps correctly, and at the next
                // packet boundary so each completed packet is seen. Example: 9600-byte packets,
                // position 9000 and target 11000 give a run of 600; the packet completes and the
                // next run is 1400.
                if (run > m_bufferSize - offset) run = m_bufferSize - offset;
                if (packetBytes != 0) {
                    uint64_t toBoundary = packetBytes - (m_position % packetBytes);
                    if (run > toBoundary) run = toBoundary;
                }
                SimKsAdapterApi& a = api();
                if (m_capture) {
                    // The source: whole frames of the ramp, numbered from the stream's start.
                    for (uint64_t at = 0; at + 4 <= run; at += 4) {
                        uint32_t frame = simKsRampFrame((m_position + at) / 4);
                        std::memcpy(static_cast<UCHAR*>(m_buffer) + offset + at, &frame, 4);
                    }
                } else if (a.sink != nullptr && a.sinkBytes + run <= a.sinkCapacity) {
                    std::memcpy(a.sink + a.sinkBytes, static_cast<UCHAR*>(m_buffer) + offset, run);
                    a.sinkBytes += run;
                }
                m_position += run;
                // The packet count is raised before the comparison, so it is at least 1 there and
                // a skip setting of 0 never suppresses a notification. Each registered event is
                // set while the lock is held.
                if (packetBytes != 0 && m_position % packetBytes == 0) {
                    ++m_packets;
                    if (m_packets != a.skipNotificationOf) {
                        for (ULONG i = 0; i < m_eventCount; ++i) KeSetEvent(m_events[i], IO_NO_INCREMENT, FALSE);
                    }
                }
            }
        }
        KeReleaseSpinLock(&m_lock, irql);
    }

    // The stream takes no reference on the port stream; the port outlives its streams.
    PPORTWAVERTSTREAM m_portStream;  // no reference: the port outlives its streams
    PUNKNOWN m_miniport;             // referenced
    bool m_capture;
    // Starts at the largest value so that packet 0 does not look as if it had already been read.
    uint64_t m_lastRead = UINT64_MAX;
    PVOID m_buffer = nullptr;
    // The spin lock guards the fields declared after it against the bus thread.
    KSPIN_LOCK m_lock;  // guards everything below against the bus thread
    KSSTATE m_state = KSSTATE_STOP;
    ULONG m_bufferSize = 0;
    ULONG m_notifications = 0;
    ULONG m_bytesPerSecond = 0;
    ULONG m_blockAlign = 1;
    uint64_t m_position = 0;  // bytes consumed since STOP
    // Position and clock taken at the most recent entry into RUN; tick measures from them.
    uint64_t m_runBase = 0;
    int64_t m_runStart = 0;
    // Packets completed since the last STOP.
    uint64_t m_packets = 0;
    // Zero until a stall is armed, then the time at which the position may move again.
    int64_t m_stallUntil = 0;
    PKEVENT m_events[4] = {};
    ULONG m_eventCount = 0;
    sim::HandlerId m_handler = 0;
};

// The output-stream interface is offered only for render and the input-stream interface only for
// capture, so a query for the wrong direction fails. The base WaveRT stream interface is answered
// with the notification pointer.
NTSTATUS TestStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniportWaveRTStream) ||
        IsEqualGUID(iid, IID_IMiniportWaveRTStreamNotification)) {
        *object = PVOID(static_cast<IMiniportWaveRTStreamNotification*>(this));
    } else if (IsEqualGUID(iid, IID_IMiniportWaveRTOutputStream) && !m_capture) {
        *object = PVOID(static_cast<IMiniportWaveRTOutputStream*>(this));
    } else if (IsEqualGUID(iid, IID_IMiniportWaveRTInputStream) && m_capture) {
        *object = PVOID(static_cast<IMiniportWaveRTInputStream*>(this));
    } else if (IsEqualGUID(iid, IID_IDrmAudioStream)) {
        *object = PVOID(static_cast<IDrmAudioStream*>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

class WaveMiniport;
// Points to the render miniport only. Init sets it and the destructor clears it when it points to
// the object being destroyed, so formatChange never calls through a destroyed miniport.
WaveMiniport* g_wave = nullptr;  // for the format-change trigger

class WaveMiniport final : public IMiniportWaveRT,
                           public IMiniportAudioSignalProcessing,
                           public CUnknown,
                           public PoolObject {
public:
    using PoolObject::operator new;
    using PoolObject::operator delete;
    // Counted in liveMiniports. A capture miniport never becomes g_wave.
    WaveMiniport(PUNKNOWN outer, bool capture) : CUnknown(outer), m_capture(capture) { api().liveMiniports++; }
    ~WaveMiniport() override
    {
        if (g_wave == this) g_wave = nullptr;
        if (m_events != nullptr) m_events->Release();
        api().liveMiniports--;
    }
    DECLARE_STD_UNKNOWN()
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* description) override
    {
        noteCall('w');
        *description = const_cast<PPCFILTER_DESCRIPTOR>(m_capture ? &g_captureFilter : &g_waveFilter);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE own, ULONG size, PVOID result,
                                                  PULONG length) override
    {
        api().intersectionCalls++;
        // Mode 0 declines the request.
        if (api().intersectionMode == 0) return STATUS_NOT_IMPLEMENTED;
        // With no buffer given, the caller learns the size it needs through
        // STATUS_BUFFER_OVERFLOW. A buffer too small for the whole format fails instead.
        if (size == 0) {
            *length = sizeof(KSDATAFORMAT_WAVEFORMATEX);
            return STATUS_BUFFER_OVERFLOW;
        }
        if (size < sizeof(KSDATAFORMAT_WAVEFORMATEX)) return STATUS_BUFFER_TOO_SMALL;
        KSDATAFORMAT_WAVEFORMATEX format{};
        // The leading bytes of a data range have the same layout as a data format, so the major,
        // sub and specifier GUIDs carry over. The flags are then cleared, which drops the
        // attribute flag.
        std::memcpy(&format.DataFormat, own, sizeof(KSDATAFORMAT));
        format.DataFormat.FormatSize = sizeof format;
        format.DataFormat.Flags = 0;
        // The answer is always fixed: PCM, 2 channels at 44100 Hz and 16 bits, so a block of 4
        // bytes and 176400 bytes per second.
        format.WaveFormatEx = {WAVE_FORMAT_PCM, 2, 44100, 44100 * 4, 4, 16, 0};
        std::memcpy(result, &format, sizeof format);
        *length = sizeof format;
        return STATUS_SUCCESS;
    }
    // Logs 'W', makes a render miniport the format-change target, and then takes the port's events
    // interface. That reference closes the cycle described in the file header.
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTWAVERT port) override
    {
        noteCall('W');
        if (!m_capture) g_wave = this;
        return port->QueryInterface(IID_IPortEvents, reinterpret_cast<void**>(&m_events));
    }
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM portStream, ULONG,
                                      BOOLEAN capture, PKSDATAFORMAT format) override
    {
        // The size and flags of the format the port passes are recorded so a test can check them.
        api().newStreamCalls++;
        api().lastFormatSize = format->FormatSize;
        api().lastFormatFlags = format->Flags;
        // The stream is made without an outer unknown and takes its own reference on this
        // miniport. The AddRef gives the caller the reference it owns.
        auto* created = new (NonPagedPoolNx, kTag)
            TestStream(nullptr, portStream, static_cast<IMiniportWaveRT*>(this), format, capture);
        if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        *stream = static_cast<IMiniportWaveRTStreamNotification*>(created);
        (*stream)->AddRef();
        return STATUS_SUCCESS;
    }
    PPORTEVENTS events() { return m_events; }
    // The streaming pin offers RAW; the bridge pin no mode.
    STDMETHODIMP_(NTSTATUS) GetModes(ULONG pin, GUID* modes, ULONG* count) override
    {
        ULONG streaming = m_capture ? 1 : 0;
        if (pin > 1) return STATUS_INVALID_PARAMETER;
        if (pin != streaming) return STATUS_NOT_SUPPORTED;
        if (modes != nullptr) {
            if (*count < 1) {
                *count = 1;
                return STATUS_BUFFER_TOO_SMALL;
            }
            modes[0] = AUDIO_SIGNALPROCESSINGMODE_RAW;
        }
        *count = 1;
        return STATUS_SUCCESS;
    }

private:
    bool m_capture;

public:
    // Describes a bus-master, scatter-gather, 32-bit PCI device with no length limit; every other
    // field is zeroed first. It also logs 'd'.
    STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION description) override
    {
        noteCall('d');
        RtlZeroMemory(description, sizeof(DEVICE_DESCRIPTION));
        description->Master = TRUE;
        description->ScatterGather = TRUE;
        description->Dma32BitAddresses = TRUE;
        description->InterfaceType = PCIBus;
        description->MaximumLength = 0xFFFFFFFF;
        return STATUS_SUCCESS;
    }

private:
    PPORTEVENTS m_events = nullptr;
};

NTSTATUS WaveMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportWaveRT)) {
        *object = PVOID(static_cast<IMiniportWaveRT*>(this));
        PUNKNOWN(*object)->AddRef();
        return STATUS_SUCCESS;
    }
    // The signal-processing interface is served by its own pointer, separate from the three WaveRT
    // identities.
    if (IsEqualGUID(iid, IID_IMiniportAudioSignalProcessing)) {
        *object = PVOID(static_cast<IMiniportAudioSignalProcessing*>(this));
        PUNKNOWN(*object)->AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Records the instance and value sizes the port passed. A basic-support request gets the supported
// verbs as a ULONG, or fails when the value holds fewer than 4 bytes. A set is accepted without
// reading its value.
NTSTATUS waveProperty(PPCPROPERTY_REQUEST request)
{
    api().propertyCalls++;
    api().lastInstanceSize = request->InstanceSize;
    api().lastValueSize = request->ValueSize;
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        if (request->ValueSize < sizeof(ULONG)) {
            request->ValueSize = 0;
            return STATUS_BUFFER_TOO_SMALL;
        }
        *static_cast<ULONG*>(request->Value) = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    request->ValueSize = 0;
    return STATUS_SUCCESS;
}

NTSTATUS waveEvent(PPCEVENT_REQUEST request)
{
    // The major target is the IMiniportWaveRT pointer the port holds, so it is converted back
    // through that interface to reach the miniport.
    auto* miniport = static_cast<WaveMiniport*>(static_cast<IMiniportWaveRT*>(request->MajorTarget));
    switch (request->Verb) {
    case PCEVENT_VERB_ADD:
        // Adding puts the entry on the port's event list through the events interface the miniport
        // took in Init. Removing is only counted.
        if (request->EventEntry == nullptr) return STATUS_UNSUCCESSFUL;
        api().eventAdds++;
        miniport->events()->AddEventToEventList(request->EventEntry);
        return STATUS_SUCCESS;
    case PCEVENT_VERB_REMOVE: api().eventRemoves++; return STATUS_SUCCESS;
    case PCEVENT_VERB_SUPPORT: return STATUS_SUCCESS;
    default: return STATUS_INVALID_PARAMETER;
    }
}

void formatChange()
{
    if (g_wave != nullptr) {
        GUID set = KSEVENTSETID_PinCapsChange;
        // Fires the format-change event for pin 0 and no node. That is the render streaming pin,
        // the one the automation table covers. Nothing happens until a render miniport has been
        // initialized.
        g_wave->events()->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, 0, FALSE, ULONG(-1));
    }
}

// ---------------------------------------------------------------------------
// Installation.
// ---------------------------------------------------------------------------
NTSTATUS installFilter(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN adapter, REFCLSID portClass, PUNKNOWN miniport,
                       const char16_t* name, PPORT* portOut)
{
    // Creates the port, binds it to the miniport and adapter, and publishes it under the given
    // name. On success the caller gets the reference from PcNewPort; on any failure that reference
    // is dropped and the caller's pointer is left as it was.
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, portClass);
    if (NT_SUCCESS(status)) {
        status = port->Init(device, irp, miniport, adapter, nullptr);
    }
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(device, const_cast<PWSTR>(name), port);
    }
    if (NT_SUCCESS(status)) {
        *portOut = port;
    } else if (port != nullptr) {
        port->Release();
    }
    return status;
}

// The device and its two ports as the last start left them; not referenced:
// valid while the library keeps them registered.
PDEVICE_OBJECT g_device = nullptr;
PPORT g_topologyPort = nullptr;
PPORT g_wavePort = nullptr;

NTSTATUS startDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST)
{
    // Order matters. The adapter comes first, then the topology filter, then render, then the
    // physical connection, then capture if asked for. A failure skips every later step and becomes
    // the start status. Each step's status goes to registerStatus so a test can see which step
    // failed.
    api().starts++;
    auto* adapter = new (NonPagedPoolNx, kTag) Adapter(nullptr);
    if (adapter == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PUNKNOWN adapterUnknown = static_cast<IAdapterPowerManagement*>(adapter);
    adapterUnknown->AddRef();
    NTSTATUS status = PcRegisterAdapterPowerManagement(adapterUnknown, device);

    auto* topology = new (NonPagedPoolNx, kTag) TopologyMiniport(nullptr);
    auto* wave = new (NonPagedPoolNx, kTag) WaveMiniport(nullptr, false);
    PUNKNOWN topologyUnknown = static_cast<IMiniportTopology*>(topology);
    PUNKNOWN waveUnknown = static_cast<IMiniportWaveRT*>(wave);
    topologyUnknown->AddRef();
    waveUnknown->AddRef();

    PPORT topologyPort = nullptr;
    PPORT wavePort = nullptr;
    if (NT_SUCCESS(status)) {
        status = installFilter(device, irp, adapterUnknown, CLSID_PortTopology, topologyUnknown, SIMKS_TOPOLOGY_NAME,
                               &topologyPort);
        api().registerStatus[0] = status;
    }
    if (NT_SUCCESS(status)) {
        status = installFilter(device, irp, adapterUnknown, CLSID_PortWaveRT, waveUnknown,
                               api().registerTwice ? SIMKS_TOPOLOGY_NAME : SIMKS_WAVE_NAME, &wavePort);
        api().registerStatus[1] = status;
    }
    if (NT_SUCCESS(status)) {
        // Wires render bridge pin 1 to topology input pin 0.
        status = PcRegisterPhysicalConnection(device, wavePort, 1, topologyPort, 0);
        api().registerStatus[2] = status;
    }
    if (NT_SUCCESS(status) && api().withCapture) {
        auto* capture = new (NonPagedPoolNx, kTag) WaveMiniport(nullptr, true);
        PUNKNOWN captureUnknown = static_cast<IMiniportWaveRT*>(capture);
        captureUnknown->AddRef();
        PPORT capturePort = nullptr;
        status = installFilter(device, irp, adapterUnknown, CLSID_PortWaveRT, captureUnknown, SIMKS_CAPTURE_NAME,
                               &capturePort);
        // The capture port is not kept, so simKsUnregister can reach only the topology and render
        // ports.
        if (capturePort != nullptr) capturePort->Release();
        captureUnknown->Release();
    }
    // Written even after a failure, in which case a port pointer may be null.
    g_device = device;
    g_topologyPort = topologyPort;
    g_wavePort = wavePort;
    // Only the local references are dropped here. After this, the ports stay alive only through
    // their registration, and the miniports through their ports.
    if (topologyPort != nullptr) topologyPort->Release();
    if (wavePort != nullptr) wavePort->Release();
    topologyUnknown->Release();
    waveUnknown->Release();
    adapterUnknown->Release();
    api().startStatus = status;
    return status;
}

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    // The device extension gets one pointer-sized slot beyond the port class's own extension. The
    // object limit comes from the test.
    return PcAddAdapterDevice(driver, pdo, &startDevice, api().maxObjects,
                              (ULONG)(PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(ULONG_PTR)));
}

PDRIVER_UNLOAD g_portUnload = nullptr;

// The port class's own unload runs first. Only then are the framework driver unloaded and the
// image unbound.
VOID driverUnload(PDRIVER_OBJECT driver)
{
    if (g_portUnload != nullptr) {
        g_portUnload(driver);
    }
    if (WDFDRIVER fx = WdfGetDriver()) {
        WdfDriverMiniportUnload(fx);
    }
    WdfMiniportUnbind(driver);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    // The framework is bound before any WDF call, and every failure after this point unwinds it.
    NTSTATUS status = WdfMiniportBind(driver, path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    // With no dispatch override, the port class keeps the IRP dispatch routines it installs.
    config.DriverInitFlags = WdfDriverInitNoDispatchOverride;
    config.DriverPoolTag = kFxTag;
    status = WdfDriverCreate(driver, path, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
    if (NT_SUCCESS(status)) {
        status = PcInitializeAdapterDriver(driver, path, &addDevice);
    }
    if (!NT_SUCCESS(status)) {
        if (WDFDRIVER fx = WdfGetDriver()) {
            WdfDriverMiniportUnload(fx);
        }
        WdfMiniportUnbind(driver);
        return status;
    }
    // PcInitializeAdapterDriver has already set DriverUnload, so its routine is saved and chained
    // from driverUnload.
    g_portUnload = driver->DriverUnload;
    driver->DriverUnload = &driverUnload;
    return STATUS_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) void simKsFormatChange() { formatChange(); }

// Unregisters, twice over, the physical connection (what 0), the topology
// subdevice (what 1) or the wave subdevice (what 2) through the port's
// helper interfaces, as a driver taking a filter away would; the two
// statuses go to first and second.
extern "C" __attribute__((visibility("default"))) void simKsUnregister(uint32_t what, int32_t* first, int32_t* second)
{
    // Selector 2 picks the render port and any other value the topology port. The extra reference
    // keeps the port alive through the calls, because the library drops its own at removal.
    PPORT port = what == 2 ? g_wavePort : g_topologyPort;
    port->AddRef();  // the library lets go of it at the subdevice's removal
    // Both connection calls name render pin 1 and topology pin 0, with the chosen port as the
    // target. If the interface query fails, that status goes to first and second is left
    // unwritten.
    if (what == 0) {
        PUNREGISTERPHYSICALCONNECTION u = nullptr;
        *first = port->QueryInterface(IID_IUnregisterPhysicalConnection, reinterpret_cast<void**>(&u));
        if (NT_SUCCESS(*first)) {
            *first = u->UnregisterPhysicalConnection(g_device, g_wavePort, 1, port, 0);
            *second = u->UnregisterPhysicalConnection(g_device, g_wavePort, 1, port, 0);
            u->Release();
        }
    } else {
        PUNREGISTERSUBDEVICE u = nullptr;
        *first = port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<void**>(&u));
        if (NT_SUCCESS(*first)) {
            *first = u->UnregisterSubdevice(g_device, port);
            *second = u->UnregisterSubdevice(g_device, port);
            u->Release();
        }
    }
    port->Release();
}
