/*++
Module: Endpoints.cpp
    The endpoint records, the four filter descriptors, the connector pins by
    endpoint index, the device formats and modes, and the endpoint
    installation loop.

    Every table is constant-initialised: a kernel image runs no static
    constructors, so the GUIDs embedded in records (not only pointed to) are
    written out here as literals of the platform's values.
--*/
#include "Endpoints.h"

#include "Adapter.h"
#include "MinTopo.h"
#include "MinWaveRt.h"

#include <ntstrsafe.h>

namespace {

// Values embedded in the data ranges and formats.
constexpr GUID kTypeAudio = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kSubtypeAnalog = {0x6DBA3190, 0x67BD, 0x11CF, {0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
constexpr GUID kSpecifierWaveFormatEx = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
constexpr GUID kSpecifierNone = {0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr GUID kAttributeSignalProcessingMode = {
    0xE1F89EB5, 0x5F46, 0x419B, {0x96, 0x7B, 0xFF, 0x67, 0x70, 0xB9, 0x84, 0x01}};
constexpr GUID kModeRaw = {0x9E90EA20, 0xB493, 0x4FD1, {0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9, 0x56, 0xCF}};

// Connector pin names; the installation package registers their display names.
// {A6100785-DCB0-4A22-9D4F-5B9D34AB304D}
constexpr GUID kSpeaker1Name = {0xA6100785, 0xDCB0, 0x4A22, {0x9D, 0x4F, 0x5B, 0x9D, 0x34, 0xAB, 0x30, 0x4D}};
// {C3C9B6AF-1153-4803-B809-A45A33D5774B}
constexpr GUID kMic1Name = {0xC3C9B6AF, 0x1153, 0x4803, {0xB8, 0x09, 0xA4, 0x5A, 0x33, 0xD5, 0x77, 0x4B}};
// {EE4C42CD-352B-4BF9-B774-D62C9284B03F}
constexpr GUID kEndpoint2Name = {0xEE4C42CD, 0x352B, 0x4BF9, {0xB7, 0x74, 0xD6, 0x2C, 0x92, 0x84, 0xB0, 0x3F}};
// {13CF1669-CCAD-4CF8-B9C0-0C91BF3F4A59}
constexpr GUID kEndpoint3Name = {0x13CF1669, 0xCCAD, 0x4CF8, {0xB9, 0xC0, 0x0C, 0x91, 0xBF, 0x3F, 0x4A, 0x59}};

// ---------------------------------------------------------------------------
// Data ranges.
// ---------------------------------------------------------------------------
// The streaming ranges: the intersection answers with the device format
// without reading the numbers of the render range.
const KSDATARANGE_AUDIO g_RenderStreamRange = {
    {{sizeof(KSDATARANGE_AUDIO), KSDATARANGE_ATTRIBUTES, 0, 0, kTypeAudio, kSubtypePcm, kSpecifierWaveFormatEx}},
    0,  // maximum channels
    0,
    0,  // bits per sample
    0,
    0,  // sample rates
};
const KSDATARANGE_AUDIO g_CaptureStreamRange = {
    {{sizeof(KSDATARANGE_AUDIO), KSDATARANGE_ATTRIBUTES, 0, 0, kTypeAudio, kSubtypePcm, kSpecifierWaveFormatEx}},
    2,
    16,
    24,
    44100,
    192000,
};

// The attribute list that follows each streaming range: the signal-processing
// mode attribute, not required.
struct ModeAttributeList {
    KSMULTIPLE_ITEM Header;
    KSATTRIBUTE Attribute;
};
const ModeAttributeList g_ModeAttributeList = {
    {sizeof(ModeAttributeList), 1},
    {sizeof(KSATTRIBUTE), 0, kAttributeSignalProcessingMode},
};

const PKSDATARANGE g_RenderStreamRanges[] = {
    PKSDATARANGE(&g_RenderStreamRange),
    PKSDATARANGE(&g_ModeAttributeList),
};
const PKSDATARANGE g_CaptureStreamRanges[] = {
    PKSDATARANGE(&g_CaptureStreamRange),
    PKSDATARANGE(&g_ModeAttributeList),
};

// Every bridge and connector pin.
const KSDATARANGE g_BridgeRange = {{sizeof(KSDATARANGE), 0, 0, 0, kTypeAudio, kSubtypeAnalog, kSpecifierNone}};
const PKSDATARANGE g_BridgeRanges[] = {PKSDATARANGE(&g_BridgeRange)};

// ---------------------------------------------------------------------------
// Wave filter automation.
// ---------------------------------------------------------------------------
const PCPROPERTY_ITEM g_WaveRenderProperties[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
     PropertyHandler_WaveFilter},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     PropertyHandler_WaveFilter},
};
const PCPROPERTY_ITEM g_WaveCaptureProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     PropertyHandler_WaveFilter},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
     PropertyHandler_WaveFilter},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     PropertyHandler_WaveFilter},
};
const PCEVENT_ITEM g_WaveEvents[] = {
    {&KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_BASICSUPPORT,
     EventHandler_PinCapsChange},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(g_WaveRenderAutomation, g_WaveRenderProperties, g_WaveEvents);
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(g_WaveCaptureAutomation, g_WaveCaptureProperties, g_WaveEvents);

// ---------------------------------------------------------------------------
// Pins, nodes and connections.
// ---------------------------------------------------------------------------
// The streaming pin of a wave filter: one instance, opened by the system.
constexpr PCPIN_DESCRIPTOR streamPin(ULONG rangeCount, const PKSDATARANGE* ranges, KSPIN_DATAFLOW flow,
                                     const GUID* name)
{
    return {1,
            1,
            0,
            nullptr,
            {0, nullptr, 0, nullptr, rangeCount, ranges, flow, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, name, {0}}};
}

// A pin no stream opens: a bridge between the wave and topology filters, or
// a topology filter's connector with its own category and name.
constexpr PCPIN_DESCRIPTOR bridgePin(KSPIN_DATAFLOW flow, const GUID* category = &KSCATEGORY_AUDIO,
                                     const GUID* name = nullptr)
{
    return {0,
            0,
            0,
            nullptr,
            {0,
             nullptr,
             0,
             nullptr,
             SIZEOF_ARRAY(g_BridgeRanges),
             g_BridgeRanges,
             flow,
             KSPIN_COMMUNICATION_NONE,
             category,
             name,
             {0}}};
}

constinit const PCPIN_DESCRIPTOR g_WaveRenderPins[] = {
    // 0: the streaming pin, audio in from the system
    streamPin(SIZEOF_ARRAY(g_RenderStreamRanges), g_RenderStreamRanges, KSPIN_DATAFLOW_IN, nullptr),
    // 1: bridge out to the speaker topology filter
    bridgePin(KSPIN_DATAFLOW_OUT),
};
const PCCONNECTION_DESCRIPTOR g_WaveRenderConnections[] = {
    {PCFILTER_NODE, 0, PCFILTER_NODE, 1},
};

constinit const PCPIN_DESCRIPTOR g_WaveCapturePins[] = {
    // 0: bridge in from the microphone topology filter
    bridgePin(KSPIN_DATAFLOW_IN),
    // 1: the streaming pin, audio out to the system
    streamPin(SIZEOF_ARRAY(g_CaptureStreamRanges), g_CaptureStreamRanges, KSPIN_DATAFLOW_OUT,
              &KSAUDFNAME_RECORDING_CONTROL),
};
const PCNODE_DESCRIPTOR g_WaveCaptureNodes[] = {
    {0, nullptr, &KSNODETYPE_ADC, nullptr},
};
const PCCONNECTION_DESCRIPTOR g_WaveCaptureConnections[] = {
    {PCFILTER_NODE, 0, 0, 1},  // bridge pin -> ADC input
    {0, 0, PCFILTER_NODE, 1},  // ADC output -> streaming pin
};

constinit const PCPIN_DESCRIPTOR g_SpeakerTopoPins[] = {
    // 0: bridge in from the wave filter
    bridgePin(KSPIN_DATAFLOW_IN),
    // 1: the connector; category and name per endpoint (endpoint 0's here)
    bridgePin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER, &kSpeaker1Name),
};
const PCCONNECTION_DESCRIPTOR g_SpeakerTopoConnections[] = {
    {PCFILTER_NODE, 0, PCFILTER_NODE, 1},
};

constinit const PCPIN_DESCRIPTOR g_MicTopoPins[] = {
    // 0: the connector; category and name per endpoint (endpoint 0's here)
    bridgePin(KSPIN_DATAFLOW_IN, &KSNODETYPE_LINE_CONNECTOR, &kMic1Name),
    // 1: bridge out to the wave filter
    bridgePin(KSPIN_DATAFLOW_OUT),
};
const PCCONNECTION_DESCRIPTOR g_MicTopoConnections[] = {
    {PCFILTER_NODE, 0, PCFILTER_NODE, 1},
};

// A filter of these pins and connections, with nodes when it has any.
template <ULONG PINS, ULONG CONNECTIONS>
constexpr PCFILTER_DESCRIPTOR filterDescriptor(const PCAUTOMATION_TABLE* automation,
                                               const PCPIN_DESCRIPTOR (&pins)[PINS],
                                               const PCCONNECTION_DESCRIPTOR (&connections)[CONNECTIONS],
                                               ULONG nodeCount = 0, const PCNODE_DESCRIPTOR* nodes = nullptr)
{
    return {0,           automation, sizeof(PCPIN_DESCRIPTOR),
            PINS,        pins,       sizeof(PCNODE_DESCRIPTOR),
            nodeCount,   nodes,      CONNECTIONS,
            connections, 0,          nullptr};
}

// ---------------------------------------------------------------------------
// Device formats and modes.
// ---------------------------------------------------------------------------
constexpr KSDATAFORMAT_WAVEFORMATEXTENSIBLE deviceFormat(ULONG rate, USHORT containerBits, USHORT validBits)
{
    USHORT blockAlign = USHORT(2 * containerBits / 8);
    return {
        {{sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE), 0, 0, 0, kTypeAudio, kSubtypePcm, kSpecifierWaveFormatEx}},
        {{WAVE_FORMAT_EXTENSIBLE, 2, rate, rate * blockAlign, blockAlign, containerBits,
          sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)},
         {validBits},
         KSAUDIO_SPEAKER_STEREO,
         kSubtypePcm},
    };
}

const ModeAndDefaultFormat g_RenderModes[] = {
    {kModeRaw, nullptr},
};
const ModeAndDefaultFormat g_CaptureModes[] = {
    {kModeRaw, nullptr},
    {kModeRaw, nullptr},
};

// The per-endpoint names, kept for the driver's lifetime.
WCHAR g_SpeakerTopologyNames[ENDPOINT_COUNT][ENDPOINT_NAME_CHARS];
WCHAR g_SpeakerWaveNames[ENDPOINT_COUNT][ENDPOINT_NAME_CHARS];
WCHAR g_MicTopologyNames[ENDPOINT_COUNT][ENDPOINT_NAME_CHARS];
WCHAR g_MicWaveNames[ENDPOINT_COUNT][ENDPOINT_NAME_CHARS];

// Speaker chain: WaveSpeaker pin 1 -> TopologySpeaker pin 0.
const PhysicalConnectionRow g_SpeakerConnections[] = {
    {0, 1, WDMRT_FLOW_WAVE_TO_TOPOLOGY},
};
// Microphone chain: TopologyMic pin 1 -> WaveMic pin 0.
const PhysicalConnectionRow g_MicConnections[] = {
    {1, 0, WDMRT_FLOW_TOPOLOGY_TO_WAVE},
};

}  // namespace

// ---------------------------------------------------------------------------
// Exported tables.
// ---------------------------------------------------------------------------
constinit const PCFILTER_DESCRIPTOR g_WaveRenderFilterDescriptor =
    filterDescriptor(&g_WaveRenderAutomation, g_WaveRenderPins, g_WaveRenderConnections);
constinit const PCFILTER_DESCRIPTOR g_WaveCaptureFilterDescriptor =
    filterDescriptor(&g_WaveCaptureAutomation, g_WaveCapturePins, g_WaveCaptureConnections,
                     SIZEOF_ARRAY(g_WaveCaptureNodes), g_WaveCaptureNodes);
constinit const PCFILTER_DESCRIPTOR g_SpeakerTopoFilterDescriptor =
    filterDescriptor(nullptr, g_SpeakerTopoPins, g_SpeakerTopoConnections);
constinit const PCFILTER_DESCRIPTOR g_MicTopoFilterDescriptor =
    filterDescriptor(nullptr, g_MicTopoPins, g_MicTopoConnections);

const ConnectorPinInfo g_SpeakerConnectors[ENDPOINT_COUNT] = {
    {&KSNODETYPE_SPEAKER, &kSpeaker1Name},
    {&KSNODETYPE_LINE_CONNECTOR, &kEndpoint2Name},
    {&KSNODETYPE_LINE_CONNECTOR, &kEndpoint3Name},
};
const ConnectorPinInfo g_MicConnectors[ENDPOINT_COUNT] = {
    {&KSNODETYPE_LINE_CONNECTOR, &kMic1Name},
    {&KSNODETYPE_LINE_CONNECTOR, &kEndpoint2Name},
    {&KSNODETYPE_LINE_CONNECTOR, &kEndpoint3Name},
};

const KSDATAFORMAT_WAVEFORMATEXTENSIBLE g_DeviceFormats[DEVICE_FORMAT_COUNT] = {
    deviceFormat(44100, 16, 16), deviceFormat(48000, 16, 16),  deviceFormat(88200, 16, 16),
    deviceFormat(96000, 16, 16), deviceFormat(176400, 16, 16), deviceFormat(192000, 16, 16),
    deviceFormat(44100, 32, 24), deviceFormat(48000, 32, 24),  deviceFormat(88200, 32, 24),
    deviceFormat(96000, 32, 24), deviceFormat(176400, 32, 24), deviceFormat(192000, 32, 24),
};

const PinDeviceFormatsAndModes g_RenderPinFormatsAndModes[2] = {
    {PIN_TYPE_SYSTEM_RENDER, g_DeviceFormats, DEVICE_FORMAT_COUNT, g_RenderModes, SIZEOF_ARRAY(g_RenderModes)},
    {PIN_TYPE_BRIDGE, nullptr, 0, nullptr, 0},
};
const PinDeviceFormatsAndModes g_CapturePinFormatsAndModes[2] = {
    {PIN_TYPE_BRIDGE, nullptr, 0, nullptr, 0},
    {PIN_TYPE_SYSTEM_CAPTURE, g_DeviceFormats, DEVICE_FORMAT_COUNT, g_CaptureModes, SIZEOF_ARRAY(g_CaptureModes)},
};

EndpointMiniPair g_SpeakerMiniports = {
    ENDPOINT_DEVICE_RENDER,
    nullptr,
    CreateSpeakerTopologyMiniport,
    nullptr,
    CreateWaveRtMiniport,
    &g_WaveRenderFilterDescriptor,
    2,
    g_RenderPinFormatsAndModes,
    SIZEOF_ARRAY(g_RenderPinFormatsAndModes),
    g_SpeakerConnections,
    SIZEOF_ARRAY(g_SpeakerConnections),
    0,
};
EndpointMiniPair g_MicMiniports = {
    ENDPOINT_DEVICE_CAPTURE,
    nullptr,
    CreateMicTopologyMiniport,
    nullptr,
    CreateWaveRtMiniport,
    &g_WaveCaptureFilterDescriptor,
    2,
    g_CapturePinFormatsAndModes,
    SIZEOF_ARRAY(g_CapturePinFormatsAndModes),
    g_MicConnections,
    SIZEOF_ARRAY(g_MicConnections),
    0,
};

PENDPOINT_MINIPAIR const g_SpeakerEndpoints[ENDPOINT_COUNT] = {&g_SpeakerMiniports, &g_SpeakerMiniports,
                                                               &g_SpeakerMiniports};
PENDPOINT_MINIPAIR const g_MicEndpoints[ENDPOINT_COUNT] = {&g_MicMiniports, &g_MicMiniports, &g_MicMiniports};

// ---------------------------------------------------------------------------
// Installation.
// ---------------------------------------------------------------------------
NTSTATUS InstallEndpoints(PIRP StartRequest, PUNKNOWN UnknownAdapter, ULONG DeviceType)
{
    PAGED_CODE();
    PADAPTERCOMMON adapter = nullptr;
    NTSTATUS status = UnknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WaveRtDeviceExtension* extension = wdmRtExtension(adapter->GetDeviceObject());
    const bool speakers = DeviceType == ENDPOINT_DEVICE_RENDER;
    PENDPOINT_MINIPAIR const* table = speakers ? g_SpeakerEndpoints : g_MicEndpoints;

    for (ULONG i = 0; i < ENDPOINT_COUNT && NT_SUCCESS(status); ++i) {
        const ULONG index = ENDPOINT_COUNT - 1 - i;
        PENDPOINT_MINIPAIR record = table[i];
        extension->endpointIndex = index;

        PWSTR topologyName = speakers ? g_SpeakerTopologyNames[index] : g_MicTopologyNames[index];
        PWSTR waveName = speakers ? g_SpeakerWaveNames[index] : g_MicWaveNames[index];
        RtlStringCchPrintfW(topologyName, ENDPOINT_NAME_CHARS,
                            speakers ? WDMRT_TEXT("TopologySpeaker%d") : WDMRT_TEXT("TopologyMic%d"), int(index + 1));
        RtlStringCchPrintfW(waveName, ENDPOINT_NAME_CHARS,
                            speakers ? WDMRT_TEXT("WaveSpeaker%d") : WDMRT_TEXT("WaveMic%d"), int(index + 1));
        record->TopologyName = topologyName;
        record->WaveName = waveName;

        PUNKNOWN wavePort = nullptr;
        status = adapter->InstallEndpointFilters(StartRequest, record, index, nullptr, nullptr,
                                                 speakers ? &wavePort : nullptr, nullptr, nullptr);
        if (NT_SUCCESS(status) && wavePort != nullptr) {
            // The last speaker installed (endpoint 0) keeps its event writer.
            PPORTCLSETWHELPER etwHelper = nullptr;
            if (NT_SUCCESS(wavePort->QueryInterface(IID_IPortClsEtwHelper, reinterpret_cast<PVOID*>(&etwHelper)))) {
                adapter->SetEtwHelper(etwHelper);
                etwHelper->Release();
            }
        }
        if (wavePort != nullptr) {
            wavePort->Release();
        }
    }

    extension->endpointIndex = 0;
    adapter->Release();
    return status;
}
