/*++
Module: LinkDispatch.h
    The direct-call link between the control driver and the audio driver on
    its child device: the call codes, the LinkMessage records, the
    ControlLinkInterface record that the child's interface query hands out,
    and the entry point MessageDisPatch.

    Both drivers of one installation are built for the same word size, and
    these records follow it: pointer fields sit at their natural alignment.
    LayoutChecks.cpp pins each record for both word sizes.

    Execution context: MessageDisPatch is called at PASSIVE_LEVEL or
    DISPATCH_LEVEL, never while the caller holds one of its stream locks
    (a period callback takes that lock inside the engine's playback lock).
--*/
#pragma once

#include <wdm.h>

#include <cstddef>
#include <cstdint>

#include "SharedRing.h"

// ---------------------------------------------------------------------------
// Call codes.
// ---------------------------------------------------------------------------
enum LinkCode : ULONG {
    LINK_SET_BUFFER_SLOT = 0,
    LINK_SET_CALLBACK_PAIR = 1,
    LINK_NOP = 2,
    LINK_RUN_CHANNELS = 3,
    LINK_STOP_CHANNELS = 4,
    LINK_SET_FORMAT = 5,
    LINK_GET_STATE = 6,
    LINK_GET_BUFFER_FRAMES = 12,
    LINK_QUERY_18 = 18,
    LINK_GET_CHANNEL_COUNTS = 19,
    LINK_GET_SAMPLE_BITS = 20,
    LINK_TAKE_RESET_FLAG = 22,
    LINK_FORCE_SAMPLE_RATE = 23,
    LINK_REGISTER_FIFO = 24,
    LINK_REGISTER_PERIOD_CALLBACK = 25,
};

// LINK_STOP_CHANNELS with this direction word resets the stream positions
// and changes no channel.
inline constexpr ULONG LINK_RESET_POSITION_DIRECTION = 4;

// callback(null, context, period), inside the playback completion at
// DISPATCH_LEVEL with the engine's playback lock held.
typedef VOID LINK_PERIOD_CALLBACK(PVOID reserved, PVOID context, ULONG period);
typedef LINK_PERIOD_CALLBACK* PLINK_PERIOD_CALLBACK;

// ---------------------------------------------------------------------------
// LinkMessage: four words, then the fields of the codes that need more.
// ---------------------------------------------------------------------------

// Codes 0-4, 6, 12, 18-23.
struct LinkWords {
    ULONG word0;  // 3, 4: direction (4 in code 4: reset position); 12: frames; 22: flag; 23: rate
    ULONG word1;  // 3, 4: channel pair; 5: rate
    ULONG word2;  // 3, 4: the caller's pin, not interpreted
    ULONG word3;  // 3, 4: channel count; 6: current rate
};

// LINK_SET_FORMAT.
struct LinkFormatMessage {
    ULONG word0;
    ULONG word1;  // requested rate in Hz
    ULONG word2;
    ULONG word3;
    ULONG formatSetting;    // recorded by the engine only
    ULONG formatSelector;   // wire format: 0 output, 1 input, 3 both
    NTSTATUS formatStatus;  // out
};

// LINK_REGISTER_FIFO.
struct LinkFifoMessage {
    ULONG word0;         // direction
    ULONG word1;         // channel pair
    ULONG word2;         // pin, not interpreted
    ULONG word3;         // channel count
    SharedRing* ring;    // pointer-addressed ring; null removes
    ULONG ringChannels;  // the caller repeats its channel count; not interpreted
};

// LINK_REGISTER_PERIOD_CALLBACK.
struct LinkPeriodMessage {
    ULONG word0;                           // direction
    ULONG word1;                           // period in frames
    ULONG word2;                           // endpoint 0..15
    PVOID reserved;                        // not interpreted
    PLINK_PERIOD_CALLBACK periodCallback;  // null removes
    PVOID periodContext;
};

// What a caller hands MessageDisPatch: the record of the code it calls
// with, seen through one of these members. All four begin with the same
// three words.
union LinkMessage {
    LinkWords words;
    LinkFormatMessage format;
    LinkFifoMessage fifo;
    LinkPeriodMessage period;
};

typedef VOID LINK_MESSAGE_DISPATCH(PVOID context, ULONG code, LinkMessage* message);
typedef LINK_MESSAGE_DISPATCH* PLINK_MESSAGE_DISPATCH;

// The direct-call entry point: context is the interface's dispatchContext
// (the control object). Answers are written into the message; nothing is
// returned.
extern "C" LINK_MESSAGE_DISPATCH MessageDisPatch;

// ---------------------------------------------------------------------------
// ControlLinkInterface: the answer to IRP_MN_QUERY_INTERFACE for
// GUID_DEVINTERFACE_CONTROL on the child device. The first five fields are
// the standard INTERFACE header.
// ---------------------------------------------------------------------------
inline constexpr USHORT CONTROL_LINK_VERSION = 1;

struct ControlLinkInterface {
    USHORT Size;
    USHORT Version;
    PVOID Context;                                // the function device's record
    PINTERFACE_REFERENCE InterfaceReference;      // ControlLinkInterfaceReference
    PINTERFACE_DEREFERENCE InterfaceDereference;  // ControlLinkInterfaceDereference
    PLINK_MESSAGE_DISPATCH MessageDisPatch;
    PVOID dispatchContext;  // the ControlObject
    ULONG reserved;         // not written
    ULONG pdoIndex;         // the child index, 1
    ULONG startSampleRate;  // the device rate at start
    ULONG constantOne;      // 1
};
