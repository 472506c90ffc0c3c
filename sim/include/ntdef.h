/*++
Module: ntdef.h (simulated platform)
    Basic kernel types with the widths of the 64-bit Windows data model (LLP64:
    LONG and ULONG are 32-bit, pointers 64-bit), status codes, lists, counted
    strings and object attributes.
--*/
#pragma once

#include <cstddef>
#include <cstdint>

#include <guiddef.h>

// ---------------------------------------------------------------------------
// Scalar types. Every width is pinned below: LP64 Linux would make "long"
// 64-bit, which would silently change every record that carries a ULONG.
// ---------------------------------------------------------------------------
#define VOID void
typedef void* PVOID;
typedef const void* PCVOID;
typedef char CHAR;
typedef char CCHAR;
typedef short SHORT;
typedef short CSHORT;
// Fixed at 32 bits through int32_t rather than long, so records carrying LONG keep the same
// offsets on LP64.
typedef int32_t LONG;
typedef int INT;
typedef unsigned int UINT;
typedef unsigned char UCHAR;
typedef unsigned short USHORT;
// Same width rule as LONG; the assertion at the end of this group checks both.
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef int32_t LONG32;
typedef uint32_t ULONG32;
// Pointer-sized integers, 8 bytes in 64-bit builds, so a pointer survives a round trip through
// them.
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR SIZE_T;
typedef LONG_PTR SSIZE_T;
typedef ULONG_PTR KAFFINITY;
// A byte, so any nonzero value is true. Comparing against TRUE misses values such as 2.
typedef UCHAR BOOLEAN;
// char16_t makes WCHAR a UTF-16 unit matching u"" literals, rather than the 4-byte wchar_t of
// Linux.
typedef char16_t WCHAR;
// Signed, so the sign bit (the top bit of the severity) can decide success with a simple >= 0
// test.
typedef LONG NTSTATUS;
typedef ULONG ACCESS_MASK;
typedef PVOID HANDLE;
typedef LONG KPRIORITY;

typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef const CHAR* PCSZ;
typedef UCHAR* PUCHAR;
typedef USHORT* PUSHORT;
typedef SHORT* PSHORT;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef ULONG64* PULONG64;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef ULONG_PTR* PULONG_PTR;
typedef SIZE_T* PSIZE_T;
typedef BOOLEAN* PBOOLEAN;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWCH;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWCH;
typedef const WCHAR* PCWSTR;
typedef NTSTATUS* PNTSTATUS;
typedef HANDLE* PHANDLE;
typedef ACCESS_MASK* PACCESS_MASK;
typedef PVOID* PPVOID;

// These break the build if the typedefs above stop matching the 64-bit Windows widths.
static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4, "LLP64: LONG and ULONG are 32-bit");
static_assert(sizeof(WCHAR) == 2, "WCHAR is UTF-16");
static_assert(sizeof(ULONG_PTR) == sizeof(void*), "ULONG_PTR is pointer-sized");

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define NTAPI
#define NTSYSAPI
#define IN
#define OUT
#define OPTIONAL

// Narrows offsetof to LONG; an offset at or above 2^31 would not fit.
#define FIELD_OFFSET(type, field)               ((LONG)offsetof(type, field))
// Steps back from the address of an embedded field to the start of its enclosing record. For
// example, with field at offset 16 and address 0x1010 the result is 0x1000. This is how a
// LIST_ENTRY found on a list leads back to its owner.
#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address)-offsetof(type, field)))
#define ARGUMENT_PRESENT(p)                     ((p) != NULL)
#define UNREFERENCED_PARAMETER(p)               ((void)(p))
// Valid only for true arrays. Given a pointer, it divides the pointer's size by the element size
// and returns a wrong count without any error.
#define RTL_NUMBER_OF(a)                        (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a)                            RTL_NUMBER_OF(a)

typedef enum _MODE { KernelMode = 0, UserMode = 1, MaximumMode = 2 } MODE;
// A char holding one of the MODE values, 0 or 1.
typedef CCHAR KPROCESSOR_MODE;

// ---------------------------------------------------------------------------
// LARGE_INTEGER: a 64-bit value with 32-bit halves (little-endian).
// ---------------------------------------------------------------------------
typedef union _LARGE_INTEGER {
    // LowPart comes first because the machine is little-endian. The signed HighPart carries the
    // sign: QuadPart −1 reads as LowPart 0xFFFFFFFF and HighPart −1.
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

static_assert(sizeof(LARGE_INTEGER) == 8, "LARGE_INTEGER is 8 bytes");

// ---------------------------------------------------------------------------
// Status codes (Windows values). Severity in the top two bits: 0 success,
// 1 informational, 2 warning, 3 error; NT_SUCCESS is true for the first two.
// ---------------------------------------------------------------------------
#define NT_SUCCESS(Status)     (((NTSTATUS)(Status)) >= 0)
// The shift keeps only the two severity bits. For example, 0x80000005 >> 30 = 2, a warning, and
// 0xC0000001 >> 30 = 3, an error.
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status)     ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status)       ((((ULONG)(Status)) >> 30) == 3)

#define STATUS_SUCCESS                  ((NTSTATUS)0x00000000L)
#define STATUS_WAIT_0                   ((NTSTATUS)0x00000000L)
// Both codes are non-negative, so NT_SUCCESS accepts them. A caller must test for them explicitly
// when a timeout or pending result needs its own handling.
#define STATUS_TIMEOUT                  ((NTSTATUS)0x00000102L)
#define STATUS_PENDING                  ((NTSTATUS)0x00000103L)
// A warning, so NT_SUCCESS is false for it even though a truncated result may have been written.
#define STATUS_BUFFER_OVERFLOW          ((NTSTATUS)0x80000005L)
#define STATUS_DEVICE_BUSY              ((NTSTATUS)0x80000011L)
#define STATUS_NO_MORE_ENTRIES          ((NTSTATUS)0x8000001AL)
#define STATUS_UNSUCCESSFUL             ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED          ((NTSTATUS)0xC0000002L)
#define STATUS_INVALID_INFO_CLASS       ((NTSTATUS)0xC0000003L)
#define STATUS_INFO_LENGTH_MISMATCH     ((NTSTATUS)0xC0000004L)
#define STATUS_ACCESS_VIOLATION         ((NTSTATUS)0xC0000005L)
#define STATUS_INVALID_HANDLE           ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER        ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE           ((NTSTATUS)0xC000000EL)
#define STATUS_INVALID_DEVICE_REQUEST   ((NTSTATUS)0xC0000010L)
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#define STATUS_NO_MEMORY                ((NTSTATUS)0xC0000017L)
#define STATUS_ACCESS_DENIED            ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL         ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH     ((NTSTATUS)0xC0000024L)
#define STATUS_OBJECT_NAME_INVALID      ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND    ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION    ((NTSTATUS)0xC0000035L)
#define STATUS_OBJECT_PATH_NOT_FOUND    ((NTSTATUS)0xC000003AL)
#define STATUS_DATA_OVERRUN             ((NTSTATUS)0xC000003CL)
#define STATUS_DATA_LATE_ERROR          ((NTSTATUS)0xC000003EL)
#define STATUS_SHARING_VIOLATION        ((NTSTATUS)0xC0000043L)
#define STATUS_MUTANT_NOT_OWNED         ((NTSTATUS)0xC0000046L)
#define STATUS_SEMAPHORE_LIMIT_EXCEEDED ((NTSTATUS)0xC0000047L)
#define STATUS_DELETE_PENDING           ((NTSTATUS)0xC0000056L)
#define STATUS_INSUFFICIENT_RESOURCES   ((NTSTATUS)0xC000009AL)
#define STATUS_DEVICE_DATA_ERROR        ((NTSTATUS)0xC000009CL)
#define STATUS_DEVICE_NOT_CONNECTED     ((NTSTATUS)0xC000009DL)
#define STATUS_DEVICE_NOT_READY         ((NTSTATUS)0xC00000A3L)
#define STATUS_IO_TIMEOUT               ((NTSTATUS)0xC00000B5L)
#define STATUS_NOT_SUPPORTED            ((NTSTATUS)0xC00000BBL)
#define STATUS_DEVICE_DOES_NOT_EXIST    ((NTSTATUS)0xC00000C0L)
#define STATUS_CANCELLED                ((NTSTATUS)0xC0000120L)
#define STATUS_INVALID_DEVICE_STATE     ((NTSTATUS)0xC0000184L)
#define STATUS_INVALID_BUFFER_SIZE      ((NTSTATUS)0xC0000206L)
#define STATUS_NOT_FOUND                ((NTSTATUS)0xC0000225L)
#define STATUS_NO_MATCH                 ((NTSTATUS)0xC0000272L)
#define STATUS_DEVICE_REMOVED           ((NTSTATUS)0xC00002B6L)

// ---------------------------------------------------------------------------
// Doubly linked lists with a sentinel head.
// ---------------------------------------------------------------------------
typedef struct _LIST_ENTRY {
    // Flink points to the next entry and Blink to the previous one. The head belongs to the ring,
    // so no link is ever null once the head is initialised.
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

// An empty list is a head whose two links point at itself. Every other list routine requires this
// state first, since they dereference both links unconditionally.
inline void InitializeListHead(PLIST_ENTRY ListHead) { ListHead->Flink = ListHead->Blink = ListHead; }

// True only when the head's forward link points back at the head.
inline BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) { return ListHead->Flink == ListHead; }

// Returns TRUE when the two former neighbours are the same node, which happens when the list held
// only this entry and the head is left alone. The removed entry's own links are not cleared and
// still point into the list.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry)
{
    PLIST_ENTRY flink = Entry->Flink;
    PLIST_ENTRY blink = Entry->Blink;
    blink->Flink = flink;
    flink->Blink = blink;
    return flink == blink;
}

// On an empty list the head itself is returned, so callers check IsListEmpty first.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY entry = ListHead->Flink;
    RemoveEntryList(entry);
    return entry;
}

inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY entry = ListHead->Blink;
    RemoveEntryList(entry);
    return entry;
}

// Sets the new entry's links before the neighbours point at it, so the ring is whole again after
// the last store. The entry must not already be on a list, or that list is corrupted.
inline void InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY blink = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = blink;
    blink->Flink = Entry;
    ListHead->Blink = Entry;
}

// Mirrors InsertTailList on the forward side: the entry becomes the head's Flink and the old first
// entry's Blink.
inline void InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY flink = ListHead->Flink;
    Entry->Flink = flink;
    Entry->Blink = ListHead;
    flink->Blink = Entry;
    ListHead->Flink = Entry;
}

// ---------------------------------------------------------------------------
// Counted strings. Length and MaximumLength are in bytes; Buffer need not be
// NUL-terminated.
// ---------------------------------------------------------------------------
typedef struct _UNICODE_STRING {
    // Length is in bytes without any terminator, so "abc" has Length 6 and three characters.
    // Length must not exceed MaximumLength, and USHORT caps both at 65535 bytes.
    USHORT Length;
    USHORT MaximumLength;
    PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

// The narrow form, where bytes and characters coincide: "abc" has Length 3.
typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;
typedef const ANSI_STRING* PCANSI_STRING;

// ---------------------------------------------------------------------------
// Object attributes: how a named object (here: a registry key) is found.
// ---------------------------------------------------------------------------
#define OBJ_INHERIT          0x00000002L
// Asks for the object name to be matched case-insensitively.
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_KERNEL_HANDLE    0x00000200L

// Length holds the record's own size, which the macro below sets.
typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// The do/while(0) lets the macro stand as a single statement after an if. It always sets
// SecurityQualityOfService to NULL, and the arguments are evaluated once each.
#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = NULL;     \
    } while (0)

// Standard access rights.
#define DELETE                   0x00010000L
#define READ_CONTROL             0x00020000L
#define WRITE_DAC                0x00040000L
#define WRITE_OWNER              0x00080000L
#define SYNCHRONIZE              0x00100000L
// Equals DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER = 0x000F0000. STANDARD_RIGHTS_ALL adds
// SYNCHRONIZE to make 0x001F0000.
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_READ     READ_CONTROL
#define STANDARD_RIGHTS_WRITE    READ_CONTROL
#define STANDARD_RIGHTS_ALL      0x001F0000L
// The generic rights sit in the top four bits, apart from the standard rights in bits 16–20.
#define GENERIC_READ             0x80000000L
#define GENERIC_WRITE            0x40000000L
#define GENERIC_EXECUTE          0x20000000L
#define GENERIC_ALL              0x10000000L
#define MAXIMUM_ALLOWED          0x02000000L
