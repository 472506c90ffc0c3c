// The two test-only drivers of the client tests, as the tests see them.
// Each image exports a table (handshakeDriverApi, rateDriverApi) that the
// tests reach with dlsym. The tests load the image themselves before the
// machine does, so the table outlives every device and keeps what the test
// put into it before the first device was added.
#pragma once

#include <wdm.h>

#include "ControlProtocol.h"

// Root-enumerated devices of the test drivers, by hardware ID.
#define HANDSHAKE_HARDWARE_ID "ROOT\\KVHANDSHAKE"
#define RATE_HARDWARE_ID      "ROOT\\KVRATENOTE"

inline constexpr ULONG TEST_DRIVER_MAX_DEVICES = 16;

// A stand-in for the control driver on its interface: it answers the
// identify handshake and the settings read with chosen words and fails
// everything else. Devices are numbered in the order they are added.
struct HandshakeDeviceAnswers {
    ULONG answer0, answer1;  // DEVICE_IDENTIFY answer words
    ULONG sampleRate;        // first word of the settings record
    ULONG bufferCount;       // third word
    BOOLEAN failSettings;    // PANEL_GET_SETTINGS fails
};

struct HandshakeDeviceRecord {
    LONG opens;
    LONG cleanups;
    LONG closes;
    LONG messages;         // IOCTL_CONTROL_MESSAGE requests received
    LONG cleanupSequence;  // when its last cleanup came, counted over all devices
};

struct HandshakeDriverApi {
    HandshakeDeviceAnswers devices[TEST_DRIVER_MAX_DEVICES];
    HandshakeDeviceRecord records[TEST_DRIVER_MAX_DEVICES];
    volatile LONG added;
    volatile LONG sequence;
};
typedef HandshakeDriverApi* (*HandshakeDriverApiEntry)();

// A stand-in for the audio driver's private interface: it records every
// IOCTL_CONTROL_NOTIFY and answers flag 0.
struct RateNotice {
    ULONG group, command, newRate, oldRate;
    ULONG observed;  // what the test's observe hook returned at that moment
};

struct RateDriverApi {
    RateNotice notices[64];
    volatile LONG count;
    ULONG (*observe)();  // set by the test, called at each notice; may be null
};
typedef RateDriverApi* (*RateDriverApiEntry)();
