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

NTSTATUS planTransfers(UsbEngine* engine);
void startStreams(UsbEngine* engine);
void stopStreams(UsbEngine* engine);
// PANEL_STOP_STREAMING.
void stopEngineStreams(UsbEngine* engine);
// STATUS_INVALID_PARAMETER for a rate outside the six-rate table (nothing is
// stopped, sent or published); otherwise success, whatever the device said.
NTSTATUS setEngineSampleRate(UsbEngine* engine, ULONG rate, BOOLEAN forced);
void setBufferFrames(UsbEngine* engine, ULONG frames);
ULONG setChannelEnabled(UsbEngine* engine, ULONG slot, ULONG direction, ULONG channel,
                        BOOLEAN enable);
ULONG anyChannelEnabled(const UsbEngine* engine);
ULONG isChannelEnabled(const UsbEngine* engine, ULONG slot, ULONG direction, ULONG channel);
ULONG countEnabledChannels(const UsbEngine* engine);
ULONG engineSampleRate(const UsbEngine* engine);
ULONG getBufferFrames(const UsbEngine* engine);
ULONG queryAsioActive(const UsbEngine* engine);
void resetPosition(UsbEngine* engine, BOOLEAN restart);
void setWireFormat(UsbEngine* engine, ULONG selector);
void setFormatSetting(UsbEngine* engine, ULONG setting);
// Sets the buffer count (2..9) the way a settings apply does: stop, publish,
// start.
void setBufferCount(UsbEngine* engine, ULONG count);
// ASIO_START_STOP: the ASIO slot's masks are written whole.
void setAsioChannelMasks(UsbEngine* engine, ULONG outputMask, ULONG inputMask);

// Ring registrations of the clients, under the engine lock of the direction.
NTSTATUS registerFifoRing(UsbEngine* engine, ULONG slot, ULONG direction, ULONG channel,
                          SharedRing* ring);
NTSTATUS attachAsioRing(UsbEngine* engine, ULONG direction, ULONG channel, const RingView* view);
void detachAllAsioRings(UsbEngine* engine);
// LINK_SET_FORMAT refused.
void setRateRefused(UsbEngine* engine);
