/*++
Module: MinTopo.cpp
    The topology miniport of every "TopologySpeaker%d" and "TopologyMic%d"
    filter, and the basic-support reply of property requests.

    Each miniport owns its copy of its kind's topology descriptor and pin
    array; Init fills the connector pin with the category and name of the
    endpoint being installed, so no descriptor is shared between endpoints.
--*/
#include "MinTopo.h"

#include <cstring>

#include "Endpoints.h"

namespace {

// Shared by both creation routines, which differ only in pool tag. On success *Unknown holds one
// reference taken through the IMiniportTopology view; if the allocation returns null, *Unknown
// stays null and STATUS_INSUFFICIENT_RESOURCES is returned.
NTSTATUS createTopologyMiniport(PUNKNOWN* Unknown, PUNKNOWN UnknownOuter, POOL_TYPE PoolType, ULONG Tag,
                                PENDPOINT_MINIPAIR MiniportPair)
{
    *Unknown = nullptr;
    auto* miniport = new (PoolType, Tag) TopologyMiniport(UnknownOuter, MiniportPair);
    if (miniport == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *Unknown = reinterpret_cast<PUNKNOWN>(static_cast<IMiniportTopology*>(miniport));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CreateSpeakerTopologyMiniport(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                                       PUNKNOWN UnknownAdapter, PVOID DeviceContext, PENDPOINT_MINIPAIR MiniportPair)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ClassId);
    UNREFERENCED_PARAMETER(UnknownAdapter);
    UNREFERENCED_PARAMETER(DeviceContext);
    return createTopologyMiniport(Unknown, UnknownOuter, PoolType, WDMRT_TAG_SPEAKER, MiniportPair);
}

NTSTATUS CreateMicTopologyMiniport(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                                   PUNKNOWN UnknownAdapter, PVOID DeviceContext, PENDPOINT_MINIPAIR MiniportPair)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ClassId);
    UNREFERENCED_PARAMETER(UnknownAdapter);
    UNREFERENCED_PARAMETER(DeviceContext);
    return createTopologyMiniport(Unknown, UnknownOuter, PoolType, WDMRT_TAG_MICROPHONE, MiniportPair);
}

// Copies the kind's descriptor and pin array into members so that Init can rewrite the connector
// pin without touching the shared constant templates. A null pair is treated as render. The pin
// count is clamped to TOPO_PIN_COUNT (2); both template descriptors have exactly two pins.
TopologyMiniport::TopologyMiniport(PUNKNOWN UnknownOuter, PENDPOINT_MINIPAIR MiniportPair) : CUnknown(UnknownOuter)
{
    m_deviceType = MiniportPair != nullptr ? MiniportPair->DeviceType : ENDPOINT_DEVICE_RENDER;
    const PCFILTER_DESCRIPTOR& kind =
        m_deviceType == ENDPOINT_DEVICE_CAPTURE ? g_MicTopoFilterDescriptor : g_SpeakerTopoFilterDescriptor;
    m_descriptor = kind;
    const ULONG pins = kind.PinCount < TOPO_PIN_COUNT ? kind.PinCount : TOPO_PIN_COUNT;
    std::memcpy(m_pins, kind.Pins, pins * sizeof(PCPIN_DESCRIPTOR));
    m_descriptor.PinCount = pins;
    // Pins must point at the member copy; otherwise GetDescription would expose the template,
    // which always carries endpoint 0's connector.
    m_descriptor.Pins = m_pins;
}

// Releases the adapter and port-events references that Init keeps; Init's failure path already
// nulls them, so they are not released twice.
TopologyMiniport::~TopologyMiniport()
{
    if (m_adapter != nullptr) {
        m_adapter->Release();
        m_adapter = nullptr;
    }
    if (m_portEvents != nullptr) {
        m_portEvents->Release();
        m_portEvents = nullptr;
    }
}

// Only IUnknown, IMiniport and IMiniportTopology are answered, all through the IMiniportTopology
// base so the same pointer comes back; any other id clears *Interface and gets
// STATUS_INVALID_PARAMETER.
NTSTATUS TopologyMiniport::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IMiniport) ||
        IsEqualGUID(InterfaceId, IID_IMiniportTopology)) {
        *Interface = PVOID(static_cast<IMiniportTopology*>(this));
        static_cast<PUNKNOWN>(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Hands out the per-instance descriptor, whose connector pin Init has already set for this
// endpoint.
NTSTATUS TopologyMiniport::GetDescription(PPCFILTER_DESCRIPTOR* Description)
{
    *Description = &m_descriptor;
    return STATUS_SUCCESS;
}

// The bridge and connector pins carry only the analog range, so this filter offers no format
// intersection.
NTSTATUS TopologyMiniport::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

// The endpoint index comes from the device extension, which InstallEndpoints sets before each
// installation (2, then 1, then 0). This lets the filter built in that pass pick up its own
// connector. For example, microphone index 1 gives pin 0 KSNODETYPE_LINE_CONNECTOR with
// kEndpoint2Name. An index of 3 or more leaves the template's endpoint 0 values in place.
NTSTATUS TopologyMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port)
{
    UNREFERENCED_PARAMETER(ResourceList);
    NTSTATUS status = UnknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&m_adapter));
    if (NT_SUCCESS(status)) {
        m_endpointIndex = wdmRtExtension(m_adapter->GetDeviceObject())->endpointIndex;
        const ConnectorPinInfo* connectors =
            m_deviceType == ENDPOINT_DEVICE_CAPTURE ? g_MicConnectors : g_SpeakerConnectors;
        const ULONG connectorPin =
            m_deviceType == ENDPOINT_DEVICE_CAPTURE ? MIC_TOPO_CONNECTOR_PIN : SPEAKER_TOPO_CONNECTOR_PIN;
        if (m_endpointIndex < ENDPOINT_COUNT && connectorPin < m_descriptor.PinCount) {
            m_pins[connectorPin].KsPinDescriptor.Category = connectors[m_endpointIndex].Category;
            m_pins[connectorPin].KsPinDescriptor.Name = connectors[m_endpointIndex].Name;
        }
        status = Port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&m_portEvents));
    }
    // On any failure, both references are dropped and cleared so the destructor does not release
    // them a second time.
    if (!NT_SUCCESS(status)) {
        if (m_adapter != nullptr) m_adapter->Release();
        if (m_portEvents != nullptr) m_portEvents->Release();
        m_adapter = nullptr;
        m_portEvents = nullptr;
    }
    return status;
}

// Replies according to the caller's buffer size. Fewer than four bytes gets
// STATUS_BUFFER_TOO_SMALL with size 0. From four bytes up to just under a KSPROPERTY_DESCRIPTION,
// only the access flags are written as a ULONG. A larger buffer gets the full description, with no
// members list.
NTSTATUS PropertyHandlerBasicSupport(PPCPROPERTY_REQUEST PropertyRequest, ULONG Flags, ULONG TypeId)
{
    if (PropertyRequest->ValueSize < sizeof(ULONG)) {
        PropertyRequest->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (PropertyRequest->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        *static_cast<PULONG>(PropertyRequest->Value) = Flags;
        PropertyRequest->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    auto* description = static_cast<PKSPROPERTY_DESCRIPTION>(PropertyRequest->Value);
    description->AccessFlags = Flags;
    description->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
    // TypeId 0xFFFF reports no type, clearing the set to GUID_NULL; any other value is reported as
    // that id in KSPROPTYPESETID_General.
    if (TypeId == 0xFFFF) {
        description->PropTypeSet.Set = GUID_NULL;
        description->PropTypeSet.Id = 0;
    } else {
        description->PropTypeSet.Set = KSPROPTYPESETID_General;
        description->PropTypeSet.Id = TypeId;
    }
    description->PropTypeSet.Flags = 0;
    description->MembersListCount = 0;
    description->Reserved = 0;
    PropertyRequest->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
}
