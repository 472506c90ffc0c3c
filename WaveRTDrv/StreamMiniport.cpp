/*++
Module: StreamMiniport.cpp
    The few calls a WaveRtStream makes into its miniport and the adapter
    behind it: references, stream registration, content rights, the link as
    the miniport copied it and as the device extension holds it now, and the
    adapter's ETW events.
--*/
#include "WaveRtStream.h"

#include "Adapter.h"
#include "MinWaveRt.h"
#include "WdmRtDriver.h"

void StreamMiniportAddRef(WaveRtMiniport* miniport) { static_cast<IMiniportWaveRT*>(miniport)->AddRef(); }

void StreamMiniportRelease(WaveRtMiniport* miniport) { static_cast<IMiniportWaveRT*>(miniport)->Release(); }

NTSTATUS StreamMiniportAddStream(WaveRtMiniport* miniport, ULONG pin, WaveRtStream* stream)
{
    return miniport->AddStream(pin, stream);
}

void StreamMiniportRemoveStream(WaveRtMiniport* miniport, ULONG pin, WaveRtStream* stream)
{
    miniport->RemoveStream(pin, stream);
}

NTSTATUS StreamMiniportUpdateDrmRights(WaveRtMiniport* miniport) { return miniport->UpdateDrmRights(); }

void StreamMiniportLink(WaveRtMiniport* miniport, PLINK_MESSAGE_DISPATCH* dispatch, PVOID* context)
{
    miniport->GetLink(dispatch, context);
}

void StreamDeviceLink(WaveRtMiniport* miniport, PLINK_MESSAGE_DISPATCH* dispatch, PVOID* context)
{
    *dispatch = nullptr;
    *context = nullptr;
    IAdapterCommon* adapter = miniport->GetAdapterCommon();
    PDEVICE_OBJECT device = adapter != nullptr ? adapter->GetDeviceObject() : nullptr;
    if (device == nullptr) return;
    const ControlLinkInterface& link = wdmRtExtension(device)->link;
    *dispatch = link.MessageDisPatch;
    *context = link.dispatchContext;
}

NTSTATUS StreamWriteEtwEvent(WaveRtMiniport* miniport, ULONG eventType, ULONGLONG data1, ULONGLONG data2,
                             ULONGLONG data3, ULONGLONG data4)
{
    IAdapterCommon* adapter = miniport != nullptr ? miniport->GetAdapterCommon() : nullptr;
    if (adapter == nullptr) return STATUS_SUCCESS;
    return adapter->WriteEtwEvent(eventType, data1, data2, data3, data4);
}
