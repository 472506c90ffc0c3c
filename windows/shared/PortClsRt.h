/*++
Module: PortClsRt.h
    The WaveRT stream views, the signal-processing interface and the port's
    ETW helper of the port class library, with their identifiers and the
    automation table with properties and events, declared once for both
    header sets: the simulated platform's portcls.h and the Windows build's
    portcls.h (which adds them to mingw-w64's copy, where they are missing).
    The including header has declared IUnknown, the port class automation
    records and KsRtAudio.h's records first.
--*/
#pragma once

// {CD8E756A-5FC7-4624-984B-2AF02925B91F}
inline constexpr IID IID_IMiniportWaveRTInputStream = {
    0xCD8E756A, 0x5FC7, 0x4624, {0x98, 0x4B, 0x2A, 0xF0, 0x29, 0x25, 0xB9, 0x1F}};
// {831FC7BC-6347-44BC-B47B-C0C657B5BF73}
inline constexpr IID IID_IMiniportWaveRTOutputStream = {
    0x831FC7BC, 0x6347, 0x44BC, {0xB4, 0x7B, 0xC0, 0xC6, 0x57, 0xB5, 0xBF, 0x73}};
// {B532678C-BE50-472D-9973-8A6F16594989}
inline constexpr IID IID_IMiniportAudioSignalProcessing = {
    0xB532678C, 0xBE50, 0x472D, {0x99, 0x73, 0x8A, 0x6F, 0x16, 0x59, 0x49, 0x89}};
// {80EF6667-E8B1-4252-AB09-8F6D5EBBD19F}
inline constexpr IID IID_IPortClsEtwHelper = {
    0x80EF6667, 0xE8B1, 0x4252, {0xAB, 0x09, 0x8F, 0x6D, 0x5E, 0xBB, 0xD1, 0x9F}};

// An automation table with properties and events.
#define DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationTable, PropertyTable, EventTable)                             \
    const PCAUTOMATION_TABLE AutomationTable = {                                                                     \
        sizeof(PropertyTable[0]), SIZEOF_ARRAY(PropertyTable), (const PCPROPERTY_ITEM*)PropertyTable, 0, 0, nullptr, \
        sizeof(EventTable[0]),    SIZEOF_ARRAY(EventTable),    (const PCEVENT_ITEM*)EventTable,       0}

struct IMiniportWaveRTInputStream : public IUnknown {
    STDMETHOD_(NTSTATUS, GetReadPacket)(ULONG* PacketNumber, DWORD* Flags, ULONG64* PerformanceCounterValue,
                                        BOOL* MoreData) = 0;
};
typedef IMiniportWaveRTInputStream* PMINIPORTWAVERTINPUTSTREAM;

struct IMiniportWaveRTOutputStream : public IUnknown {
    STDMETHOD_(NTSTATUS, SetWritePacket)(ULONG PacketNumber, DWORD Flags, ULONG EosPacketLength) = 0;
    STDMETHOD_(NTSTATUS, GetOutputStreamPresentationPosition)(KSAUDIO_PRESENTATION_POSITION* pPresentationPosition) = 0;
    STDMETHOD_(NTSTATUS, GetPacketCount)(ULONG* pPacketCount) = 0;
};
typedef IMiniportWaveRTOutputStream* PMINIPORTWAVERTOUTPUTSTREAM;

struct IMiniportAudioSignalProcessing : public IUnknown {
    STDMETHOD_(NTSTATUS, GetModes)(ULONG Pin, GUID* SignalProcessingMode, ULONG* NumSignalProcessingModes) = 0;
};
typedef IMiniportAudioSignalProcessing* PMINIPORTAUDIOSIGNALPROCESSING;

typedef enum {
    eMINIPORT_IHV_DEFINED = 0,
    eMINIPORT_BUFFER_COMPLETE,
    eMINIPORT_PIN_STATE,
    eMINIPORT_GET_STREAM_POS,
    eMINIPORT_SET_WAVERT_BUFFER_WRITE_POSITION,
    eMINIPORT_GET_PRESENTATION_POS,
    eMINIPORT_PROGRAM_DMA,
    eMINIPORT_GLITCH_REPORT,
    eMINIPORT_LAST_BUFFER_RENDERED,
    eMINIPORT_PROCESSING_MODE,
    eMINIPORT_FX_CLSID_CHANGED,
} EPcMiniportEngineEvent;

struct IPortClsEtwHelper : public IUnknown {
    STDMETHOD_(NTSTATUS, MiniportWriteEtwEvent)(EPcMiniportEngineEvent miniportEventType, ULONGLONG ullData1,
                                                ULONGLONG ullData2, ULONGLONG ullData3, ULONGLONG ullData4) = 0;
};
typedef IPortClsEtwHelper* PPORTCLSETWHELPER;

// The physical device object under a functional device object.
extern "C" NTSTATUS NTAPI PcGetPhysicalDeviceObject(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT* PhysicalDeviceObject);
