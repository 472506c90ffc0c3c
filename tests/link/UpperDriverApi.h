// What the test-only upper driver on the control driver's child device
// shows the tests: the link it holds and the one stream it runs over it.
// The tests reach it through the table the image exports (upperDriverApi),
// found with dlsym on the image the machine loaded.
#pragma once

#include <wdm.h>

#include "LinkDispatch.h"

struct UpperStreamSpec {
    ULONG direction;     // 0 playback
    ULONG pair;          // channel pair: first channel = 2 x pair
    ULONG endpoint;      // period-callback endpoint
    ULONG periodFrames;  // 0: no period callback
    LONG left, right;    // the samples the callback writes into a playback ring
};

struct UpperDriverApi {
    // The link as the last interface query left it (all zero while none is
    // held) and that query's status.
    ControlLinkInterface link;
    NTSTATUS lastQueryStatus;
    ULONG starts;
    ULONG linkReleases;  // InterfaceDereference calls made by this driver

    // Calls MessageDisPatch through the held link, as the audio driver does
    // (nothing when no link is held).
    void (*call)(ULONG code, LinkMessage* message);

    // One stream: ring allocated and registered, period callback registered,
    // channels run. Closing (also done by stop, surprise removal and removal
    // before the link is released) stops the channels, removes the callback
    // and the ring and frees the ring.
    NTSTATUS (*openStream)(const UpperStreamSpec* spec);
    void (*closeStream)();
    SharedRing* ring;  // null while no stream is open

    // Period callbacks seen: count, the period passed, and whether each
    // came at DISPATCH_LEVEL.
    volatile LONG callbacks;
    ULONG lastPeriod;
    volatile LONG callbacksBelowDispatch;
};

typedef UpperDriverApi* (*UpperDriverApiEntry)();
