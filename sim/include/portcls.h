/*++
Module: portcls.h (simulated platform)
    The port class library as an audio adapter driver sees it: adapter and
    subdevice registration, the topology and WaveRT ports and the miniport
    interfaces they drive, filter descriptors with their automation tables,
    property and event requests, port events, power management, content
    rights and the ports' helper interfaces. Interfaces keep the platform's
    slot order; only what the audio drivers here use is declared.
--*/
#pragma once

#include <wdm.h>

#include <drmk.h>
#include <ks.h>
#include <ksmedia.h>
#include <unknown.h>

// ---------------------------------------------------------------------------
// Interface and class identifiers.
// ---------------------------------------------------------------------------
// {B4C90A25-5791-11D0-86F9-00A0C911B544}
inline constexpr IID IID_IPort = {0xB4C90A25, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {B4C90A24-5791-11D0-86F9-00A0C911B544}
inline constexpr IID IID_IMiniport = {0xB4C90A24, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {B4C90A30-5791-11D0-86F9-00A0C911B544}
inline constexpr IID IID_IPortTopology = {0xB4C90A30, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {B4C90A31-5791-11D0-86F9-00A0C911B544}
inline constexpr IID IID_IMiniportTopology = {
    0xB4C90A31, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {B4C90A32-5791-11D0-86F9-00A0C911B544}
inline constexpr CLSID CLSID_PortTopology = {
    0xB4C90A32, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {CC9BE57A-EB9E-42B4-94FC-0CAD3DBCE7FA}
inline constexpr CLSID CLSID_PortWaveRT = {
    0xCC9BE57A, 0xEB9E, 0x42B4, {0x94, 0xFC, 0x0C, 0xAD, 0x3D, 0xBC, 0xE7, 0xFA}};
// {339FF909-68A9-4310-B09B-274E96EE4CBD}
inline constexpr IID IID_IPortWaveRT = {0x339FF909, 0x68A9, 0x4310, {0xB0, 0x9B, 0x27, 0x4E, 0x96, 0xEE, 0x4C, 0xBD}};
// {0F9FC4D6-6061-4F3C-B1FC-075E35F7960A}
inline constexpr IID IID_IMiniportWaveRT = {
    0x0F9FC4D6, 0x6061, 0x4F3C, {0xB1, 0xFC, 0x07, 0x5E, 0x35, 0xF7, 0x96, 0x0A}};
// {000AC9AB-FAAB-4F3D-9455-6FF8306A74A0}
inline constexpr IID IID_IMiniportWaveRTStream = {
    0x000AC9AB, 0xFAAB, 0x4F3D, {0x94, 0x55, 0x6F, 0xF8, 0x30, 0x6A, 0x74, 0xA0}};
// {23759128-96F1-423B-AB4D-81635BCF8CA1}
inline constexpr IID IID_IMiniportWaveRTStreamNotification = {
    0x23759128, 0x96F1, 0x423B, {0xAB, 0x4D, 0x81, 0x63, 0x5B, 0xCF, 0x8C, 0xA1}};
// {1809CE5A-64BC-4E62-BD7D-95BCE43DE393}
inline constexpr IID IID_IPortWaveRTStream = {
    0x1809CE5A, 0x64BC, 0x4E62, {0xBD, 0x7D, 0x95, 0xBC, 0xE4, 0x3D, 0xE3, 0x93}};
// {A80F29C4-5498-11D2-95D9-00C04FB925D3}
inline constexpr IID IID_IPortEvents = {0xA80F29C4, 0x5498, 0x11D2, {0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
// {16738177-E199-41F9-9A87-ABB2A5432F21}
inline constexpr IID IID_IUnregisterSubdevice = {
    0x16738177, 0xE199, 0x41F9, {0x9A, 0x87, 0xAB, 0xB2, 0xA5, 0x43, 0x2F, 0x21}};
// {6C38E231-2A0D-428D-81F8-07CC428BB9A4}
inline constexpr IID IID_IUnregisterPhysicalConnection = {
    0x6C38E231, 0x2A0D, 0x428D, {0x81, 0xF8, 0x07, 0xCC, 0x42, 0x8B, 0xB9, 0xA4}};
// {286D3DF8-CA22-4E2E-B9BC-20B4F0E201CE}
inline constexpr IID IID_IDrmPort = {0x286D3DF8, 0xCA22, 0x4E2E, {0xB9, 0xBC, 0x20, 0xB4, 0xF0, 0xE2, 0x01, 0xCE}};
// {1ACCE59C-7311-4B6B-9FBA-CC3BA59ACDCE}
inline constexpr IID IID_IDrmPort2 = {0x1ACCE59C, 0x7311, 0x4B6B, {0x9F, 0xBA, 0xCC, 0x3B, 0xA5, 0x9A, 0xCD, 0xCE}};
// {793417D0-35FE-11D1-AD08-00A0C90AB1B0}
inline constexpr IID IID_IAdapterPowerManagement = {
    0x793417D0, 0x35FE, 0x11D1, {0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0}};
// {22C6AC60-851B-11D0-9A7F-00AA0038ACFE}
inline constexpr IID IID_IResourceList = {0x22C6AC60, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};

// ---------------------------------------------------------------------------
// Descriptors and automation tables.
// ---------------------------------------------------------------------------
typedef struct _PCPROPERTY_REQUEST PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;
// Forward declarations let the handler pointer types below name the request records before those
// records are defined.
typedef struct _PCEVENT_REQUEST PCEVENT_REQUEST, *PPCEVENT_REQUEST;
typedef struct _PCMETHOD_REQUEST PCMETHOD_REQUEST, *PPCMETHOD_REQUEST;

// Each handler receives the whole request, including the item that matched it, and its NTSTATUS
// becomes the request's result.
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST PropertyRequest);
typedef NTSTATUS (*PCPFNEVENT_HANDLER)(PPCEVENT_REQUEST EventRequest);
typedef NTSTATUS (*PCPFNMETHOD_HANDLER)(PPCMETHOD_REQUEST MethodRequest);

// Set and Id together identify a property. Flags lists the verbs the handler accepts, for example
// GET | BASICSUPPORT. The flag macros equal the KSPROPERTY_TYPE values, so a request's Verb can be
// tested against Flags bit by bit.
typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
#define PCPROPERTY_ITEM_FLAG_GET          KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET          KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;

// The same Set/Id/Flags shape as the property item. PCMETHOD_ITEM_FLAG_NONE is 0.
typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
#define PCMETHOD_ITEM_FLAG_NONE 0
    PCPFNMETHOD_HANDLER Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

// Flags take the KSEVENT_TYPE values, so ENABLE, ONESHOT and BASICSUPPORT can be combined.
typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
#define PCEVENT_ITEM_FLAG_ENABLE       KSEVENT_TYPE_ENABLE
#define PCEVENT_ITEM_FLAG_ONESHOT      KSEVENT_TYPE_ONESHOT
#define PCEVENT_ITEM_FLAG_BASICSUPPORT KSEVENT_TYPE_BASICSUPPORT
    PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;

// Each array comes with both an element size and a count. A reader can therefore step through
// items whose size differs from the struct declared here. A count of 0 with a null pointer means
// the table has none of that kind.
typedef struct {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

// Like RTL_NUMBER_OF, this gives a wrong count when passed a pointer instead of an array.
#define SIZEOF_ARRAY(a) (sizeof(a) / sizeof((a)[0]))

// Builds a table that has properties only. The element size and count come from the array itself,
// so PropertyTable must be a real array in scope, not a pointer. The method and event slots are
// left 0 and null.
#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable)                 \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]),              \
                                                SIZEOF_ARRAY(PropertyTable),           \
                                                (const PCPROPERTY_ITEM*)PropertyTable, \
                                                0,                                     \
                                                0,                                     \
                                                nullptr,                               \
                                                0,                                     \
                                                0,                                     \
                                                nullptr,                               \
                                                0}

// Instance limits for the pin: the maximum across all filters, and the minimum and maximum within
// one filter.
typedef struct {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;

// Type names the node's function, for example KSNODETYPE_DAC. Name may give the node a separate
// name GUID, such as KSAUDFNAME_RECORDING_CONTROL. AutomationTable holds the node's properties.
typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;

// Each end is either a node index or PCFILTER_NODE. With PCFILTER_NODE, the pin number refers to a
// pin of the filter itself. For example, {PCFILTER_NODE, 0, 0, 1} runs from filter pin 0 to pin 1
// of node 0.
typedef struct {
    ULONG FromNode;
#define PCFILTER_NODE KSFILTER_NODE
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;

// Pins and Nodes carry element sizes as well as counts, while Connections and Categories carry
// only counts. Their elements must therefore be exactly the structs declared here.
typedef struct {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;
// On 64-bit the layout is Version 4 + 4 padding + pointer 8 = 16, two ULONGs 24, Pins 32, two
// ULONGs 40, Nodes 48, ConnectionCount 4 + 4 padding 56, Connections 64, CategoryCount 4 + 4
// padding 72, Categories 80.
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 80, "PCFILTER_DESCRIPTOR: twelve fields, 80 bytes in 64-bit builds");

// ---------------------------------------------------------------------------
// Property and event requests as a miniport's handlers receive them.
// ---------------------------------------------------------------------------
#define PCEVENT_VERB_NONE    0
// Each verb is a separate bit: 1, 2 and 4.
#define PCEVENT_VERB_ADD     1
#define PCEVENT_VERB_REMOVE  2
#define PCEVENT_VERB_SUPPORT 4

// Instance points at InstanceSize bytes and Value at ValueSize bytes. A handler must check
// ValueSize before reading or writing Value. Verb carries the KSPROPERTY_TYPE flags of this call,
// to be matched against PropertyItem->Flags.
struct _PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};

struct _PCMETHOD_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCMETHOD_ITEM* MethodItem;
    ULONG Verb;
};

typedef struct _KSEVENT_ENTRY KSEVENT_ENTRY, *PKSEVENT_ENTRY;

// Verb takes the PCEVENT_VERB values. EventEntry is the record that can be passed on to
// IPortEvents::AddEventToEventList.
struct _PCEVENT_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM* EventItem;
    PKSEVENT_ENTRY EventEntry;
    ULONG Verb;
    PIRP Irp;
};

// An enabled event as the library keeps it; a miniport only passes it on.
struct _KSEVENT_ENTRY {
    // ListEntry is the first field, so the entry's address and its list link are the same.
    // CONTAINING_RECORD then resolves it with a zero offset.
    LIST_ENTRY ListEntry;
    PVOID Object;
    PVOID Reserved0;
    PKSEVENTDATA EventData;
    ULONG NotificationType;
    const PCEVENT_ITEM* EventItem;
    PFILE_OBJECT FileObject;
    ULONG SemaphoreAdjustment;
    ULONG Reserved;
    ULONG Flags;
};

// ---------------------------------------------------------------------------
// Resource lists (none of the adapters here has hardware resources).
// ---------------------------------------------------------------------------
struct IResourceList : public IUnknown {
    STDMETHOD_(ULONG, NumberOfEntries)() = 0;
};
typedef IResourceList* PRESOURCELIST;

// ---------------------------------------------------------------------------
// Ports and miniports.
// ---------------------------------------------------------------------------
struct IPort : public IUnknown {
    // Connects the port to its miniport and adapter. It takes the device object and IRP of the
    // start request plus the resource list.
    STDMETHOD_(NTSTATUS, Init)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                               PRESOURCELIST ResourceList) = 0;
};
typedef IPort* PPORT;

struct IMiniport : public IUnknown {
    // The miniport hands back a pointer to its own descriptor, not a copy. The descriptor and
    // every table it points to must stay valid while the port uses it.
    STDMETHOD_(NTSTATUS, GetDescription)(PPCFILTER_DESCRIPTOR* Description) = 0;
    // The chosen format is written into ResultantFormat, which holds OutputBufferLength bytes.
    // ResultantFormatLength receives the byte count.
    STDMETHOD_(NTSTATUS, DataRangeIntersection)(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                                ULONG OutputBufferLength, PVOID ResultantFormat,
                                                PULONG ResultantFormatLength) = 0;
};
typedef IMiniport* PMINIPORT;

// Adds no methods. It exists as a distinct type for the topology port, so a topology miniport's
// Init takes the right kind of port.
struct IPortTopology : public IPort {};
typedef IPortTopology* PPORTTOPOLOGY;

struct IMiniportTopology : public IMiniport {
    STDMETHOD_(NTSTATUS, Init)(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) = 0;
};
typedef IMiniportTopology* PMINIPORTTOPOLOGY;

struct IPortWaveRT : public IPort {};
typedef IPortWaveRT* PPORTWAVERT;

// The virtual methods' order fixes the slot order. Adding a method in the middle shifts every
// later slot. Pages are allocated into an MDL, mapped, then unmapped with the base address that
// MapAllocatedPages returned, and freed last. Page indexes run from 0 to GetPhysicalPagesCount −
// 1.
struct IPortWaveRTStream : public IUnknown {
    STDMETHOD_(PMDL, AllocatePagesForMdl)(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) = 0;
    STDMETHOD_(PMDL, AllocateContiguousPagesForMdl)(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                                                    SIZE_T TotalBytes) = 0;
    STDMETHOD_(PVOID, MapAllocatedPages)(PMDL MemoryDescriptorList, MEMORY_CACHING_TYPE CacheType) = 0;
    STDMETHOD_(VOID, UnmapAllocatedPages)(PVOID BaseAddress, PMDL MemoryDescriptorList) = 0;
    STDMETHOD_(VOID, FreePagesFromMdl)(PMDL MemoryDescriptorList) = 0;
    STDMETHOD_(ULONG, GetPhysicalPagesCount)(PMDL MemoryDescriptorList) = 0;
    STDMETHOD_(PHYSICAL_ADDRESS, GetPhysicalPageAddress)(PMDL MemoryDescriptorList, ULONG Index) = 0;
};
typedef IPortWaveRTStream* PPORTWAVERTSTREAM;

// AllocateAudioBuffer may return an ActualSize different from RequestedSize. FreeAudioBuffer takes
// the same MDL together with the size it returned.
struct IMiniportWaveRTStream : public IUnknown {
    STDMETHOD_(NTSTATUS, SetFormat)(PKSDATAFORMAT DataFormat) = 0;
    STDMETHOD_(NTSTATUS, SetState)(KSSTATE State) = 0;
    STDMETHOD_(NTSTATUS, GetPosition)(PKSAUDIO_POSITION Position) = 0;
    STDMETHOD_(NTSTATUS, AllocateAudioBuffer)(ULONG RequestedSize, PMDL* AudioBufferMdl, ULONG* ActualSize,
                                              ULONG* OffsetFromFirstPage, MEMORY_CACHING_TYPE* CacheType) = 0;
    STDMETHOD_(VOID, FreeAudioBuffer)(PMDL AudioBufferMdl, ULONG BufferSize) = 0;
    // Fills a latency record supplied by the caller and returns no status.
    STDMETHOD_(VOID, GetHWLatency)(PKSRTAUDIO_HWLATENCY hwLatency) = 0;
    STDMETHOD_(NTSTATUS, GetPositionRegister)(PKSRTAUDIO_HWREGISTER Register) = 0;
    STDMETHOD_(NTSTATUS, GetClockRegister)(PKSRTAUDIO_HWREGISTER Register) = 0;
};
typedef IMiniportWaveRTStream* PMINIPORTWAVERTSTREAM;

// Extends the stream with buffers that carry NotificationCount notifications each, plus event
// registration. A buffer allocated with notification is released through
// FreeBufferWithNotification.
struct IMiniportWaveRTStreamNotification : public IMiniportWaveRTStream {
    STDMETHOD_(NTSTATUS, AllocateBufferWithNotification)(ULONG NotificationCount, ULONG RequestedSize,
                                                         PMDL* AudioBufferMdl, ULONG* ActualSize,
                                                         ULONG* OffsetFromFirstPage,
                                                         MEMORY_CACHING_TYPE* CacheType) = 0;
    STDMETHOD_(VOID, FreeBufferWithNotification)(PMDL AudioBufferMdl, ULONG BufferSize) = 0;
    // Register and unregister take the same event. Each call names one event.
    STDMETHOD_(NTSTATUS, RegisterNotificationEvent)(PKEVENT NotificationEvent) = 0;
    STDMETHOD_(NTSTATUS, UnregisterNotificationEvent)(PKEVENT NotificationEvent) = 0;
};
typedef IMiniportWaveRTStreamNotification* PMINIPORTWAVERTSTREAMNOTIFICATION;

struct IMiniportWaveRT : public IMiniport {
    STDMETHOD_(NTSTATUS, Init)(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port) = 0;
    // Capture selects the direction. The new stream comes back through Stream, paired with the
    // port's stream object for buffer services.
    STDMETHOD_(NTSTATUS, NewStream)(PMINIPORTWAVERTSTREAM* Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin,
                                    BOOLEAN Capture, PKSDATAFORMAT DataFormat) = 0;
    STDMETHOD_(NTSTATUS, GetDeviceDescription)(PDEVICE_DESCRIPTION DeviceDescription) = 0;
};
typedef IMiniportWaveRT* PMINIPORTWAVERT;

// ---------------------------------------------------------------------------
// The ports' helper interfaces.
// ---------------------------------------------------------------------------
struct IPortEvents : public IUnknown {
    // Queues an enabled event so that GenerateEventList can find it later.
    STDMETHOD_(void, AddEventToEventList)(PKSEVENT_ENTRY EventEntry) = 0;
    // PinEvent and NodeEvent decide whether PinId and NodeId restrict which queued events are
    // signalled for Set and EventId.
    STDMETHOD_(void, GenerateEventList)(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                                        ULONG NodeId) = 0;
};
typedef IPortEvents* PPORTEVENTS;

struct IUnregisterSubdevice : public IUnknown {
    // Reverses a PcRegisterSubdevice for the given subdevice object.
    STDMETHOD_(NTSTATUS, UnregisterSubdevice)(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) = 0;
};
typedef IUnregisterSubdevice* PUNREGISTERSUBDEVICE;

struct IUnregisterPhysicalConnection : public IUnknown {
    // Each method reverses one form of physical-connection registration. The ends are given as
    // subdevice objects or as counted names with pin numbers.
    STDMETHOD_(NTSTATUS, UnregisterPhysicalConnection)(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                                       PUNKNOWN ToUnknown, ULONG ToPin) = 0;
    STDMETHOD_(NTSTATUS, UnregisterPhysicalConnectionToExternal)(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                                                 ULONG FromPin, PUNICODE_STRING ToString,
                                                                 ULONG ToPin) = 0;
    STDMETHOD_(NTSTATUS, UnregisterPhysicalConnectionFromExternal)(PDEVICE_OBJECT DeviceObject,
                                                                   PUNICODE_STRING FromString, ULONG FromPin,
                                                                   PUNKNOWN ToUnknown, ULONG ToPin) = 0;
};
typedef IUnregisterPhysicalConnection* PUNREGISTERPHYSICALCONNECTION;

// The WaveRT stream views, the signal-processing interface, the port's ETW
// helper and the automation table with events, shared with the Windows build.
#include "../../windows/shared/PortClsRt.h"

typedef struct {
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    // Context travels with the device and file object to the target that content is forwarded to.
    PVOID Context;
} DRMFORWARD, *PDRMFORWARD;
typedef const DRMFORWARD* PCDRMFORWARD;

struct IDrmPort : public IUnknown {
    // Combines cContentId ids from paContentId into one new id, written to pMixedContentId.
    STDMETHOD_(NTSTATUS, CreateContentMixed)(PULONG paContentId, ULONG cContentId, PULONG pMixedContentId) = 0;
    STDMETHOD_(NTSTATUS, DestroyContent)(ULONG ContentId) = 0;
    STDMETHOD_(NTSTATUS, ForwardContentToFileObject)(ULONG ContentId, PFILE_OBJECT FileObject) = 0;
    STDMETHOD_(NTSTATUS, ForwardContentToInterface)(ULONG ContentId, PUNKNOWN pUnknown, ULONG NumMethods) = 0;
    STDMETHOD_(NTSTATUS, GetContentRights)(ULONG ContentId, PDRMRIGHTS DrmRights) = 0;
};
typedef IDrmPort* PDRMPORT;

struct IDrmPort2 : public IDrmPort {
    // Registers NumHandlers handler pointers from paHandlers for ContentId.
    STDMETHOD_(NTSTATUS, AddContentHandlers)(ULONG ContentId, PVOID* paHandlers, ULONG NumHandlers) = 0;
    STDMETHOD_(NTSTATUS, ForwardContentToDeviceObject)(ULONG ContentId, PVOID Reserved, PCDRMFORWARD DrmForward) = 0;
};
typedef IDrmPort2* PDRMPORT2;

struct IAdapterPowerManagement : public IUnknown {
    // Receives the new state. QueryPowerChangeState lets the adapter refuse a change before it
    // happens.
    STDMETHOD_(void, PowerChangeState)(POWER_STATE NewState) = 0;
    STDMETHOD_(NTSTATUS, QueryPowerChangeState)(POWER_STATE NewStateQuery) = 0;
    STDMETHOD_(NTSTATUS, QueryDeviceCapabilities)(PDEVICE_CAPABILITIES PowerDeviceCaps) = 0;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

// ---------------------------------------------------------------------------
// Adapter-driver entry points.
// ---------------------------------------------------------------------------
// The words at the start of a port-class device extension that the library
// owns; the adapter driver's own fields follow. Word 5 is left to the
// adapter driver.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

// Runs when the device starts and receives the device's resources as an IResourceList.
typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

extern "C" {

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
// MaxObjects sets how many subdevices the device can hold. DeviceExtensionSize is the total
// extension size, normally PORT_CLASS_DEVICE_EXTENSION_SIZE plus the adapter's own fields.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1);
// Creates the port selected by class id, for example CLSID_PortWaveRT or CLSID_PortTopology.
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
NTSTATUS PcNewMiniport(PMINIPORT* OutMiniPort, REFCLSID ClassId);
// Publishes the port under Name as a subdevice of the device.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);
// Links FromPin of one subdevice to ToPin of another. The pin numbers are filter pin ids from the
// descriptors.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin);

}  // extern "C"
