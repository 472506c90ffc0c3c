/*++
Module: ks.h (simulated platform)
    Kernel streaming as the port class library, its miniports and user-mode
    clients see it: identifiers of properties, events and methods, data
    formats and ranges with their attribute lists, pin descriptions and
    connection requests, states, event data, the I/O controls and the
    property and event sets that audio filters answer. Shared by kernel and
    user mode. Only what the audio drivers and the audio engine use.
--*/
#pragma once

#include <guiddef.h>
#include <ntdef.h>

// The Win32 base types kernel-streaming declarations use (the same types as
// <windows.h> gives them, so both may be included).
typedef ULONG DWORD;
// Redeclaring a typedef is legal in C++ only when both name the same type, so these must stay
// identical to the ones in windows.h, or any file that includes both stops compiling.
typedef int BOOL;

// Expands to a bare list of the eleven GUID field values in declaration order. It can go inside a
// brace initializer, where a named constexpr GUID cannot be spread out.
#define STATIC_GUID_NULL 0x00000000L, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00
#ifndef GUID_NULL_DEFINED
#define GUID_NULL_DEFINED
// The guard macro lets another header define GUID_NULL first without a redefinition error.
inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
#endif

// ---------------------------------------------------------------------------
// Identifiers: a set, an item and the verb flags.
// ---------------------------------------------------------------------------
typedef struct {
    // The anonymous union with a LONGLONG gives the identifier 8-byte alignment. Its fields are
    // reached directly as Set, Id and Flags. The size is 16 + 4 + 4 = 24, which the assert below
    // pins.
    union {
        struct {
            GUID Set;
            ULONG Id;
            ULONG Flags;
        };
        LONGLONG Alignment;
    };
} KSIDENTIFIER, *PKSIDENTIFIER;
static_assert(sizeof(KSIDENTIFIER) == 24, "KSIDENTIFIER is 24 bytes");

// Properties, methods, events, interfaces and mediums share this one 24-byte layout, so code that
// reads the set, id and flags of one reads them all.
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY, KSMETHOD, *PKSMETHOD, KSEVENT, *PKSEVENT;
typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE, KSPIN_MEDIUM, *PKSPIN_MEDIUM;

// These are bits to OR into Flags, not exclusive values. For example, GET together with TOPOLOGY
// gives 0x10000001.
#define KSPROPERTY_TYPE_GET          0x00000001
#define KSPROPERTY_TYPE_SET          0x00000002
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200
#define KSPROPERTY_TYPE_TOPOLOGY     0x10000000

#define KSEVENT_TYPE_ENABLE         0x00000001
#define KSEVENT_TYPE_ONESHOT        0x00000002
#define KSEVENT_TYPE_ENABLEBUFFERED 0x00000004
#define KSEVENT_TYPE_SETSUPPORT     0x00000100
#define KSEVENT_TYPE_BASICSUPPORT   0x00000200
#define KSEVENT_TYPE_QUERYBUFFER    0x00000400
#define KSEVENT_TYPE_TOPOLOGY       0x10000000

// A property request extended by a pin index: the 24-byte identifier plus two ULONGs makes 32
// bytes, so a handler can take the leading KSPROPERTY of any of these records.
typedef struct {
    KSPROPERTY Property;
    ULONG PinId;
    ULONG Reserved;
} KSP_PIN, *PKSP_PIN;
static_assert(sizeof(KSP_PIN) == 32, "KSP_PIN is 32 bytes");

typedef struct {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
} KSP_NODE, *PKSP_NODE;

typedef struct {
    KSEVENT Event;
    ULONG PinId;
    ULONG Reserved;
} KSE_PIN, *PKSE_PIN;

typedef struct {
    KSEVENT Event;
    ULONG NodeId;
    ULONG Reserved;
} KSE_NODE, *PKSE_NODE;

// A header of a size and an item count that comes before a variable list of items in one buffer.
typedef struct {
    ULONG Size;
    ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;

// The size is 4 + 4 + 24 + 4 + 4 = 40. The identifier's 8-byte alignment falls on offset 8 with no
// padding.
typedef struct {
    ULONG AccessFlags;
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40, "KSPROPERTY_DESCRIPTION is 40 bytes");

// {97E99BA0-BDEA-11CF-A5D6-28DB04C10000}
inline constexpr GUID KSPROPTYPESETID_General = {
    0x97E99BA0, 0xBDEA, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};

// ---------------------------------------------------------------------------
// Data formats and ranges.
// ---------------------------------------------------------------------------
typedef union {
    // Four ULONGs and three GUIDs make 16 + 48 = 64 bytes. Formats and ranges are the same record,
    // so matching code can compare their GUIDs field by field.
    struct {
        ULONG FormatSize;
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;
static_assert(sizeof(KSDATAFORMAT) == 64, "KSDATAFORMAT is 64 bytes");

// The format and range attribute flags share bit 0x2, so one test of Flags serves either record.
#define KSDATAFORMAT_ATTRIBUTES         0x00000002
#define KSDATARANGE_ATTRIBUTES          0x00000002
#define KSDATARANGE_REQUIRED_ATTRIBUTES 0x00000004

#define KSATTRIBUTE_REQUIRED 0x00000001

typedef struct {
    ULONG Size;
    ULONG Flags;
    GUID Attribute;
} KSATTRIBUTE, *PKSATTRIBUTE;
static_assert(sizeof(KSATTRIBUTE) == 24, "KSATTRIBUTE is 24 bytes");

// {00000000-0000-0000-0000-000000000000} as a wildcard in ranges.
// {0F6417D6-C318-11D0-A43F-00A0C9223196}
inline constexpr GUID KSDATAFORMAT_SPECIFIER_NONE = {
    0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {AA797B40-E974-11CF-A5D6-28DB04C10000}
inline constexpr GUID KSDATAFORMAT_TYPE_WILDCARD = GUID_NULL;
// The wildcards are GUID_NULL itself, so a range field counts as a wildcard exactly when it equals
// GUID_NULL.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_WILDCARD = GUID_NULL;
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WILDCARD = GUID_NULL;

// ---------------------------------------------------------------------------
// Pins.
// ---------------------------------------------------------------------------
typedef enum {
    // Dataflow starts at 1, so a zeroed descriptor carries no valid direction.
    KSPIN_DATAFLOW_IN = 1,
    KSPIN_DATAFLOW_OUT,
} KSPIN_DATAFLOW,
    *PKSPIN_DATAFLOW;

typedef enum {
    KSPIN_COMMUNICATION_NONE,
    KSPIN_COMMUNICATION_SINK,
    KSPIN_COMMUNICATION_SOURCE,
    KSPIN_COMMUNICATION_BOTH,
    KSPIN_COMMUNICATION_BRIDGE,
} KSPIN_COMMUNICATION,
    *PKSPIN_COMMUNICATION;

// Each count gives the length of the array in the pointer after it. DataRanges holds pointers, and
// each range they point to states its own full size in FormatSize.
typedef struct {
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    // Reserved and the constrained-range fields share storage, so writing one overwrites the
    // other.
    union {
        LONGLONG Reserved;
        struct {
            ULONG ConstrainedDataRangesCount;
            PKSDATARANGE* ConstrainedDataRanges;
        };
    };
} KSPIN_DESCRIPTOR, *PKSPIN_DESCRIPTOR;

typedef struct {
    ULONG PossibleCount;
    ULONG CurrentCount;
} KSPIN_CINSTANCES, *PKSPIN_CINSTANCES;

typedef struct {
    ULONG PriorityClass;
    ULONG PrioritySubClass;
} KSPRIORITY, *PKSPRIORITY;

#define KSPRIORITY_NORMAL 0x40000000

// The request that creates a pin: followed directly by its data format.
typedef struct {
    // The interface and medium come first, so the pin id starts at offset 48.
    KSPIN_INTERFACE Interface;
    KSPIN_MEDIUM Medium;
    ULONG PinId;
    HANDLE PinToHandle;
    KSPRIORITY Priority;
} KSPIN_CONNECT, *PKSPIN_CONNECT;
// The size is 24 + 24 + 4 = 52 bytes. Four bytes of padding align the 8-byte HANDLE at 56, and the
// two-ULONG priority ends the record at 72.
static_assert(sizeof(KSPIN_CONNECT) == 72, "KSPIN_CONNECT is 72 bytes in 64-bit builds");

// {1A8766A0-62CE-11CF-A5D6-28DB04C10000}
inline constexpr GUID KSINTERFACESETID_Standard = {
    0x1A8766A0, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
// These are Id values for a KSPIN_INTERFACE whose Set is KSINTERFACESETID_Standard.
#define KSINTERFACE_STANDARD_STREAMING        0
#define KSINTERFACE_STANDARD_LOOPED_STREAMING 1
// {4747B320-62CE-11CF-A5D6-28DB04C10000}
inline constexpr GUID KSMEDIUMSETID_Standard = {
    0x4747B320, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
#define KSMEDIUM_TYPE_ANYINSTANCE 0

// The object-class name of a pin in its create request: "{146F1A80-...}\" + KSPIN_CONNECT + KSDATAFORMAT.
#define KSSTRING_Pin u"{146F1A80-4791-11D0-A5D6-28DB04C10000}"

// The states have the values 0 to 3 in the order listed.
typedef enum {
    KSSTATE_STOP,
    KSSTATE_ACQUIRE,
    KSSTATE_PAUSE,
    KSSTATE_RUN,
} KSSTATE,
    *PKSSTATE;

// Node id that stands for the filter itself in a connection.
#define KSFILTER_NODE ((ULONG)-1)

// When FromNode or ToNode is KSFILTER_NODE, the pin number beside it names a pin of the filter
// rather than a pin of a node.
typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, *PKSTOPOLOGY_CONNECTION;

// ---------------------------------------------------------------------------
// Event data a client gives with an enable request.
// ---------------------------------------------------------------------------
#define KSEVENTF_EVENT_HANDLE     0x00000001
// NotificationType holds one of these values and selects which arm of the union below is read: the
// event handle or the semaphore with its adjustment.
#define KSEVENTF_SEMAPHORE_HANDLE 0x00000002

// The ULONG is padded to 8 bytes. The largest arm is a pointer plus two pointer-sized values (24
// bytes), so the record is 32 bytes in 64-bit builds.
typedef struct {
    ULONG NotificationType;
    union {
        struct {
            HANDLE Event;
            ULONG_PTR Reserved[2];
        } EventHandle;
        struct {
            HANDLE Semaphore;
            ULONG Reserved;
            LONG Adjustment;
        } SemaphoreHandle;
        struct {
            PVOID Unused;
            LONG_PTR Alignment[2];
        } Alignment;
    };
} KSEVENTDATA, *PKSEVENTDATA;
static_assert(sizeof(KSEVENTDATA) == 32, "KSEVENTDATA is 32 bytes in 64-bit builds");

// ---------------------------------------------------------------------------
// I/O controls on filter and pin handles (METHOD_NEITHER).
// ---------------------------------------------------------------------------
#ifndef FILE_DEVICE_KS
#define FILE_DEVICE_KS 0x0000002f
#endif
// Each code follows the device-type << 16 | access << 14 | function << 2 | method layout. Property
// is function 0, so 0x2F << 16 | 3 = 0x002F0003, as the assert below checks.
#define IOCTL_KS_PROPERTY      ((FILE_DEVICE_KS << 16) | (0 << 14) | (0x000 << 2) | 3)
#define IOCTL_KS_ENABLE_EVENT  ((FILE_DEVICE_KS << 16) | (0 << 14) | (0x001 << 2) | 3)
#define IOCTL_KS_DISABLE_EVENT ((FILE_DEVICE_KS << 16) | (0 << 14) | (0x002 << 2) | 3)
#define IOCTL_KS_METHOD        ((FILE_DEVICE_KS << 16) | (0 << 14) | (0x003 << 2) | 3)
static_assert(IOCTL_KS_PROPERTY == 0x002F0003, "IOCTL_KS_PROPERTY");

// ---------------------------------------------------------------------------
// Property and event sets.
// ---------------------------------------------------------------------------
// {8C134960-51AD-11CF-878A-94F801C10000}
inline constexpr GUID KSPROPSETID_Pin = {0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
// Each property id is its position in this list, for example CATEGORY = 11 and NAME = 12.
// Inserting or reordering an entry changes every id after it.
typedef enum {
    KSPROPERTY_PIN_CINSTANCES,
    KSPROPERTY_PIN_CTYPES,
    KSPROPERTY_PIN_DATAFLOW,
    KSPROPERTY_PIN_DATARANGES,
    KSPROPERTY_PIN_DATAINTERSECTION,
    KSPROPERTY_PIN_INTERFACES,
    KSPROPERTY_PIN_MEDIUMS,
    KSPROPERTY_PIN_COMMUNICATION,
    KSPROPERTY_PIN_GLOBALCINSTANCES,
    KSPROPERTY_PIN_NECESSARYINSTANCES,
    KSPROPERTY_PIN_PHYSICALCONNECTION,
    KSPROPERTY_PIN_CATEGORY,
    KSPROPERTY_PIN_NAME,
    KSPROPERTY_PIN_CONSTRAINEDDATARANGES,
    KSPROPERTY_PIN_PROPOSEDATAFORMAT,
    KSPROPERTY_PIN_PROPOSEDATAFORMAT2,
} KSPROPERTY_PIN;

// {1464EDA5-6A8F-11D1-9AA7-00A0C9223196}
inline constexpr GUID KSPROPSETID_General = {
    0x1464EDA5, 0x6A8F, 0x11D1, {0x9A, 0xA7, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// The component id is item 0 of KSPROPSETID_General.
typedef enum { KSPROPERTY_GENERAL_COMPONENTID } KSPROPERTY_GENERAL;

// {720D4AC0-7533-11D0-A5D6-28DB04C10000}
inline constexpr GUID KSPROPSETID_Topology = {
    0x720D4AC0, 0x7533, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
typedef enum {
    KSPROPERTY_TOPOLOGY_CATEGORIES,
    KSPROPERTY_TOPOLOGY_NODES,
    KSPROPERTY_TOPOLOGY_CONNECTIONS,
    KSPROPERTY_TOPOLOGY_NAME,
} KSPROPERTY_TOPOLOGY;

// {1D58C920-AC9B-11CF-A5D6-28DB04C10000}
inline constexpr GUID KSPROPSETID_Connection = {
    0x1D58C920, 0xAC9B, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
// The connection ids run STATE = 0, PRIORITY = 1, DATAFORMAT = 2.
typedef enum {
    KSPROPERTY_CONNECTION_STATE,
    KSPROPERTY_CONNECTION_PRIORITY,
    KSPROPERTY_CONNECTION_DATAFORMAT,
} KSPROPERTY_CONNECTION;

// The physical connection a pin reports: the other filter's symbolic link follows.
typedef struct {
    // The sizeof of this record covers only the first WCHAR of the name. The rest of the name runs
    // past the record, so a buffer for it needs the full name length.
    ULONG Size;
    ULONG Pin;
    WCHAR SymbolicLinkName[1];
} KSPIN_PHYSICALCONNECTION, *PKSPIN_PHYSICALCONNECTION;

// ---------------------------------------------------------------------------
// Categories.
// ---------------------------------------------------------------------------
// {6994AD04-93EF-11D0-A3CC-00A0C9223196}
inline constexpr GUID KSCATEGORY_AUDIO = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {65E8773E-8F56-11D0-A3B9-00A0C9223196}
inline constexpr GUID KSCATEGORY_RENDER = {
    0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {65E8773D-8F56-11D0-A3B9-00A0C9223196}
inline constexpr GUID KSCATEGORY_CAPTURE = {
    0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {DDA54A40-1E4C-11D1-A050-405705C10000}
inline constexpr GUID KSCATEGORY_TOPOLOGY = {
    0xDDA54A40, 0x1E4C, 0x11D1, {0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00}};
// {EB115FFC-10C8-4964-831D-6DCB02E6F23F}
inline constexpr GUID KSCATEGORY_REALTIME = {
    0xEB115FFC, 0x10C8, 0x4964, {0x83, 0x1D, 0x6D, 0xCB, 0x02, 0xE6, 0xF2, 0x3F}};

// ---------------------------------------------------------------------------
// The user-mode entry of kernel streaming (ksuser): creates a pin on an open
// filter handle. Returns a Win32 error code (0 on success).
// ---------------------------------------------------------------------------
extern "C" DWORD KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess,
                             PHANDLE ConnectionHandle);
