/*++
Module: test_ks.h
    What the port-class and kernel-streaming contract tests share with their
    small driver images: hardware IDs, the bus's interface class and the
    counters the bus driver keeps for its DMA adapters and interfaces.
--*/
#pragma once

#include <guiddef.h>

#include <cstdint>

#define SIMKS_BUS_ID     "SIMKS\\BUS"
#define SIMKS_ADAPTER_ID "SIMKS\\ADAPTER"

// The bus device's own interface, for relative-create tests.
// {5A0C3E21-7B44-4C1E-8F0B-2D6E9A1C4B01}
inline constexpr GUID GUID_SIMKS_BUS = {0x5A0C3E21, 0x7B44, 0x4C1E, {0x8F, 0x0B, 0x2D, 0x6E, 0x9A, 0x1C, 0x4B, 0x01}};

// Exported by the bus image: live DMA adapter records and bus-interface
// references it handed out and that were not yet given back.
struct SimKsBusCounters {
    int32_t adaptersLive;
    int32_t adaptersMade;
    int32_t interfaceRefs;
    int32_t refuseBusInterface;  // set by a test: the child answers no bus interface
};

// ---------------------------------------------------------------------------
// The test adapter driver: one topology filter and one WaveRT render filter
// joined by a physical connection, and what it shows the tests.
// ---------------------------------------------------------------------------
#define SIMKS_TOPOLOGY_NAME u"TestTopo"
#define SIMKS_WAVE_NAME     u"TestWave"
#define SIMKS_CAPTURE_NAME  u"TestWaveIn"

// The capture stream's source: a counter ramp, 16-bit stereo, distinct bits per channel.
inline uint32_t simKsRampFrame(uint64_t frame)
{
    return (uint32_t)(frame & 0x7FFF) | ((uint32_t)(0x8000 | (frame & 0x7FFF)) << 16);
}

struct SimKsAdapterApi {
    // Set by a test before the device starts.
    uint32_t maxObjects;        // given to PcAddAdapterDevice (default 2)
    uint32_t registerTwice;     // register the wave filter under the topology's name
    uint32_t failTopologyInit;  // the topology miniport's Init fails
    uint32_t withCapture;       // also install the capture filter "TestWaveIn" (needs maxObjects 3)

    // Live objects of the image (adapter, miniports, streams).
    int32_t liveAdapters;
    int32_t liveMiniports;
    int32_t liveStreams;

    // Results of the start.
    int32_t startStatus;
    int32_t registerStatus[3];  // topology, wave, connection
    uint32_t starts;

    // Device power states the adapter was told of, in order (1 = D0 .. 4 = D3).
    uint32_t powerStates[16];
    uint32_t powerCount;
    uint32_t queriedPower;
    uint32_t capabilitiesQueried;

    // The order miniport calls came in, as letters: T = topology Init,
    // t = topology GetDescription, W = WaveRT Init, w = WaveRT GetDescription,
    // d = WaveRT GetDeviceDescription.
    char calls[32];
    uint32_t callCount;
    uint32_t callsBelowPassive;  // miniport calls made above PASSIVE_LEVEL

    // The WaveRT stream.
    uint32_t intersectionMode;  // 0: the miniport leaves intersection to the library; 1: it answers
    uint32_t intersectionCalls;
    uint32_t newStreamCalls;
    uint32_t lastFormatSize;  // FormatSize and flags of the last format NewStream saw
    uint32_t lastFormatFlags;
    char states[32];  // the states SetState saw, as digits 0..3
    uint32_t stateCount;
    uint32_t statesAbovePassive;
    void* kernelBuffer;  // the stream's buffer at its system address
    uint32_t bufferSize;
    uint32_t notificationCount;
    int32_t eventsRegistered;  // notification events the stream holds
    uint32_t setFormatCalls;
    uint32_t contentId;

    // The wave filter's automation items.
    uint32_t propertyCalls;
    uint32_t lastInstanceSize;
    uint32_t lastValueSize;
    uint32_t eventAdds;
    uint32_t eventRemoves;

    // The stream's hardware stand-in: while RUN it consumes the buffer at the
    // format's byte rate on the virtual clock (checked every microframe) into
    // the sink, and completes a packet (signalling every registered event)
    // at each notification boundary.
    uint8_t* sink;  // set by a test: where consumed bytes go, in order
    uint64_t sinkCapacity;
    uint64_t sinkBytes;
    uint32_t skipNotificationOf;  // packet number (1-based) whose notification is not signalled
    uint32_t stallAtPacket;       // the position stops after this packet (1-based; 10 ms of a buffer
                                  // without notifications) ...
    uint32_t stallMicroframes;    // ... for this long, then catches up
    uint32_t refuseWritePacket;   // SetWritePacket of this packet number (nonzero) is refused once as late
    uint32_t writePacketsRefused;
};

// Exported by the adapter image: raises the pin-caps format-change event on
// the wave filter's pin 0, as a rate change would (callable at DISPATCH_LEVEL).
typedef void (*SimKsFormatChange)();

// Exported by the adapter image: unregisters the physical connection (0),
// the topology subdevice (1) or the wave subdevice (2) twice, giving the two
// statuses.
typedef void (*SimKsUnregister)(uint32_t what, int32_t* first, int32_t* second);
