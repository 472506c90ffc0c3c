// Kernel streaming through user mode against the test adapter: filters,
// pins, ranges and the physical connection as a client sees them, data
// intersection, pin creation and its refusals, the WaveRT pin requests
// mapped onto the stream, events, and hostile requests.
#include <gtest/gtest.h>

#include <windows.h>

#include <ks.h>
#include <ksmedia.h>
#include <portcls.h>
#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/pool.h>
#include <sim/portcls.h>
#include <sim/process.h>
#include <sim/registry.h>

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_ks.h"

namespace {

// Lowercases byte by byte so paths can be compared without regard to case. The cast to unsigned
// char keeps std::tolower defined for bytes above 0x7F.
std::string lower(std::string s)
{
    for (auto& c : s) c = (char)std::tolower((unsigned char)c);
    return s;
}

// Every test starts from a freshly reset machine. The bus and adapter images are loaded and both
// drivers installed, the root device is created, and its first child is taken. The test then acts
// as a client process with the wave (realtime) and topology filters open. TearDown then checks
// that no stream, miniport, port or pooled memory of the listed tags outlives the device.
class Ks : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetMachine();
        // RTLD_NOW binds every symbol at load time, so a missing import fails here rather than
        // partway through a test.
        m_busImage = dlopen(SIMKS_BUS_IMAGE, RTLD_NOW);
        m_adapterImage = dlopen(SIMKS_ADAPTER_IMAGE, RTLD_NOW);
        ASSERT_NE(m_adapterImage, nullptr);
        // Both globals live inside the loaded images. The test reads them to observe the driver
        // and writes them to steer it, so they must be looked up after dlopen and before any
        // driver code runs.
        m_bus = static_cast<SimKsBusCounters*>(dlsym(m_busImage, "g_simKsBus"));
        m_api = static_cast<SimKsAdapterApi*>(dlsym(m_adapterImage, "g_simKsAdapter"));
        m_formatChange = reinterpret_cast<SimKsFormatChange>(dlsym(m_adapterImage, "simKsFormatChange"));
        *m_bus = {};
        *m_api = {};
        // Set only after the adapter block has been cleared above; clearing it afterwards would
        // wipe this value.
        m_api->maxObjects = 2;
        // Both drivers must be installed before the root device is created, so that enumerating
        // the device can load the bus driver and, below it, the adapter.
        sim::pnp::installDriver(SIMKS_BUS_ID, SIMKS_BUS_IMAGE);
        sim::pnp::installDriver(SIMKS_ADAPTER_ID, SIMKS_ADAPTER_IMAGE);
        m_root = sim::pnp::createRootDevice({SIMKS_BUS_ID, "0000", {SIMKS_BUS_ID}, {}, true, true});
        ASSERT_NE(m_root, nullptr);
        // at(0) throws if the bus enumerated no child, which fails the test instead of leaving
        // m_child null.
        m_child = sim::pnp::childDevices(m_root).at(0);
        m_client = sim::createProcess("audio client");
        // Handles opened from here on belong to the client process. TearDown relies on this when
        // it terminates that process to close whatever a test left open.
        m_inside = std::make_unique<sim::ScopedProcess>(m_client);
        // open returns INVALID_HANDLE_VALUE when no interface of the category is enabled, which
        // the assertions below turn into a failed setup.
        m_wave = open(KSCATEGORY_REALTIME);
        m_topology = open(KSCATEGORY_TOPOLOGY);
        ASSERT_NE(m_wave, INVALID_HANDLE_VALUE);
        ASSERT_NE(m_topology, INVALID_HANDLE_VALUE);
    }
    // Order matters. The process scope is left and the process terminated first, so its handles
    // close while the device still exists. Only then is the device reported missing and settled,
    // and the leak counters are read after that. Drivers, registry and machine are reset before
    // the images are unloaded, in the reverse order of loading.
    void TearDown() override
    {
        m_inside.reset();
        sim::terminateProcess(m_client);  // closes what a test left open
        sim::pnp::reportDeviceMissing(m_root);
        sim::settle();
        // A nonzero count here means a pin, filter or mapping a test opened was never released by
        // the close or removal path.
        EXPECT_EQ(m_api->liveStreams, 0);
        EXPECT_EQ(m_api->liveMiniports, 0);
        EXPECT_EQ(sim::pc::livePorts(), 0u);
        EXPECT_EQ(sim::poolTagStats(sim::poolTag("TsAd")).outstanding, 0u);
        EXPECT_EQ(sim::poolTagStats(sim::poolTag("PcFm")).outstanding, 0u);
        EXPECT_EQ(sim::poolTagStats(sim::poolTag("MmPg")).outstanding, 0u);
        sim::pnp::uninstallAllDrivers();
        sim::registry::reset();
        sim::resetMachine();
        // The adapter image is unloaded before the bus image, the reverse of the order they were
        // loaded in SetUp.
        dlclose(m_adapterImage);
        dlclose(m_busImage);
    }
    HANDLE open(const GUID& category)
    {
        // Takes the first interface of the category only; tests that need a second handle to the
        // same filter call open again.
        auto interfaces = sim::pnp::deviceInterfaces(&category, true);
        if (interfaces.empty()) return INVALID_HANDLE_VALUE;
        // Share mode 0, no overlapped flag: every request on the handle completes synchronously
        // inside DeviceIoControl.
        return CreateFileA(interfaces[0].path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    }
    // One property request; returns the Win32 error (0: success) and the bytes returned.
    DWORD property(HANDLE h, const GUID& set, ULONG id, ULONG flags, const std::vector<uint8_t>& extra, void* value,
                   ULONG valueSize, DWORD* returned = nullptr)
    {
        // The input buffer is the KSPROPERTY head followed by the raw extra bytes, so a KSP_PIN
        // request is formed by passing pinInstance output as extra.
        KSPROPERTY p{};
        p.Set = set;
        p.Id = id;
        p.Flags = flags;
        const auto* head = reinterpret_cast<const uint8_t*>(&p);
        std::vector<uint8_t> in(head, head + sizeof p);
        in.insert(in.end(), extra.begin(), extra.end());
        DWORD bytes = 0;
        BOOL ok = DeviceIoControl(h, IOCTL_KS_PROPERTY, in.data(), (DWORD)in.size(), value, valueSize, &bytes, nullptr);
        // The byte count is reported even on failure, which the size queries use: with a null
        // value buffer, ERROR_MORE_DATA comes back along with the size needed.
        if (returned != nullptr) *returned = bytes;
        return ok ? 0 : GetLastError();
    }
    // Builds the part of a KSP_PIN that follows its KSPROPERTY: a 4-byte PinId, 4 zero reserved
    // bytes, then any further data. For example, pin 0 with 4 more bytes gives 12 bytes, which is
    // the instance size the miniport later reports.
    static std::vector<uint8_t> pinInstance(ULONG pin, const std::vector<uint8_t>& more = {})
    {
        std::vector<uint8_t> extra(8 + more.size(), 0);
        std::memcpy(extra.data(), &pin, 4);
        if (!more.empty()) std::memcpy(extra.data() + 8, more.data(), more.size());
        return extra;
    }
    template <typename T>
    T getPin(HANDLE h, ULONG id, ULONG pin)
    {
        // EXPECT rather than ASSERT lets the test go on. On failure the zero-initialised value is
        // returned and the message names the item and the pin.
        T value{};
        EXPECT_EQ(property(h, KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET, pinInstance(pin), &value, sizeof value), 0u)
            << "item " << id << " pin " << pin;
        return value;
    }

public:
    // A connect request for the wave filter's streaming pin.
    struct PinRequest {
        // connect comes first and the format directly after it, because KsCreatePin receives only
        // &r.connect and reads the format from the bytes that follow it.
        KSPIN_CONNECT connect;
        KSDATAFORMAT_WAVEFORMATEX format;  // 88 bytes with its tail padding: the list follows 8-aligned
        // Read only when the format's Flags carry KSDATAFORMAT_ATTRIBUTES. Its Size covers the
        // 8-byte header plus the one mode attribute.
        KSMULTIPLE_ITEM list;
        KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE mode;
    };
    // Defaults to pin 0, the streaming sink pin. The format is 2-channel 16-bit PCM at 48000 Hz: a
    // 4-byte block (2 × 2 bytes) and 48000 × 4 = 192000 bytes per second. The format then carries
    // the RAW signal processing mode as its one attribute.
    static PinRequest pinRequest(ULONG pinId = 0)
    {
        PinRequest r{};
        r.connect.Interface.Set = KSINTERFACESETID_Standard;
        r.connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
        r.connect.Medium.Set = KSMEDIUMSETID_Standard;
        r.connect.PinId = pinId;
        r.connect.Priority = {KSPRIORITY_NORMAL, 1};
        r.format.DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
        r.format.DataFormat.Flags = KSDATAFORMAT_ATTRIBUTES;
        r.format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        r.format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        r.format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        r.format.WaveFormatEx = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
        r.list = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE), 1};
        r.mode.AttributeHeader = {sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE), 0,
                                  KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
        r.mode.SignalProcessingMode = AUDIO_SIGNALPROCESSINGMODE_RAW;
        return r;
    }

protected:
    HANDLE createPin()
    {
        PinRequest r = pinRequest();
        HANDLE pin = INVALID_HANDLE_VALUE;
        // KsCreatePin returns a Win32 error, 0 on success. On failure the handle stays
        // INVALID_HANDLE_VALUE, which callers assert against.
        EXPECT_EQ(KsCreatePin(m_wave, &r.connect, GENERIC_READ | GENERIC_WRITE, &pin), 0u);
        return pin;
    }
    // A buffer with two notifications of 3840 bytes.
    bool notificationBuffer(HANDLE pin, KSRTAUDIO_BUFFER* buffer)
    {
        // At 4 bytes per frame, 3840 bytes is 960 frames, or 20 ms at 48000 Hz, split into 2
        // notifications. The pin keeps this buffer until it is closed.
        KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION request{};
        request.Property = {{{KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION, KSPROPERTY_TYPE_GET}}};
        request.RequestedBufferSize = 3840;
        request.NotificationCount = 2;
        DWORD bytes = 0;
        // Returns the raw BOOL, so callers that need the error read GetLastError themselves.
        return DeviceIoControl(pin, IOCTL_KS_PROPERTY, &request, sizeof request, buffer, sizeof *buffer, &bytes,
                               nullptr);
    }
    DWORD setState(HANDLE pin, KSSTATE state)
    {
        // The new state travels as the value buffer of a SET request with no instance data.
        return property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET, {}, &state,
                        sizeof state);
    }

    void* m_busImage = nullptr;
    void* m_adapterImage = nullptr;
    SimKsBusCounters* m_bus = nullptr;
    // Shared with the adapter: counters the driver updates (calls, live objects, recorded states
    // and sizes) and knobs the test sets before a request.
    SimKsAdapterApi* m_api = nullptr;
    // Calling it makes the adapter raise its format change; tests call it with and without a
    // raised IRQL.
    SimKsFormatChange m_formatChange = nullptr;
    PDEVICE_OBJECT m_root = nullptr;
    // The enumerated child. PnP stop queries and stop requests are sent to it rather than to the
    // root.
    PDEVICE_OBJECT m_child = nullptr;
    sim::Process* m_client = nullptr;
    // Reset first in TearDown, so the client process is no longer current when it is terminated.
    std::unique_ptr<sim::ScopedProcess> m_inside;
    HANDLE m_wave = INVALID_HANDLE_VALUE;
    HANDLE m_topology = INVALID_HANDLE_VALUE;
};

TEST_F(Ks, FiltersPinsRangesAndThePhysicalConnectionAsAClientSeesThem)
{
    // Two pin types: 0 is the streaming sink, 1 the bridge pin that carries the physical
    // connection.
    EXPECT_EQ(getPin<ULONG>(m_wave, KSPROPERTY_PIN_CTYPES, 0), 2u);
    EXPECT_EQ(getPin<KSPIN_DATAFLOW>(m_wave, KSPROPERTY_PIN_DATAFLOW, 0), KSPIN_DATAFLOW_IN);
    EXPECT_EQ(getPin<KSPIN_COMMUNICATION>(m_wave, KSPROPERTY_PIN_COMMUNICATION, 0), KSPIN_COMMUNICATION_SINK);
    EXPECT_EQ(getPin<KSPIN_COMMUNICATION>(m_wave, KSPROPERTY_PIN_COMMUNICATION, 1), KSPIN_COMMUNICATION_NONE);
    KSPIN_CINSTANCES instances = getPin<KSPIN_CINSTANCES>(m_wave, KSPROPERTY_PIN_CINSTANCES, 0);
    // Only one instance of the streaming pin may exist at a time, which is why a second create is
    // refused later.
    EXPECT_EQ(instances.PossibleCount, 1u);
    EXPECT_EQ(instances.CurrentCount, 0u);
    EXPECT_TRUE(getPin<GUID>(m_wave, KSPROPERTY_PIN_CATEGORY, 1) == KSCATEGORY_AUDIO);
    EXPECT_TRUE(getPin<GUID>(m_topology, KSPROPERTY_PIN_CATEGORY, 1) == KSNODETYPE_SPEAKER);

    // Ranges: the size first, then one range followed by its attribute list.
    DWORD needed = 0;
    // A null, zero-length value buffer asks only for the size: the call fails with ERROR_MORE_DATA
    // and reports the bytes needed.
    EXPECT_EQ(property(m_wave, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET, pinInstance(0), nullptr,
                       0, &needed),
              (DWORD)ERROR_MORE_DATA);
    // 8 for the KSMULTIPLE_ITEM header, 88 for the one KSDATARANGE_AUDIO, and 32 for the attribute
    // list that follows it, 128 in all.
    EXPECT_EQ(needed, 8u + 88u + 32u);
    std::vector<uint8_t> ranges(needed);
    ASSERT_EQ(property(m_wave, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET, pinInstance(0),
                       ranges.data(), needed),
              0u);
    auto* header = reinterpret_cast<KSMULTIPLE_ITEM*>(ranges.data());
    EXPECT_EQ(header->Count, 1u);  // the attribute list is not a range
    auto* range = reinterpret_cast<KSDATARANGE_AUDIO*>(ranges.data() + 8);
    EXPECT_EQ(range->DataRange.FormatSize, 88u);
    EXPECT_EQ(range->DataRange.Flags, (ULONG)KSDATARANGE_ATTRIBUTES);
    // The attribute list starts at offset 8 + 88 = 96, directly after the range, and is not
    // counted in the header's Count.
    auto* attributes = reinterpret_cast<KSMULTIPLE_ITEM*>(ranges.data() + 8 + 88);
    EXPECT_EQ(attributes->Size, 32u);
    EXPECT_EQ(attributes->Count, 1u);

    // Physical connection, seen from both ends.
    auto audio = sim::pnp::deviceInterfaces(&KSCATEGORY_AUDIO, true);
    // Both filters register an audio interface. The checks below take index 0 as the topology
    // filter and index 1 as the wave filter.
    ASSERT_EQ(audio.size(), 2u);
    std::vector<uint8_t> buffer(512);
    ASSERT_EQ(property(m_wave, KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, KSPROPERTY_TYPE_GET, pinInstance(1),
                       buffer.data(), (ULONG)buffer.size()),
              0u);
    // The same buffer is reused by the topology query, so link shows that second answer from there
    // on.
    auto* link = reinterpret_cast<KSPIN_PHYSICALCONNECTION*>(buffer.data());
    EXPECT_EQ(link->Pin, 0u);
    // The link name is 16-bit; it is narrowed unit by unit, which keeps an ASCII path intact for
    // comparison.
    std::u16string name(link->SymbolicLinkName);
    EXPECT_EQ(lower(std::string(name.begin(), name.end())), lower(audio[0].path));  // TestTopo
    ASSERT_EQ(property(m_topology, KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, KSPROPERTY_TYPE_GET,
                       pinInstance(0), buffer.data(), (ULONG)buffer.size()),
              0u);
    EXPECT_EQ(link->Pin, 1u);
    name = link->SymbolicLinkName;
    EXPECT_EQ(lower(std::string(name.begin(), name.end())), lower(audio[1].path));  // TestWave
    // The streaming pin has no physical connection, so the request fails with ERROR_NOT_FOUND
    // rather than returning an empty answer.
    EXPECT_EQ(property(m_wave, KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, KSPROPERTY_TYPE_GET, pinInstance(0),
                       buffer.data(), (ULONG)buffer.size()),
              (DWORD)ERROR_NOT_FOUND);

    // Topology of the filter: one connection, no nodes.
    uint8_t connections[8 + sizeof(KSTOPOLOGY_CONNECTION)];
    // The buffer holds exactly an 8-byte list header and one connection; the answer has to fit in
    // that space.
    ASSERT_EQ(property(m_topology, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, KSPROPERTY_TYPE_GET, {},
                       connections, sizeof connections),
              0u);
    auto* c = reinterpret_cast<KSTOPOLOGY_CONNECTION*>(connections + 8);
    // KSFILTER_NODE on the From side means the connection starts at a pin of the filter itself,
    // not at a node.
    EXPECT_EQ(c->FromNode, KSFILTER_NODE);
    EXPECT_EQ(c->ToNodePin, 1u);
    // Only the 8-byte header is passed, which is enough because an empty node list carries no
    // entries after it.
    KSMULTIPLE_ITEM nodes{};
    ASSERT_EQ(property(m_topology, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET, {}, &nodes,
                       sizeof nodes),
              0u);
    EXPECT_EQ(nodes.Count, 0u);
}

TEST_F(Ks, DataIntersectionMiniportFirstThenTheDefaultAndNoMatch)
{
    // The client's range goes into the instance as a KSMULTIPLE_ITEM list holding one
    // KSDATARANGE_AUDIO: 1 to 8 channels, 8 to 24 bits, 8000 to 96000 Hz. The answer is written
    // into out as a full wave format.
    auto request = [&](const GUID& subFormat, KSDATAFORMAT_WAVEFORMATEX* out, DWORD* error) {
        KSDATARANGE_AUDIO client{};
        client.DataRange.FormatSize = sizeof client;
        client.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        client.DataRange.SubFormat = subFormat;
        client.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        client.MaximumChannels = 8;
        client.MinimumBitsPerSample = 8;
        client.MaximumBitsPerSample = 24;
        client.MinimumSampleFrequency = 8000;
        client.MaximumSampleFrequency = 96000;
        // Sized as the 8-byte list header plus the range, and the list's Size field repeats that
        // total.
        std::vector<uint8_t> more(8 + sizeof client);
        KSMULTIPLE_ITEM list{(ULONG)more.size(), 1};
        std::memcpy(more.data(), &list, 8);
        std::memcpy(more.data() + 8, &client, sizeof client);
        *error = property(m_wave, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET,
                          pinInstance(0, more), out, sizeof *out);
    };
    KSDATAFORMAT_WAVEFORMATEX format{};
    DWORD error = 0;
    // In its default mode the miniport is asked (intersectionCalls becomes 1) and declines. The
    // library then builds the format: 2 channels, 48000 Hz, 24 bits.
    request(KSDATAFORMAT_SUBTYPE_PCM, &format, &error);  // the miniport leaves it to the library
    ASSERT_EQ(error, 0u);
    EXPECT_EQ(m_api->intersectionCalls, 1u);
    EXPECT_EQ(format.WaveFormatEx.nChannels, 2);
    EXPECT_EQ(format.WaveFormatEx.nSamplesPerSec, 48000u);
    EXPECT_EQ(format.WaveFormatEx.wBitsPerSample, 24);

    // With mode 1 the miniport fills in the format itself, recognisable by its 44100 Hz rate.
    m_api->intersectionMode = 1;  // the miniport answers
    request(KSDATAFORMAT_SUBTYPE_PCM, &format, &error);
    ASSERT_EQ(error, 0u);
    EXPECT_EQ(format.WaveFormatEx.nSamplesPerSec, 44100u);

    // An analog subformat matches no range of the pin. ERROR_NO_MATCH returns, and the count of
    // miniport calls stays where it was.
    request(KSDATAFORMAT_SUBTYPE_ANALOG, &format, &error);  // no range of the pin fits
    EXPECT_EQ(error, (DWORD)ERROR_NO_MATCH);
    EXPECT_EQ(m_api->intersectionCalls, 2u);  // the miniport is not asked without a candidate range
}

struct CreateCase {
    // Used as the generated test name, so it must be unique and a valid identifier.
    const char* name;
    size_t bytes;  // request bytes sent (0: the whole request)
    // Receives the PinRequest as void* so that plain lambdas without captures can be stored in the
    // case table.
    void (*change)(void* request);
    NTSTATUS expected;
};

class KsCreate : public Ks, public ::testing::WithParamInterface<CreateCase> {};

// Each case must be refused by the library before the stream is made: no handle comes back and
// newStreamCalls stays 0.
TEST_P(KsCreate, RefusedBeforeTheMiniportIsCalled)
{
    const CreateCase& c = GetParam();
    PinRequest r = pinRequest();
    // Flags are cleared so that the default request, connect plus the 88-byte format, is complete
    // without an attribute list. The AttributeListMissing case sets the flag again on that same
    // length.
    r.format.DataFormat.Flags = 0;
    c.change(&r);
    size_t bytes = c.bytes != 0 ? c.bytes : sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT_WAVEFORMATEX);
    HANDLE pin = nullptr;
    // The raw call returns the NTSTATUS itself, so each case can expect a precise status rather
    // than a mapped Win32 error.
    EXPECT_EQ(sim::pc::createPinRaw(m_wave, &r, bytes, &pin), c.expected);
    EXPECT_EQ(pin, nullptr);
    EXPECT_EQ(m_api->newStreamCalls, 0u);
}

// Sizes follow from the structures. A KSDATAFORMAT header is 64 bytes, so a FormatSize of 63 is
// below it. A FormatSize of 200 claims more than the 88 bytes sent, and 32 format bytes after the
// connect cut the header short. The pin and interface cases carry well-formed sizes and are
// refused on content.
INSTANTIATE_TEST_SUITE_P(
    Cases, KsCreate,
    ::testing::Values(
        CreateCase{"PinIdBeyondTheCount", 0, [](void* p) { static_cast<Ks::PinRequest*>(p)->connect.PinId = 2; },
                   STATUS_INVALID_PARAMETER},
        CreateCase{"TruncatedConnect", 40, [](void*) {}, STATUS_INVALID_BUFFER_SIZE},
        CreateCase{"TruncatedFormat", sizeof(KSPIN_CONNECT) + 32, [](void*) {}, STATUS_INVALID_BUFFER_SIZE},
        CreateCase{"FormatSizeBeyondTheRequest", 0,
                   [](void* p) { static_cast<Ks::PinRequest*>(p)->format.DataFormat.FormatSize = 200; },
                   STATUS_INVALID_BUFFER_SIZE},
        CreateCase{"FormatSizeBelowAHeader", 0,
                   [](void* p) { static_cast<Ks::PinRequest*>(p)->format.DataFormat.FormatSize = 63; },
                   STATUS_INVALID_BUFFER_SIZE},
        CreateCase{"AttributeListMissing", 0,
                   [](void* p) { static_cast<Ks::PinRequest*>(p)->format.DataFormat.Flags = KSDATAFORMAT_ATTRIBUTES; },
                   STATUS_INVALID_BUFFER_SIZE},
        CreateCase{
            "WrongMajorFormat", 0,
            [](void* p) { static_cast<Ks::PinRequest*>(p)->format.DataFormat.MajorFormat = KSDATAFORMAT_SUBTYPE_PCM; },
            STATUS_NO_MATCH},
        CreateCase{"WrongSpecifier", 0,
                   [](void* p) {
                       // A specifier other than WAVEFORMATEX matches no range of the pin, giving
                       // STATUS_NO_MATCH rather than a size error.
                       static_cast<Ks::PinRequest*>(p)->format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
                   },
                   STATUS_NO_MATCH},
        CreateCase{"WrongInterface", 0, [](void* p) { static_cast<Ks::PinRequest*>(p)->connect.Interface.Id = 7; },
                   STATUS_INVALID_PARAMETER},
        CreateCase{"BridgePin", 0,
                   [](void* p) {
                       // Pin 1 is the bridge pin and cannot be instantiated. Its analog subformat
                       // and absent specifier keep the format check from refusing first, so the
                       // refusal comes from the pin itself.
                       auto* r = static_cast<Ks::PinRequest*>(p);
                       r->connect.PinId = 1;
                       r->format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
                       r->format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
                   },
                   STATUS_INVALID_DEVICE_REQUEST}),
    [](const ::testing::TestParamInfo<CreateCase>& info) { return std::string(info.param.name); });

TEST_F(Ks, PinGetsExactlyTheFormatBytesAndASecondInstanceIsRefused)
{
    HANDLE pin = createPin();
    ASSERT_NE(pin, INVALID_HANDLE_VALUE);
    EXPECT_EQ(m_api->newStreamCalls, 1u);
    // The stream is handed exactly FormatSize bytes, 88, with the attributes flag still set, not
    // the length of the whole request.
    EXPECT_EQ(m_api->lastFormatSize, sizeof(KSDATAFORMAT_WAVEFORMATEX));
    EXPECT_EQ(m_api->lastFormatFlags, (ULONG)KSDATAFORMAT_ATTRIBUTES);
    EXPECT_EQ(getPin<KSPIN_CINSTANCES>(m_wave, KSPROPERTY_PIN_CINSTANCES, 0).CurrentCount, 1u);

    HANDLE second = nullptr;
    PinRequest r = pinRequest();
    // The single allowed instance is in use, so a second create on the same filter handle fails
    // with ERROR_BUSY.
    EXPECT_EQ(KsCreatePin(m_wave, &r.connect, GENERIC_READ, &second), (DWORD)ERROR_BUSY);
    // A second handle of the same filter: its own count is 0, the global one holds the pin.
    HANDLE otherFilter = open(KSCATEGORY_REALTIME);
    ASSERT_NE(otherFilter, INVALID_HANDLE_VALUE);
    // The per-handle count is 0 on the new handle while the global count still holds the first
    // pin. The create through this handle is refused all the same.
    EXPECT_EQ(getPin<KSPIN_CINSTANCES>(otherFilter, KSPROPERTY_PIN_CINSTANCES, 0).CurrentCount, 0u);
    EXPECT_EQ(getPin<KSPIN_CINSTANCES>(otherFilter, KSPROPERTY_PIN_GLOBALCINSTANCES, 0).CurrentCount, 1u);
    EXPECT_EQ(KsCreatePin(otherFilter, &r.connect, GENERIC_READ, &second), (DWORD)ERROR_BUSY);
    CloseHandle(otherFilter);
    // No refused create reached the stream; the one call is still the first pin's.
    EXPECT_EQ(m_api->newStreamCalls, 1u);
    // QUERY_STOP is refused while the pin is open.
    EXPECT_EQ(sim::pnp::queryStopDevice(m_child), STATUS_DEVICE_BUSY);
    CloseHandle(pin);
    // The stream is gone as soon as CloseHandle returns, so a new pin can be created straight
    // away.
    EXPECT_EQ(m_api->liveStreams, 0);
    pin = createPin();
    EXPECT_NE(pin, INVALID_HANDLE_VALUE);
    CloseHandle(pin);
}

TEST_F(Ks, EveryStateStepReachesTheStreamInOrderAtPassive)
{
    HANDLE pin = createPin();
    ASSERT_EQ(setState(pin, KSSTATE_RUN), 0u);
    KSSTATE state{};
    ASSERT_EQ(property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET, {}, &state,
                       sizeof state),
              0u);
    EXPECT_EQ(state, KSSTATE_RUN);
    ASSERT_EQ(setState(pin, KSSTATE_PAUSE), 0u);
    ASSERT_EQ(setState(pin, KSSTATE_RUN), 0u);
    CloseHandle(pin);  // the close steps it down
    // Each character is a KSSTATE value the stream received (0 stop, 1 acquire, 2 pause, 3 run).
    // Going from stop to run passes 1, 2, 3. Then come pause 2 and run 3, and the close steps down
    // through 2, 1, 0.
    EXPECT_EQ(std::string(m_api->states, m_api->stateCount), "12323210");
    // No state change was delivered to the stream above passive level.
    EXPECT_EQ(m_api->statesAbovePassive, 0u);
}

TEST_F(Ks, BufferIsSeenAtTheKernelAndTheUserAddressAndGoesWithTheClose)
{
    HANDLE pin = createPin();
    KSRTAUDIO_BUFFER_PROPERTY request{};
    request.Property = {{{KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER, KSPROPERTY_TYPE_GET}}};
    // 9600 bytes is 2400 frames of the pin's 4-byte format, and the stream returns exactly that
    // size.
    request.RequestedBufferSize = 9600;
    KSRTAUDIO_BUFFER buffer{};
    DWORD bytes = 0;
    ASSERT_TRUE(
        DeviceIoControl(pin, IOCTL_KS_PROPERTY, &request, sizeof request, &buffer, sizeof buffer, &bytes, nullptr));
    ASSERT_EQ(bytes, sizeof buffer);
    EXPECT_EQ(buffer.ActualBufferSize, 9600u);
    ASSERT_NE(m_api->kernelBuffer, nullptr);
    // The client receives its own user-mode mapping, a different address from the kernel's, for
    // the same memory.
    EXPECT_NE(buffer.BufferAddress, m_api->kernelBuffer);
    // Volatile access keeps the compiler from folding the write and read. Writing the last byte
    // (9599) and byte 1 shows both ends are shared in both directions.
    static_cast<volatile uint8_t*>(m_api->kernelBuffer)[9599] = 0x77;
    EXPECT_EQ(static_cast<volatile uint8_t*>(buffer.BufferAddress)[9599], 0x77);
    static_cast<volatile uint8_t*>(buffer.BufferAddress)[1] = 0x33;
    EXPECT_EQ(static_cast<volatile uint8_t*>(m_api->kernelBuffer)[1], 0x33);
    EXPECT_EQ(sim::userViewCount(m_client), 1u);

    // A second buffer while one is held is refused.
    EXPECT_FALSE(
        DeviceIoControl(pin, IOCTL_KS_PROPERTY, &request, sizeof request, &buffer, sizeof buffer, &bytes, nullptr));

    CloseHandle(pin);
    // Closing the pin removes the client's view and frees the kernel buffer. The old user address
    // then faults when read.
    EXPECT_EQ(sim::userViewCount(m_client), 0u);
    EXPECT_EQ(m_api->kernelBuffer, nullptr);
    uint8_t byte = 0;
    EXPECT_EQ(sim_copy_from_user(&byte, buffer.BufferAddress, 1), STATUS_ACCESS_VIOLATION);
}

TEST_F(Ks, NotificationEventsAreReferencedFromTheCallersHandleAndReleased)
{
    HANDLE pin = createPin();
    KSRTAUDIO_BUFFER buffer{};
    ASSERT_TRUE(notificationBuffer(pin, &buffer));
    DWORD bytes = 0;
    EXPECT_EQ(m_api->notificationCount, 2u);

    // Register and unregister share the same request shape and differ only in the item id. The
    // lambda returns the Win32 error, 0 on success.
    auto registerEvent = [&](HANDLE event, ULONG id) {
        KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY p{};
        p.Property = {{{KSPROPSETID_RtAudio, id, KSPROPERTY_TYPE_GET}}};
        p.NotificationEvent = event;
        return DeviceIoControl(pin, IOCTL_KS_PROPERTY, &p, sizeof p, nullptr, 0, &bytes, nullptr) ? 0u : GetLastError();
    };
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE waitOnly = CreateEventExA(nullptr, nullptr, 0, SYNCHRONIZE);
    // A made-up handle value is refused as ERROR_INVALID_HANDLE without reaching the stream.
    EXPECT_EQ(registerEvent(reinterpret_cast<HANDLE>(0x5550), KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT),
              (DWORD)ERROR_INVALID_HANDLE);
    // An event opened with only SYNCHRONIZE access is refused with ERROR_ACCESS_DENIED, and
    // eventsRegistered stays 0.
    EXPECT_EQ(registerEvent(waitOnly, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(m_api->eventsRegistered, 0);
    EXPECT_EQ(registerEvent(event, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT), 0u);
    EXPECT_EQ(m_api->eventsRegistered, 1);
    EXPECT_EQ(registerEvent(event, KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT), 0u);
    EXPECT_EQ(m_api->eventsRegistered, 0);
    // The event is no longer registered, so a second unregister returns ERROR_NOT_FOUND.
    EXPECT_EQ(registerEvent(event, KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT), (DWORD)ERROR_NOT_FOUND);

    // Registered, then the client's handle closed: the stream's event stays
    // alive until the pin's close unregisters it.
    EXPECT_EQ(registerEvent(event, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT), 0u);
    // Closing the client's handle leaves the registration in place; only the pin's close below
    // brings the count back to 0.
    CloseHandle(event);
    CloseHandle(pin);
    EXPECT_EQ(m_api->eventsRegistered, 0);
    CloseHandle(waitOnly);
}

TEST_F(Ks, FormatChangeEventIsSignalledThroughThePortAndGoesAtDisableAndClose)
{
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    KSE_PIN enable{};
    enable.Event = {{{KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, KSEVENT_TYPE_ENABLE}}};
    enable.PinId = 0;
    KSEVENTDATA data{};
    data.NotificationType = KSEVENTF_EVENT_HANDLE;
    data.EventHandle.Event = event;
    DWORD bytes = 0;
    ASSERT_TRUE(
        DeviceIoControl(m_wave, IOCTL_KS_ENABLE_EVENT, &enable, sizeof enable, &data, sizeof data, &bytes, nullptr));
    EXPECT_EQ(m_api->eventAdds, 1u);
    KIRQL old;
    // The format change is raised at DISPATCH_LEVEL, and the event is still signalled through the
    // port.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    m_formatChange();
    KeLowerIrql(old);
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_OBJECT_0);

    // Disable is given the same KSEVENTDATA that enabled the event, which is how the entry to
    // remove is named.
    ASSERT_TRUE(DeviceIoControl(m_wave, IOCTL_KS_DISABLE_EVENT, &data, sizeof data, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(m_api->eventRemoves, 1u);
    m_formatChange();
    // Once the event is disabled, a format change no longer signals it. The WAIT_OBJECT_0 above
    // was consumed by the auto-reset event.
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_TIMEOUT);
    // The entry is gone, so disabling it a second time fails.
    EXPECT_FALSE(DeviceIoControl(m_wave, IOCTL_KS_DISABLE_EVENT, &data, sizeof data, nullptr, 0, &bytes, nullptr));

    // Enabled again, then the filter handle closes: the event goes with it.
    ASSERT_TRUE(
        DeviceIoControl(m_wave, IOCTL_KS_ENABLE_EVENT, &enable, sizeof enable, &data, sizeof data, &bytes, nullptr));
    // Closing the filter handle removes the still-enabled event (eventRemoves reaches 2). The
    // handle is marked invalid so nothing later uses it.
    CloseHandle(m_wave);
    m_wave = INVALID_HANDLE_VALUE;
    EXPECT_EQ(m_api->eventRemoves, 2u);
    m_formatChange();
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_TIMEOUT);
    CloseHandle(event);
}

// A stop that finds a pin still open (the machine never sends one: the stop
// query is refused first) still winds the pin down and lets every object of
// the driver go; the handles stay valid until they are closed.
TEST_F(Ks, TeardownWithAPinStillOpenClosesItAndReleasesTheDriversObjects)
{
    HANDLE pin = createPin();
    KSRTAUDIO_BUFFER buffer{};
    ASSERT_TRUE(notificationBuffer(pin, &buffer));
    DWORD bytes = 0;
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY notification{};
    notification.Property = {
        {{KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT, KSPROPERTY_TYPE_GET}}};
    notification.NotificationEvent = event;
    ASSERT_TRUE(
        DeviceIoControl(pin, IOCTL_KS_PROPERTY, &notification, sizeof notification, nullptr, 0, &bytes, nullptr));
    KSE_PIN enable{};
    enable.Event = {{{KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, KSEVENT_TYPE_ENABLE}}};
    KSEVENTDATA data{};
    data.NotificationType = KSEVENTF_EVENT_HANDLE;
    data.EventHandle.Event = event;
    ASSERT_TRUE(
        DeviceIoControl(m_wave, IOCTL_KS_ENABLE_EVENT, &enable, sizeof enable, &data, sizeof data, &bytes, nullptr));
    ASSERT_EQ(setState(pin, KSSTATE_RUN), 0u);

    IO_STACK_LOCATION stop{};
    stop.MinorFunction = IRP_MN_STOP_DEVICE;
    // The stop is sent directly, bypassing the query that would refuse it while the pin is open.
    ASSERT_EQ(sim::pnp::sendPnpRequest(m_child, stop), STATUS_SUCCESS);
    // From run the pin is stepped down 2, 1, 0. The notification event, the user view, the stream,
    // the miniports, the adapter and the mapped pages are all released by the time the request
    // returns.
    EXPECT_EQ(std::string(m_api->states, m_api->stateCount), "123210");
    EXPECT_EQ(m_api->eventsRegistered, 0);
    EXPECT_EQ(sim::userViewCount(m_client), 0u);
    EXPECT_EQ(m_api->liveStreams, 0);
    EXPECT_EQ(m_api->liveMiniports, 0);
    EXPECT_EQ(m_api->liveAdapters, 0);
    EXPECT_EQ(sim::poolTagStats(sim::poolTag("MmPg")).outstanding, 0u);

    // The handles outlive the driver's objects: requests fail, closing works.
    EXPECT_NE(setState(pin, KSSTATE_RUN), 0u);
    ULONG pins = 0;
    EXPECT_NE(property(m_wave, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, pinInstance(0), &pins,
                       sizeof pins),
              0u);
    EXPECT_TRUE(CloseHandle(pin));
    EXPECT_TRUE(CloseHandle(m_wave));
    EXPECT_TRUE(CloseHandle(m_topology));
    m_wave = m_topology = INVALID_HANDLE_VALUE;
    // The ports are counted only once their last handles are closed.
    EXPECT_EQ(sim::pc::livePorts(), 0u);
    CloseHandle(event);
}

// A driver takes the physical connection, then the topology filter, away:
// each goes once (a second time: not found), the filter's interfaces are
// disabled and its miniport is released while a handle of it is still open.
TEST_F(Ks, UnregisteringTheConnectionAndThenTheTopologySubdevice)
{
    // The argument selects what to unregister (0 the physical connection, 1 the topology filter, 2
    // the wave filter). The two statuses report a first and a repeated attempt.
    auto unregister = reinterpret_cast<SimKsUnregister>(dlsym(m_adapterImage, "simKsUnregister"));
    ASSERT_NE(unregister, nullptr);
    std::vector<uint8_t> buffer(512);
    auto connection = [&] {
        return property(m_wave, KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, KSPROPERTY_TYPE_GET, pinInstance(1),
                        buffer.data(), (ULONG)buffer.size());
    };
    ASSERT_EQ(connection(), 0u);
    int32_t first = 0, second = 0;
    unregister(0, &first, &second);
    EXPECT_EQ(first, STATUS_SUCCESS);
    EXPECT_EQ(second, STATUS_NOT_FOUND);
    // With the connection unregistered, the bridge pin's physical connection query returns
    // ERROR_NOT_FOUND.
    EXPECT_EQ(connection(), (DWORD)ERROR_NOT_FOUND);

    unregister(1, &first, &second);
    EXPECT_EQ(first, STATUS_SUCCESS);
    EXPECT_EQ(second, STATUS_NOT_FOUND);
    EXPECT_TRUE(sim::pnp::deviceInterfaces(&KSCATEGORY_TOPOLOGY, true).empty());
    EXPECT_EQ(sim::pnp::deviceInterfaces(&KSCATEGORY_AUDIO, true).size(), 1u);  // the wave filter's
    // The topology miniport is released although its handle is still open; only the wave filter's
    // miniport remains.
    EXPECT_EQ(m_api->liveMiniports, 1);
    ULONG pins = 0;
    // Requests on the open topology handle fail now that its miniport is gone.
    EXPECT_NE(property(m_topology, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, pinInstance(0), &pins,
                       sizeof pins),
              0u);
    EXPECT_TRUE(CloseHandle(m_topology));
    m_topology = INVALID_HANDLE_VALUE;
    // The wave filter's port remains after the topology handle closes.
    EXPECT_EQ(sim::pc::livePorts(), 1u);
}

// A driver takes the wave filter away while a pin of it is open: the pin's
// stream goes with the miniport, the pin fails its requests, no new pin
// opens on the old filter handle, and the handles close cleanly afterwards.
TEST_F(Ks, UnregisteringTheWaveSubdeviceWithAPinOpen)
{
    auto unregister = reinterpret_cast<SimKsUnregister>(dlsym(m_adapterImage, "simKsUnregister"));
    ASSERT_NE(unregister, nullptr);
    HANDLE pin = createPin();
    int32_t first = 0, second = 0;
    unregister(2, &first, &second);
    EXPECT_EQ(first, STATUS_SUCCESS);
    EXPECT_EQ(second, STATUS_NOT_FOUND);
    // Only the topology filter's audio interface is left enabled.
    EXPECT_EQ(sim::pnp::deviceInterfaces(&KSCATEGORY_AUDIO, true).size(), 1u);  // the topology filter's
    KSRTAUDIO_HWLATENCY latency{};
    // The open pin's stream was released with the wave miniport, so its requests fail.
    EXPECT_NE(property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_HWLATENCY, KSPROPERTY_TYPE_GET, {}, &latency,
                       sizeof latency),
              0u);
    PinRequest r = pinRequest();
    HANDLE another = INVALID_HANDLE_VALUE;
    // The old filter handle no longer opens pins.
    EXPECT_NE(KsCreatePin(m_wave, &r.connect, GENERIC_READ | GENERIC_WRITE, &another), 0u);
    EXPECT_TRUE(CloseHandle(pin));
    EXPECT_TRUE(CloseHandle(m_wave));
    m_wave = INVALID_HANDLE_VALUE;
    // Closing the pin and the filter leaves no live stream behind.
    EXPECT_EQ(m_api->liveStreams, 0);
}

TEST_F(Ks, PinRequestsReachTheStream)
{
    HANDLE pin = createPin();
    KSRTAUDIO_HWLATENCY latency{};
    ASSERT_EQ(property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_HWLATENCY, KSPROPERTY_TYPE_GET, {}, &latency,
                       sizeof latency),
              0u);
    // 1920 is the FIFO size the test stream reports. The request succeeding at all shows it
    // reached the stream.
    EXPECT_EQ(latency.FifoSize, 1920u);
    BOOL supported = FALSE;
    ASSERT_EQ(property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_QUERY_NOTIFICATION_SUPPORT, KSPROPERTY_TYPE_GET, {},
                       &supported, sizeof supported),
              0u);
    EXPECT_TRUE(supported);
    KSRTAUDIO_HWREGISTER reg{};
    // The rest of a KSRTAUDIO_HWREGISTER_PROPERTY after its KSPROPERTY head, zero-filled and sent
    // as instance data.
    std::vector<uint8_t> regExtra(sizeof(KSRTAUDIO_HWREGISTER_PROPERTY) - sizeof(KSPROPERTY));
    // The position register request returns ERROR_NOT_SUPPORTED, while the clock register request
    // below ends in the miniport's own refusal.
    EXPECT_EQ(property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_POSITIONREGISTER, KSPROPERTY_TYPE_GET, regExtra,
                       &reg, sizeof reg),
              (DWORD)ERROR_NOT_SUPPORTED);
    EXPECT_EQ(property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_CLOCKREGISTER, KSPROPERTY_TYPE_GET, regExtra, &reg,
                       sizeof reg),
              (DWORD)ERROR_INVALID_FUNCTION);  // the miniport's refusal
    KSDATAFORMAT_WAVEFORMATEX format = pinRequest().format;
    // The set is refused, but setFormatCalls shows it was still passed to the stream.
    EXPECT_EQ(property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET, {}, &format,
                       sizeof format),
              (DWORD)ERROR_NOT_SUPPORTED);
    EXPECT_EQ(m_api->setFormatCalls, 1u);
    // Laid out as the content id property value: a ULONG id followed by DRMRIGHTS, here all rights
    // off.
    struct {
        ULONG id;
        DRMRIGHTS rights;
    } content{42, {FALSE, 0, FALSE}};
    EXPECT_EQ(property(pin, KSPROPSETID_DrmAudioStream, KSPROPERTY_DRMAUDIOSTREAM_CONTENTID, KSPROPERTY_TYPE_SET, {},
                       &content, sizeof content),
              0u);
    EXPECT_EQ(m_api->contentId, 42u);
    ULONG packets = 7;  // without a notification buffer the stream refuses packet requests
    EXPECT_EQ(property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_PACKETCOUNT, KSPROPERTY_TYPE_GET, {}, &packets,
                       sizeof packets),
              (DWORD)ERROR_NOT_SUPPORTED);
    // The refusal leaves the value buffer as it was.
    EXPECT_EQ(packets, 7u);
    CloseHandle(pin);
}

struct HostileCase {
    const char* name;
    // The IOCTL sent to the wave filter handle.
    ULONG code;
    // Builds the input bytes. Their size is always what is sent, even when inputAddress replaces
    // the pointer.
    std::vector<uint8_t> (*input)();
    uintptr_t inputAddress;  // nonzero: this address instead of the input's
    ULONG outputLength;
    // Paired with outputLength: a nonzero address is passed with that length in place of the
    // test's own buffer.
    uintptr_t outputAddress;  // nonzero: this address instead of a buffer
    DWORD error;
};

// Zero-filled buffer of total bytes with a KSPROPERTY head copied in as far as it fits. A total of
// 8 cuts the 24-byte head short, 28 leaves the KSP_PIN PinId incomplete, and 32 is a full KSP_PIN
// with PinId at offset 24.
std::vector<uint8_t> propertyBytes(const GUID& set, ULONG id, ULONG flags, size_t total)
{
    std::vector<uint8_t> in(total, 0);
    KSPROPERTY p{};
    p.Set = set;
    p.Id = id;
    p.Flags = flags;
    std::memcpy(in.data(), &p, std::min(total, sizeof p));
    return in;
}

class KsHostile : public Ks, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(KsHostile, NothingCrashesAndNothingReachesTheMiniport)
{
    const HostileCase& c = GetParam();
    std::vector<uint8_t> in = c.input();
    // One byte more than outputLength, so even a zero-length output has a valid pointer.
    std::vector<uint8_t> out(c.outputLength + 1, 0);
    void* inAddress = c.inputAddress != 0 ? reinterpret_cast<void*>(c.inputAddress) : in.data();
    void* outAddress = c.outputAddress != 0 ? reinterpret_cast<void*>(c.outputAddress) : out.data();
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(m_wave, c.code, inAddress, (DWORD)in.size(), outAddress, c.outputLength, &bytes, nullptr);
    // Each case must fail with its exact error. None may reach the miniport's property, event or
    // intersection handlers.
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(m_api->propertyCalls, 0u);
    EXPECT_EQ(m_api->eventAdds, 0u);
    EXPECT_EQ(m_api->intersectionCalls, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KsHostile,
    ::testing::Values(
        HostileCase{"ShortPropertyHeader", IOCTL_KS_PROPERTY,
                    [] { return propertyBytes(KSPROPSETID_Pin, 0, KSPROPERTY_TYPE_GET, 8); }, 0, 4, 0,
                    ERROR_INVALID_USER_BUFFER},
        HostileCase{"UnknownSet", IOCTL_KS_PROPERTY,
                    [] { return propertyBytes(KSCATEGORY_AUDIO, 0, KSPROPERTY_TYPE_GET, 24); }, 0, 4, 0,
                    ERROR_NOT_FOUND},
        HostileCase{"UnknownPinItem", IOCTL_KS_PROPERTY,
                    [] { return propertyBytes(KSPROPSETID_Pin, 99, KSPROPERTY_TYPE_GET, 32); }, 0, 4, 0,
                    ERROR_NOT_FOUND},
        HostileCase{"TwoVerbs", IOCTL_KS_PROPERTY,
                    [] { return propertyBytes(KSPROPSETID_Pin, 0, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, 24); }, 0,
                    4, 0, ERROR_INVALID_PARAMETER},
        HostileCase{"PinInstanceMissing", IOCTL_KS_PROPERTY,
                    [] { return propertyBytes(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET, 28); }, 0,
                    4, 0, ERROR_INVALID_USER_BUFFER},
        HostileCase{"PinIdOutOfRange", IOCTL_KS_PROPERTY,
                    [] {
                        // Writes PinId 9 into the KSP_PIN; the wave filter has only two pin types.
                        auto in = propertyBytes(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET, 32);
                        in[24] = 9;
                        return in;
                    },
                    0, 4, 0, ERROR_INVALID_PARAMETER},
        HostileCase{"BadInputAddress", IOCTL_KS_PROPERTY,
                    [] { return propertyBytes(KSPROPSETID_Pin, 0, KSPROPERTY_TYPE_GET, 24); }, 0x1000, 4, 0,
                    ERROR_NOACCESS},
        HostileCase{"BadOutputAddress", IOCTL_KS_PROPERTY,
                    [] { return propertyBytes(KSPROPSETID_Pin, 0, KSPROPERTY_TYPE_GET, 24); }, 0, 4, 0x2000,
                    ERROR_NOACCESS},
        HostileCase{
            "MiniportItemWithABadValueAddress", IOCTL_KS_PROPERTY,
            [] { return propertyBytes(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET, 32); }, 0,
            104, 0x3000, ERROR_NOACCESS},
        HostileCase{
            "MiniportItemWithAVerbItDoesNotServe", IOCTL_KS_PROPERTY,
            [] { return propertyBytes(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_GET, 32); }, 0,
            104, 0, ERROR_INVALID_FUNCTION},
        HostileCase{"IntersectionWithARangeListLongerThanTheRequest", IOCTL_KS_PROPERTY,
                    [] {
                        // The range list claims 4096 bytes, but only 72 follow the 32-byte
                        // KSP_PIN.
                        auto in = propertyBytes(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET,
                                                32 + 8 + 64);
                        KSMULTIPLE_ITEM list{4096, 1};
                        std::memcpy(in.data() + 32, &list, 8);
                        return in;
                    },
                    0, 128, 0, ERROR_INVALID_USER_BUFFER},
        HostileCase{"EventDataTooShort", IOCTL_KS_ENABLE_EVENT,
                    [] {
                        // An 8-byte output is too short to hold the KSEVENTDATA that enabling an
                        // event needs.
                        return propertyBytes(KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE,
                                             KSEVENT_TYPE_ENABLE, 32);
                    },
                    0, 8, 0, ERROR_INVALID_USER_BUFFER},
        HostileCase{"EventDataOfAnUnknownKind", IOCTL_KS_ENABLE_EVENT,
                    [] {
                        // The 32-byte output is left zeroed, so its notification type is none the
                        // library accepts.
                        return propertyBytes(KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE,
                                             KSEVENT_TYPE_ENABLE, 32);
                    },
                    0, 32, 0, ERROR_INVALID_PARAMETER},
        HostileCase{"UnknownEvent", IOCTL_KS_ENABLE_EVENT,
                    [] { return propertyBytes(KSEVENTSETID_PinCapsChange, 5, KSEVENT_TYPE_ENABLE, 32); }, 0, 32, 0,
                    ERROR_NOT_FOUND},
        HostileCase{"DisableOfNothing", IOCTL_KS_DISABLE_EVENT, [] { return std::vector<uint8_t>(32, 0); }, 0, 0, 0,
                    ERROR_GEN_FAILURE}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// Value sizes 0 through 8 for a 4-byte item. At 0 the size is reported with ERROR_MORE_DATA; 1 to
// 3 give ERROR_INSUFFICIENT_BUFFER and nothing is written. From 4 up, exactly 4 bytes are written
// and byte 4 keeps its 0xEE fill.
TEST_F(Ks, LibraryPropertyValueSizesFromZeroUp)
{
    for (ULONG size = 0; size <= 8; ++size) {
        std::vector<uint8_t> out(8, 0xEE);
        DWORD bytes = 0;
        DWORD error = property(m_wave, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, {},
                               size != 0 ? out.data() : nullptr, size, &bytes);
        if (size == 0) {
            EXPECT_EQ(error, (DWORD)ERROR_MORE_DATA);
            EXPECT_EQ(bytes, 4u);
        } else if (size < 4) {
            EXPECT_EQ(error, (DWORD)ERROR_INSUFFICIENT_BUFFER) << size;
            EXPECT_EQ(out[0], 0xEE);
        } else {
            EXPECT_EQ(error, 0u) << size;
            EXPECT_EQ(bytes, 4u);
            EXPECT_EQ(out[4], 0xEE);  // nothing written past the value
        }
    }
}

TEST_F(Ks, MiniportItemsGetTheExactInstanceAndValueSizes)
{
    std::vector<uint8_t> value(104, 0);
    // The instance is pin 0 plus 4 more bytes. The value is 100 bytes of a 104-byte vector.
    EXPECT_EQ(property(m_wave, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET,
                       pinInstance(0, std::vector<uint8_t>(4, 0)), value.data(), 100),
              0u);
    EXPECT_EQ(m_api->propertyCalls, 1u);
    // The miniport sees the 12 bytes after the KSPROPERTY head (PinId, reserved, 4 extra) and the
    // value length as sent, not the vector's size.
    EXPECT_EQ(m_api->lastInstanceSize, 12u);
    EXPECT_EQ(m_api->lastValueSize, 100u);
    ULONG access = 0;
    EXPECT_EQ(property(m_wave, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_BASICSUPPORT,
                       pinInstance(0), &access, sizeof access),
              0u);
    // The item supports SET only, which is why a GET of it ends in ERROR_INVALID_FUNCTION among
    // the hostile cases.
    EXPECT_EQ(access, (ULONG)(KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT));
}

TEST_F(Ks, SignalProcessingModesComeFromTheMiniport)
{
    // Room for the 8-byte list header and one GUID, the size of the expected answer.
    uint8_t answer[8 + sizeof(GUID)] = {};
    ASSERT_EQ(property(m_wave, KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES,
                       KSPROPERTY_TYPE_GET, pinInstance(0), answer, sizeof answer),
              0u);
    EXPECT_EQ(reinterpret_cast<KSMULTIPLE_ITEM*>(answer)->Count, 1u);
    GUID mode;
    std::memcpy(&mode, answer + 8, sizeof mode);
    EXPECT_TRUE(mode == AUDIO_SIGNALPROCESSINGMODE_RAW);
    // The bridge pin has no signal processing modes, so the request is refused with
    // ERROR_NOT_SUPPORTED.
    EXPECT_EQ(property(m_wave, KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES,
                       KSPROPERTY_TYPE_GET, pinInstance(1), answer, sizeof answer),
              (DWORD)ERROR_NOT_SUPPORTED);
}

TEST_F(Ks, PresentationPositionReachesTheStreamAndPacketRequestsItRefusesAreReturned)
{
    HANDLE pin = createPin();
    KSAUDIO_PRESENTATION_POSITION position{};
    EXPECT_EQ(property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_PRESENTATION_POSITION, KSPROPERTY_TYPE_GET, {},
                       &position, sizeof position),
              0u);
    KSRTAUDIO_SETWRITEPACKET_INFO info{0, 0, 0};
    // An all-zero write packet is refused with ERROR_NOT_SUPPORTED.
    EXPECT_EQ(property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_SETWRITEPACKET, KSPROPERTY_TYPE_SET, {}, &info,
                       sizeof info),
              (DWORD)ERROR_NOT_SUPPORTED);
    KSRTAUDIO_GETREADPACKET_INFO read{};
    EXPECT_EQ(property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_GETREADPACKET, KSPROPERTY_TYPE_GET, {}, &read,
                       sizeof read),
              (DWORD)ERROR_NOT_SUPPORTED);  // a render stream has no input view
    CloseHandle(pin);
}

TEST_F(Ks, SurpriseRemovalRefusesNewPinsWhileAnOpenPinWindsDown)
{
    HANDLE pin = createPin();
    ASSERT_EQ(setState(pin, KSSTATE_RUN), 0u);
    // The device disappears while the pin is running.
    sim::pnp::reportDeviceMissing(m_root);
    PinRequest r = pinRequest();
    HANDLE second = nullptr;
    // A create on the topology filter handle fails once the device is reported missing.
    EXPECT_NE(KsCreatePin(m_topology, &r.connect, GENERIC_READ, &second), 0u);
    // The open pin can still be stepped down to stop.
    EXPECT_EQ(setState(pin, KSSTATE_STOP), 0u);
    CloseHandle(pin);
    CloseHandle(m_wave);
    CloseHandle(m_topology);
    m_wave = m_topology = INVALID_HANDLE_VALUE;
    // Once every handle is closed and pending work has run, the child no longer reports a known
    // device state.
    sim::settle();
    EXPECT_EQ(sim::pnp::deviceState(m_child), sim::pnp::DeviceState::Unknown);
}

}  // namespace
