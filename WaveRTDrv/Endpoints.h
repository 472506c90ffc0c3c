/*++
Module: Endpoints.h
    The endpoints the WaveRT driver shows: three stereo playback and three
    stereo recording endpoints, each a wave filter (streaming pin) and a
    topology filter (connector pin) joined by a physical connection.

        WaveSpeakerN                 TopologySpeakerN
        [pin 0: stream in]--->[pin 1: bridge out]===>[pin 0: bridge in]--->[pin 1: connector]

        TopologyMicN                 WaveMicN
        [pin 0: connector]--->[pin 1: bridge out]===>[pin 0: bridge in]--ADC-->[pin 1: stream out]

    Endpoint index n (0, 1, 2) carries the client-slot channel pair 2n+1 and
    2n+2 of the control driver. This header gives the endpoint records, the
    four filter descriptors, the connector pins by endpoint index, the device
    formats and signal-processing modes of every wave pin, and the routine
    that installs one kind's three endpoints through the adapter.

    Execution context: every table is read-only after load, except the
    per-endpoint names a record carries during installation (PASSIVE_LEVEL,
    Plug and Play thread).
--*/
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "WdmRtDriver.h"

// Device types of an endpoint record.
#define ENDPOINT_DEVICE_RENDER  0
#define ENDPOINT_DEVICE_CAPTURE 1

// Pin types of a wave filter's pin table.
#define PIN_TYPE_BRIDGE         1
#define PIN_TYPE_SYSTEM_RENDER  2
#define PIN_TYPE_SYSTEM_CAPTURE 3

// A signal-processing mode of a pin and its default format (null in every
// entry here).
struct ModeAndDefaultFormat {
    GUID Mode;
    PKSDATAFORMAT DefaultFormat;
};

// The device formats and modes of one wave filter pin.
struct PinDeviceFormatsAndModes {
    ULONG PinType;                                     // PIN_TYPE_*
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* Formats;  // device formats, or null
    ULONG FormatCount;
    const ModeAndDefaultFormat* Modes;  // modes, or null
    ULONG ModeCount;
};
typedef const PinDeviceFormatsAndModes* PCPIN_DEVICE_FORMATS_AND_MODES;

// One record per endpoint kind; the names are set for each endpoint during
// its installation.
struct EndpointMiniPair {
    ULONG DeviceType;    // ENDPOINT_DEVICE_*
    PWSTR TopologyName;  // "TopologySpeaker%d" / "TopologyMic%d"
    PFN_CREATE_MINIPORT TopologyCreate;
    PWSTR WaveName;  // "WaveSpeaker%d" / "WaveMic%d"
    PFN_CREATE_MINIPORT WaveCreate;
    const PCFILTER_DESCRIPTOR* WaveDescriptor;
    USHORT DeviceMaxChannels;
    const PinDeviceFormatsAndModes* PinFormatsAndModes;
    ULONG PinFormatsAndModesCount;
    const PhysicalConnectionRow* PhysicalConnections;
    ULONG PhysicalConnectionCount;
    ULONG DeviceFlags;
};

// The connector pin's category and name of one endpoint.
struct ConnectorPinInfo {
    const GUID* Category;
    const GUID* Name;
};

#define ENDPOINT_COUNT      3
#define ENDPOINT_NAME_CHARS 64  // a formed name has at most 63 characters
#define DEVICE_FORMAT_COUNT 12

// Creation routines named by the records: the WaveRT miniport's (MinWaveRt.cpp);
// the topology miniports' are declared in MinTopo.h.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    CreateWaveRtMiniport(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                         PUNKNOWN UnknownAdapter, PVOID DeviceContext, PENDPOINT_MINIPAIR MiniportPair);

// The WaveRT miniport's handlers named in the wave descriptors (MinWaveRt.cpp).
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS NTAPI PropertyHandler_WaveFilter(PPCPROPERTY_REQUEST PropertyRequest);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS NTAPI EventHandler_PinCapsChange(PPCEVENT_REQUEST EventRequest);

// The two endpoint records and the tables of three entries each.
extern EndpointMiniPair g_SpeakerMiniports;
extern EndpointMiniPair g_MicMiniports;
extern PENDPOINT_MINIPAIR const g_SpeakerEndpoints[ENDPOINT_COUNT];
extern PENDPOINT_MINIPAIR const g_MicEndpoints[ENDPOINT_COUNT];

// The four filter descriptors. The topology descriptors are templates: each
// topology miniport copies its kind's descriptor and pin array and fills in
// the connector pin (speaker: pin 1, microphone: pin 0) from the connector
// tables below.
extern const PCFILTER_DESCRIPTOR g_WaveRenderFilterDescriptor;
extern const PCFILTER_DESCRIPTOR g_WaveCaptureFilterDescriptor;
extern const PCFILTER_DESCRIPTOR g_SpeakerTopoFilterDescriptor;
extern const PCFILTER_DESCRIPTOR g_MicTopoFilterDescriptor;
#define SPEAKER_TOPO_CONNECTOR_PIN 1
#define MIC_TOPO_CONNECTOR_PIN     0
#define TOPO_PIN_COUNT             2
extern const ConnectorPinInfo g_SpeakerConnectors[ENDPOINT_COUNT];
extern const ConnectorPinInfo g_MicConnectors[ENDPOINT_COUNT];

// The twelve device formats, 16-bit first, and the wave pin tables.
extern const KSDATAFORMAT_WAVEFORMATEXTENSIBLE g_DeviceFormats[DEVICE_FORMAT_COUNT];
extern const PinDeviceFormatsAndModes g_RenderPinFormatsAndModes[2];
extern const PinDeviceFormatsAndModes g_CapturePinFormatsAndModes[2];

/*++
InstallEndpoints
    Installs one kind's three endpoints through the adapter, endpoint index
    2, 1, 0 in that order, setting the device extension's endpointIndex
    before each and back to 0 at the end. For the speakers the wave port's
    ETW event writer, when it offers one, is handed to the adapter.
Arguments:
    StartRequest - the start request for the ports, or null (microphones)
    UnknownAdapter - the adapter object
    DeviceType - ENDPOINT_DEVICE_RENDER or ENDPOINT_DEVICE_CAPTURE
Return: STATUS_SUCCESS after three installations, else the first failure.
IRQL: PASSIVE_LEVEL.
--*/
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    InstallEndpoints(PIRP StartRequest, PUNKNOWN UnknownAdapter, ULONG DeviceType);
