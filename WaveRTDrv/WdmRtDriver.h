/*++
Module: WdmRtDriver.h
    Common declarations of the WaveRT audio driver KolvIvuWdmRt: the device
    extension that the port class library allocates, the pool tags, the
    private device interface and its announcement, the one allocation and
    deletion routine of the driver's objects, and the records that the
    adapter, the endpoint tables and the miniports share.

    The driver is a port class adapter driver bound to the control driver's
    child device. It holds the control driver's ControlLinkInterface while
    its device is started and reaches the control driver only through it.
--*/
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "ControlProtocol.h"
#include "LinkDispatch.h"

// Wide literals of the platform's WCHAR (wchar_t on Windows, 16-bit code
// units on the simulated machine).
#ifdef _WIN32
#define WDMRT_TEXT(quote) L##quote
#else
#define WDMRT_TEXT(quote) u##quote
#endif

// ---------------------------------------------------------------------------
// Pool tags (the bytes in memory read as the four characters).
// ---------------------------------------------------------------------------
constexpr ULONG wdmRtTag(char a, char b, char c, char d)
{
    return (ULONG)(unsigned char)a | ((ULONG)(unsigned char)b << 8) | ((ULONG)(unsigned char)c << 16) |
           ((ULONG)(unsigned char)d << 24);
}
inline constexpr ULONG WDMRT_TAG_ADAPTER = wdmRtTag('K', 'K', 'K', '1');          // AdapterCommon
inline constexpr ULONG WDMRT_TAG_SUBDEVICE_CACHE = wdmRtTag('K', 'K', 'K', '3');  // SubdeviceCacheEntry
inline constexpr ULONG WDMRT_TAG_SPEAKER = wdmRtTag('M', 'N', 'W', 'R');  // speaker topology, WaveRT miniports, streams
inline constexpr ULONG WDMRT_TAG_MICROPHONE = wdmRtTag('M', 'N', 'T', 'R');  // microphone topology miniports
inline constexpr ULONG WDMRT_TAG_STREAM_MEMORY =
    wdmRtTag('M', 'W', 'R', 'S');                                           // ring data, format copies, event entries
inline constexpr ULONG WDMRT_TAG_FRAMEWORK = wdmRtTag('S', 'y', 'A', 'u');  // the framework driver object

// ---------------------------------------------------------------------------
// The device extension. The port class library owns the first 64 words;
// word 5 is left to this driver and holds the device's IAdapterCommon
// reference (null while no adapter exists).
// ---------------------------------------------------------------------------
inline constexpr ULONG WDMRT_ADAPTER_WORD = 5;

struct WaveRtDeviceExtension {
    ULONG_PTR portClassReserved[64];
    ControlLinkInterface link;  // all zero while no interface is held
    ULONG endpointIndex;        // endpoint being installed; 0 outside installation
};
static_assert(sizeof(((WaveRtDeviceExtension*)nullptr)->portClassReserved) == PORT_CLASS_DEVICE_EXTENSION_SIZE,
              "the reserved area is the library's 64 words");

inline WaveRtDeviceExtension* wdmRtExtension(PDEVICE_OBJECT device)
{
    return static_cast<WaveRtDeviceExtension*>(device->DeviceExtension);
}

// ---------------------------------------------------------------------------
// The private device interface on which user mode announces rate changes.
// ---------------------------------------------------------------------------
// GUID_DEVINTERFACE_WAVERT_PRIVATE: the control protocol's header.
#define WDMRT_PRIVATE_REFERENCE_STRING WDMRT_TEXT("ZELKOLVIVUPortClassRefName")
// An announcement is one ControlMessage sent with IOCTL_CONTROL_NOTIFY.
inline constexpr ULONG WDMRT_ANNOUNCEMENT_BYTES = 136;
static_assert(sizeof(ControlMessage) == WDMRT_ANNOUNCEMENT_BYTES, "an announcement is one ControlMessage");

// ---------------------------------------------------------------------------
// Allocation: every object and block of the driver comes from one routine
// (zero-filled; null when the pool is exhausted) and goes back through one
// routine that frees it with the tag it was allocated with.
// ---------------------------------------------------------------------------
_IRQL_requires_max_(DISPATCH_LEVEL) PVOID WdmRtAllocate(POOL_TYPE poolType, SIZE_T bytes, ULONG tag);
_IRQL_requires_max_(DISPATCH_LEVEL) void WdmRtFree(PVOID block, ULONG tag);

// Base of the driver's reference-counted objects: `new (pool, tag) C(...)`
// allocates through WdmRtAllocate and the last Release frees with the tag
// the object was allocated with (kept in front of the object).
struct WdmRtPoolObject {
    static void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
    static void operator delete(void* object);
    static void operator delete(void* object, POOL_TYPE poolType, ULONG tag);
};

// ---------------------------------------------------------------------------
// Records shared by the adapter, the endpoint tables and the miniports.
// ---------------------------------------------------------------------------
struct EndpointMiniPair;
typedef EndpointMiniPair* PENDPOINT_MINIPAIR;

// One physical connection of an endpoint: flow 1 wave filter -> topology
// filter, flow 0 topology filter -> wave filter, anything else: none.
struct PhysicalConnectionRow {
    ULONG topologyPin;
    ULONG wavePin;
    ULONG flow;
};
inline constexpr ULONG WDMRT_FLOW_TOPOLOGY_TO_WAVE = 0;
inline constexpr ULONG WDMRT_FLOW_WAVE_TO_TOPOLOGY = 1;

// A miniport creation routine as the endpoint records name them.
typedef NTSTATUS (*PFN_CREATE_MINIPORT)(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                                        PUNKNOWN UnknownAdapter, PVOID DeviceContext, PENDPOINT_MINIPAIR MiniportPair);

// ---------------------------------------------------------------------------
// Entry points (DriverEntry.cpp).
// ---------------------------------------------------------------------------
// The image's one export.
#ifdef _WIN32
#define WDMRT_EXPORT
#else
#define WDMRT_EXPORT __attribute__((visibility("default")))
#endif
extern "C" DRIVER_INITIALIZE DriverEntry;
