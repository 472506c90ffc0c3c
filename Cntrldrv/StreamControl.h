/*++
Module: StreamControl.h
    Stream control of the engine: the transfer plan for the current rate and
    buffer size, starting and stopping the three streams, rate, buffer-size
    and channel changes, and the small queries the dispatchers answer.

    Execution context: PASSIVE_LEVEL; each operation takes
    UsbEngine.controlMutex itself (re-acquirable), so callers may or may not
    hold it already.
--*/
#pragma once

#include "UsbEngine.h"

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS planTransfers(UsbEngine* engine);
_IRQL_requires_max_(PASSIVE_LEVEL) void startStreams(UsbEngine* engine);
_IRQL_requires_max_(PASSIVE_LEVEL) void stopStreams(UsbEngine* engine);
// PANEL_STOP_STREAMING.
_IRQL_requires_max_(PASSIVE_LEVEL) void stopEngineStreams(UsbEngine* engine);
// STATUS_INVALID_PARAMETER for a rate outside the six-rate table (nothing is
// stopped, sent or published); otherwise success, whatever the device said.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS setEngineSampleRate(UsbEngine* engine, ULONG rate, BOOLEAN forced);
_IRQL_requires_max_(PASSIVE_LEVEL) void setBufferFrames(UsbEngine* engine, ULONG frames);
_IRQL_requires_max_(PASSIVE_LEVEL) ULONG
    setChannelEnabled(UsbEngine* engine, ULONG slot, ULONG direction, ULONG channel, BOOLEAN enable);
_IRQL_requires_max_(DISPATCH_LEVEL) ULONG anyChannelEnabled(const UsbEngine* engine);
_IRQL_requires_max_(DISPATCH_LEVEL) ULONG
    isChannelEnabled(const UsbEngine* engine, ULONG slot, ULONG direction, ULONG channel);
_IRQL_requires_max_(DISPATCH_LEVEL) ULONG countEnabledChannels(const UsbEngine* engine);
_IRQL_requires_max_(DISPATCH_LEVEL) ULONG engineSampleRate(const UsbEngine* engine);
_IRQL_requires_max_(DISPATCH_LEVEL) ULONG getBufferFrames(const UsbEngine* engine);
_IRQL_requires_max_(DISPATCH_LEVEL) ULONG queryAsioActive(const UsbEngine* engine);
_IRQL_requires_max_(PASSIVE_LEVEL) void resetPosition(UsbEngine* engine, BOOLEAN restart);
_IRQL_requires_max_(PASSIVE_LEVEL) void setWireFormat(UsbEngine* engine, ULONG selector);
_IRQL_requires_max_(PASSIVE_LEVEL) void setFormatSetting(UsbEngine* engine, ULONG setting);
// Sets the buffer count (2..9) the way a settings apply does: stop, publish,
// start.
_IRQL_requires_max_(PASSIVE_LEVEL) void setBufferCount(UsbEngine* engine, ULONG count);
// ASIO_START_STOP: the ASIO slot's masks are written whole.
_IRQL_requires_max_(PASSIVE_LEVEL) void setAsioChannelMasks(UsbEngine* engine, ULONG outputMask, ULONG inputMask);

// Ring registrations of the clients, under the engine lock of the direction.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    registerFifoRing(UsbEngine* engine, ULONG slot, ULONG direction, ULONG channel, SharedRing* ring);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    attachAsioRing(UsbEngine* engine, ULONG direction, ULONG channel, const RingView* view);
_IRQL_requires_max_(DISPATCH_LEVEL) void detachAllAsioRings(UsbEngine* engine);
// LINK_SET_FORMAT refused.
_IRQL_requires_max_(DISPATCH_LEVEL) void setRateRefused(UsbEngine* engine);
