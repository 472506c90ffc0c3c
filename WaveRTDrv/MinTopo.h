/*++
Module: MinTopo.h
    TopologyMiniport: the miniport behind every topology filter. It shows
    the filter's bridge and connector pins, the connector carrying the
    category and name of its endpoint, and nothing else. Also the
    basic-support reply that the wave filters' pin properties share.
--*/
#pragma once

#include "Adapter.h"
#include "WdmRtDriver.h"

class TopologyMiniport : public IMiniportTopology, public CUnknown, public WdmRtPoolObject {
public:
    using WdmRtPoolObject::operator new;
    using WdmRtPoolObject::operator delete;

    TopologyMiniport(PUNKNOWN UnknownOuter, PENDPOINT_MINIPAIR MiniportPair);
    ~TopologyMiniport() override;

    DECLARE_STD_UNKNOWN()

    // IMiniport
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                                  ULONG OutputBufferLength, PVOID ResultantFormat,
                                                  PULONG ResultantFormatLength) override;
    // IMiniportTopology
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override;

    ULONG EndpointIndex() const { return m_endpointIndex; }

private:
    PADAPTERCOMMON m_adapter = nullptr;  // taken in Init
    PCFILTER_DESCRIPTOR m_descriptor{};  // this miniport's copy of its kind's descriptor ...
    PCPIN_DESCRIPTOR m_pins[2]{};        // ... and of its pins
    PPORTEVENTS m_portEvents = nullptr;  // taken in Init
    ULONG m_endpointIndex = 100;
    ULONG m_deviceType = 0;  // 0 speaker, 1 microphone
};

// The creation routines the endpoint records name: the speaker variant
// (pool tag "MNWR") and the microphone variant ("MNTR").
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    CreateSpeakerTopologyMiniport(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                                  PUNKNOWN UnknownAdapter, PVOID DeviceContext, PENDPOINT_MINIPAIR MiniportPair);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    CreateMicTopologyMiniport(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                              PUNKNOWN UnknownAdapter, PVOID DeviceContext, PENDPOINT_MINIPAIR MiniportPair);

// The basic-support reply of a property request: the access flags alone
// (4-byte value), or a whole KSPROPERTY_DESCRIPTION (40 bytes and more),
// with the general property type set and typeId (0xFFFF: none).
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    PropertyHandlerBasicSupport(PPCPROPERTY_REQUEST PropertyRequest, ULONG Flags, ULONG TypeId);
