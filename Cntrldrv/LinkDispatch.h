/*++
Module: LinkDispatch.h
    The direct-call link between the control driver and the audio driver on
    its child device: the call codes, the LinkMessage records, the
    ControlLinkInterface record that the child's interface query hands out,
    and the entry point MessageDisPatch.

    Both drivers of one installation are built for the same word size, and
    these records follow it: pointer fields sit at their natural alignment.
    Each record is pinned below for both word sizes through a layout image
    whose pointer slots have the width of that build's pointers.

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
    ULONG word1;           // requested rate in Hz
    ULONG word2;
    ULONG word3;
    ULONG formatSetting;   // recorded by the engine only
    ULONG formatSelector;  // wire format: 0 output, 1 input, 3 both
    NTSTATUS formatStatus; // out
};

// LINK_REGISTER_FIFO.
struct LinkFifoMessage {
    ULONG word0;          // direction
    ULONG word1;          // channel pair
    ULONG word2;          // pin, not interpreted
    ULONG word3;          // channel count
    SharedRing* ring;     // pointer-addressed ring; null removes
    ULONG ringChannels;   // the caller repeats its channel count; not interpreted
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
    PVOID dispatchContext;                        // the ControlObject
    ULONG reserved;                               // not written
    ULONG pdoIndex;                               // the child index, 1
    ULONG startSampleRate;                        // the device rate at start
    ULONG constantOne;                            // 1
};

// ---------------------------------------------------------------------------
// Layout images for both word sizes: P is an integer as wide as a pointer of
// that build.
// ---------------------------------------------------------------------------
namespace link_layout {

template <class P>
struct InterfaceImage {
    uint16_t Size;
    uint16_t Version;
    P Context;
    P InterfaceReference;
    P InterfaceDereference;
    P MessageDisPatch;
    P dispatchContext;
    uint32_t reserved;
    uint32_t pdoIndex;
    uint32_t startSampleRate;
    uint32_t constantOne;
};

template <class P>
struct FifoImage {
    uint32_t word0, word1, word2, word3;
    P ring;
    uint32_t ringChannels;
};

template <class P>
struct PeriodImage {
    uint32_t word0, word1, word2;
    P reserved;
    P periodCallback;
    P periodContext;
};

struct FormatImage {
    uint32_t word0, word1, word2, word3;
    uint32_t formatSetting, formatSelector, formatStatus;
};

using Ptr64 = uint64_t;
using Ptr32 = uint32_t;
using PtrNative = uintptr_t;

}  // namespace link_layout

// 64-bit layouts.
static_assert(sizeof(link_layout::InterfaceImage<link_layout::Ptr64>) == 64);
static_assert(offsetof(link_layout::InterfaceImage<link_layout::Ptr64>, Context) == 0x08);
static_assert(offsetof(link_layout::InterfaceImage<link_layout::Ptr64>, InterfaceReference) == 0x10);
static_assert(offsetof(link_layout::InterfaceImage<link_layout::Ptr64>, InterfaceDereference) == 0x18);
static_assert(offsetof(link_layout::InterfaceImage<link_layout::Ptr64>, MessageDisPatch) == 0x20);
static_assert(offsetof(link_layout::InterfaceImage<link_layout::Ptr64>, dispatchContext) == 0x28);
static_assert(offsetof(link_layout::InterfaceImage<link_layout::Ptr64>, reserved) == 0x30);
static_assert(offsetof(link_layout::InterfaceImage<link_layout::Ptr64>, pdoIndex) == 0x34);
static_assert(offsetof(link_layout::InterfaceImage<link_layout::Ptr64>, startSampleRate) == 0x38);
static_assert(offsetof(link_layout::InterfaceImage<link_layout::Ptr64>, constantOne) == 0x3C);
static_assert(offsetof(link_layout::FifoImage<link_layout::Ptr64>, ring) == 0x10);
static_assert(offsetof(link_layout::FifoImage<link_layout::Ptr64>, ringChannels) == 0x18);
static_assert(offsetof(link_layout::PeriodImage<link_layout::Ptr64>, reserved) == 0x10);
static_assert(offsetof(link_layout::PeriodImage<link_layout::Ptr64>, periodCallback) == 0x18);
static_assert(offsetof(link_layout::PeriodImage<link_layout::Ptr64>, periodContext) == 0x20);
// 32-bit layouts.
static_assert(sizeof(link_layout::InterfaceImage<link_layout::Ptr32>) == 40);
static_assert(offsetof(link_layout::InterfaceImage<link_layout::Ptr32>, Context) == 0x04);
static_assert(offsetof(link_layout::InterfaceImage<link_layout::Ptr32>, InterfaceReference) == 0x08);
static_assert(offsetof(link_layout::InterfaceImage<link_layout::Ptr32>, InterfaceDereference) == 0x0C);
static_assert(offsetof(link_layout::InterfaceImage<link_layout::Ptr32>, MessageDisPatch) == 0x10);
static_assert(offsetof(link_layout::InterfaceImage<link_layout::Ptr32>, dispatchContext) == 0x14);
static_assert(offsetof(link_layout::InterfaceImage<link_layout::Ptr32>, reserved) == 0x18);
static_assert(offsetof(link_layout::InterfaceImage<link_layout::Ptr32>, pdoIndex) == 0x1C);
static_assert(offsetof(link_layout::InterfaceImage<link_layout::Ptr32>, startSampleRate) == 0x20);
static_assert(offsetof(link_layout::InterfaceImage<link_layout::Ptr32>, constantOne) == 0x24);
static_assert(offsetof(link_layout::FifoImage<link_layout::Ptr32>, ring) == 0x10);
static_assert(offsetof(link_layout::FifoImage<link_layout::Ptr32>, ringChannels) == 0x14);
static_assert(offsetof(link_layout::PeriodImage<link_layout::Ptr32>, reserved) == 0x0C);
static_assert(offsetof(link_layout::PeriodImage<link_layout::Ptr32>, periodCallback) == 0x10);
static_assert(offsetof(link_layout::PeriodImage<link_layout::Ptr32>, periodContext) == 0x14);
// Both word sizes.
static_assert(offsetof(link_layout::FormatImage, formatSetting) == 0x10);
static_assert(offsetof(link_layout::FormatImage, formatSelector) == 0x14);
static_assert(offsetof(link_layout::FormatImage, formatStatus) == 0x18);

// The records of this build have the layout of their word size.
static_assert(sizeof(ControlLinkInterface) == sizeof(link_layout::InterfaceImage<link_layout::PtrNative>));
static_assert(offsetof(ControlLinkInterface, Context) ==
              offsetof(link_layout::InterfaceImage<link_layout::PtrNative>, Context));
static_assert(offsetof(ControlLinkInterface, MessageDisPatch) ==
              offsetof(link_layout::InterfaceImage<link_layout::PtrNative>, MessageDisPatch));
static_assert(offsetof(ControlLinkInterface, dispatchContext) ==
              offsetof(link_layout::InterfaceImage<link_layout::PtrNative>, dispatchContext));
static_assert(offsetof(ControlLinkInterface, pdoIndex) ==
              offsetof(link_layout::InterfaceImage<link_layout::PtrNative>, pdoIndex));
static_assert(offsetof(ControlLinkInterface, constantOne) ==
              offsetof(link_layout::InterfaceImage<link_layout::PtrNative>, constantOne));
static_assert(offsetof(LinkFifoMessage, ring) == offsetof(link_layout::FifoImage<link_layout::PtrNative>, ring));
static_assert(offsetof(LinkFifoMessage, ringChannels) ==
              offsetof(link_layout::FifoImage<link_layout::PtrNative>, ringChannels));
static_assert(offsetof(LinkPeriodMessage, reserved) ==
              offsetof(link_layout::PeriodImage<link_layout::PtrNative>, reserved));
static_assert(offsetof(LinkPeriodMessage, periodCallback) ==
              offsetof(link_layout::PeriodImage<link_layout::PtrNative>, periodCallback));
static_assert(offsetof(LinkPeriodMessage, periodContext) ==
              offsetof(link_layout::PeriodImage<link_layout::PtrNative>, periodContext));
static_assert(offsetof(LinkFormatMessage, formatSetting) == offsetof(link_layout::FormatImage, formatSetting));
static_assert(offsetof(LinkFormatMessage, formatSelector) == offsetof(link_layout::FormatImage, formatSelector));
static_assert(offsetof(LinkFormatMessage, formatStatus) == offsetof(link_layout::FormatImage, formatStatus));
static_assert(offsetof(LinkWords, word3) == 0x0C);
