/*++
Module: MinWaveRt.h
    The WaveRT miniport behind every wave filter ("WaveSpeaker%d",
    "WaveMic%d"): describes the filter, checks formats against the device
    formats at the control driver's current rate, offers the device's
    24-in-32-bit stereo format in the data intersection, creates the one
    stream per filter and serves the pin properties, the pin-capability
    event and the content rights of the render streams.

    The device rate is never chosen here: it is read from the control driver
    over the link (LINK_GET_STATE, word 3) whenever a format decision is made.

    Execution context: the port calls every operation at PASSIVE_LEVEL.
    pinTableLock serialises the pin-table reads with the rate updates of the
    pin queries; no link call is made while it is held.
--*/
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "Endpoints.h"
#include "LinkDispatch.h"
#include "WdmRtDriver.h"

struct IAdapterCommon;
class WaveRtStream;

class WaveRtMiniport : public IMiniportWaveRT,
                       public IMiniportAudioSignalProcessing,
                       public CUnknown,
                       public WdmRtPoolObject {
public:
    using WdmRtPoolObject::operator new;
    using WdmRtPoolObject::operator delete;

    WaveRtMiniport(PUNKNOWN UnknownAdapter, PENDPOINT_MINIPAIR MiniportPair, PVOID DeviceContext);
    ~WaveRtMiniport() override;

    DECLARE_STD_UNKNOWN()

    // IMiniport
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                                  ULONG OutputBufferLength, PVOID ResultantFormat,
                                                  PULONG ResultantFormatLength) override;
    // IMiniportWaveRT
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port) override;
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVERTSTREAM* Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin,
                                      BOOLEAN Capture, PKSDATAFORMAT DataFormat) override;
    STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription) override;
    // IMiniportAudioSignalProcessing
    STDMETHODIMP_(NTSTATUS) GetModes(ULONG Pin, GUID* SignalProcessingMode, ULONG* NumSignalProcessingModes) override;

    // For the stream.
    NTSTATUS CheckStreamCreate(ULONG Pin, BOOLEAN Capture);
    NTSTATUS AddStream(ULONG Pin, WaveRtStream* Stream);
    NTSTATUS RemoveStream(ULONG Pin, WaveRtStream* Stream);
    NTSTATUS UpdateDrmRights();

    /*++
    IsFormatSupported
        Checks a data format of FormatSize bytes against the pin's device
        formats at the device rate, read again first. The format's own sizes
        are checked against FormatSize before any field past the header is
        read.
    Return: STATUS_SUCCESS for the first matching device format,
        STATUS_NO_MATCH when none matches, STATUS_INVALID_PARAMETER for a pin
        beyond the filter.
    --*/
    NTSTATUS IsFormatSupported(ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat);

    ULONG GetPinSupportedFormats(ULONG Pin, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE** Formats);
    ULONG GetPinSupportedModes(ULONG Pin, const ModeAndDefaultFormat** Modes);
    BOOLEAN IsBridgePin(ULONG Pin);
    BOOLEAN IsSystemRenderPin(ULONG Pin);
    BOOLEAN IsSystemCapturePin(ULONG Pin);

    // The adapter (no reference held: it outlives its miniports).
    IAdapterCommon* GetAdapterCommon() { return m_pAdapterCommon; }
    ULONG GetEndpointIndex() const { return m_ulEndpointIndex; }
    ULONG GetDeviceType() const { return m_ulDeviceType; }
    // The link's entry point and context as copied at creation (both null
    // when the driver held no link).
    void GetLink(PLINK_MESSAGE_DISPATCH* Dispatch, PVOID* Context) const
    {
        *Dispatch = m_pMessageDisPatch;
        *Context = m_pLinkContext;
    }

    // The pin property handler's work (KSPROPSETID_Pin items 14 and 15).
    NTSTATUS ProposeDataFormat(PPCPROPERTY_REQUEST PropertyRequest);
    NTSTATUS ProposeDataFormat2(PPCPROPERTY_REQUEST PropertyRequest);
    // The pin-capability event handler's work.
    NTSTATUS PinCapsChangeEvent(PPCEVENT_REQUEST EventRequest);

private:
    ULONG SendLinkGetState(ULONG Fallback);
    void RefreshDeviceRate();
    NTSTATUS CheckFormat(ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat, ULONG Bytes);
    BOOLEAN PinTypeIs(ULONG Pin, ULONG Type);
    ULONG PinCount() const { return m_WaveDescriptor.PinCount; }

    ULONG m_ulStreamsAllocated;            // streams on the streaming pin not yet destroyed
    ULONG m_ulMaxStreams;                  // the streaming pin's instance limit per filter
    WaveRtStream** m_RenderStreams;        // render only: live render streams, free slot null
    PCFILTER_DESCRIPTOR m_WaveDescriptor;  // copy of the record's wave descriptor
    const PinDeviceFormatsAndModes* m_pPinFormatsAndModes;
    KSPIN_LOCK m_PinTableLock;
    KIRQL m_PinTableLockIrql;
    USHORT m_DeviceMaxChannels;
    PDRMPORT2 m_pDrmPort;                       // render only, one reference
    DRMRIGHTS m_DrmRights;                      // rights of the mixed content
    ULONG m_ulMixedContentId;                   // 0 when none
    PLINK_MESSAGE_DISPATCH m_pMessageDisPatch;  // the link, copied at creation; null without one
    PVOID m_pLinkContext;
    ULONG m_ulDeviceRate;  // Hz
    ULONG m_ulEndpointIndex;
    IAdapterCommon* m_pAdapterCommon;  // weak
    ULONG m_ulDeviceType;              // ENDPOINT_DEVICE_*
    PPORTEVENTS m_pPortEvents;         // one reference
    PENDPOINT_MINIPAIR m_pMiniportPair;
};
typedef WaveRtMiniport* PWAVERTMINIPORT;

/*++
readSignalProcessingMode
    Reads the signal-processing mode from an attribute list (KSMULTIPLE_ITEM
    followed by KSATTRIBUTE records padded to 8 bytes) of Size bytes. The
    list's own size must fit in Size and every attribute in the list.
Return: STATUS_SUCCESS with the last mode attribute's mode (the default mode
    when there is none); STATUS_NOT_SUPPORTED for a foreign attribute;
    STATUS_INVALID_PARAMETER for a list or attribute that does not fit or an
    attribute of a size other than 40.
--*/
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    readSignalProcessingMode(const VOID* AttributeList, ULONG Size, GUID* Mode);
