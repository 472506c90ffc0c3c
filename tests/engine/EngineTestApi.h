// What the engine test driver image hands the tests: the engine it created
// on the device's PDO, the counts of the control object's stand-ins, and the
// engine operations the tests drive (called inside the image, so the image's
// own copy of the engine code runs them).
#pragma once

#include <atomic>

#include "UsbEngine.h"

struct EngineTestApi {
    UsbEngine* engine;
    StatusBlock* status;
    PUCHAR transferArea;
    NTSTATUS initStatus;
    std::atomic<int> rateEvents;
    std::atomic<uint64_t> walkedFrames;

    NTSTATUS (*setEngineSampleRate)(UsbEngine*, ULONG, BOOLEAN);
    void (*setBufferFrames)(UsbEngine*, ULONG);
    ULONG (*setChannelEnabled)(UsbEngine*, ULONG, ULONG, ULONG, BOOLEAN);
    void (*stopEngineStreams)(UsbEngine*);
    void (*applyClientRecord)(UsbEngine*, const SettingsRecord*, BOOLEAN);
    void (*copyLiveSettings)(UsbEngine*, SettingsRecord*);
    NTSTATUS (*registerFifoRing)(UsbEngine*, ULONG, ULONG, ULONG, SharedRing*);
    NTSTATUS (*attachAsioRing)(UsbEngine*, ULONG, ULONG, const RingView*);
    void (*setAsioChannelMasks)(UsbEngine*, ULONG, ULONG);
    ULONG (*isChannelEnabled)(const UsbEngine*, ULONG, ULONG, ULONG);
    ULONG (*anyChannelEnabled)(const UsbEngine*);
    NTSTATUS (*selectConfiguration)(UsbEngine*);

    void reset()
    {
        engine = nullptr;
        status = nullptr;
        transferArea = nullptr;
        initStatus = STATUS_SUCCESS;
        rateEvents = 0;
        walkedFrames = 0;
    }
};

using EngineTestApiEntry = EngineTestApi* (*)();
