/*++
Module: wdm/rtl.h (simulated platform)
    Run-time library routines the drivers use: counted strings, memory
    helpers, debug printing and the assertion and pageable-code checks.
--*/
#pragma once

#include <ntdef.h>

#include <cstring>

extern "C" {

// ---------------------------------------------------------------------------
// Counted strings.
// ---------------------------------------------------------------------------
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
void RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString);
// Copies as many bytes as the destination holds; NUL-terminates when room.
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
// Releases a string buffer that a system routine allocated from pool.
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);

// Number of leading bytes that are equal.
SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length);

// ---------------------------------------------------------------------------
// Debug output, captured by the machine. Formats follow the Windows
// conventions: l is 32-bit, ll and I64 64-bit, I pointer-sized; %s
// narrow, %S %ls %ws wide, %wZ a PUNICODE_STRING, %Z a PANSI_STRING.
// ---------------------------------------------------------------------------
ULONG DbgPrint(PCSTR Format, ...);
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);

// Ends the system at once (a bug check of the machine naming the code).
VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR Parameter1, ULONG_PTR Parameter2, ULONG_PTR Parameter3,
                  ULONG_PTR Parameter4);

// What ASSERT calls: a bug check naming the expression and where it failed
// (checked builds stop on it too). The message is not used.
VOID RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber, PSTR MutableMessage);
// What PAGED_CODE calls: running the named routine above APC_LEVEL is a bug
// check naming it and the level.
VOID RtlCheckPageableCode(PCSTR RoutineName);

}  // extern "C"

#define KERNEL_SECURITY_CHECK_FAILURE 0x139

#define DPFLTR_IHVAUDIO_ID   79
#define DPFLTR_IHVDRIVER_ID  77
#define DPFLTR_ERROR_LEVEL   0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL   2
#define DPFLTR_INFO_LEVEL    3

#define RtlZeroMemory(Destination, Length)         std::memset((Destination), 0, (Length))
#define RtlFillMemory(Destination, Length, Fill)   std::memset((Destination), (Fill), (Length))
#define RtlCopyMemory(Destination, Source, Length) std::memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) std::memmove((Destination), (Source), (Length))
#define RtlEqualMemory(Source1, Source2, Length)   (std::memcmp((Source1), (Source2), (Length)) == 0)

// A failed assertion is a bug check (checked builds stop on it too).
#define ASSERT(e)    ((e) ? (void)0 : RtlAssert((PVOID) #e, (PVOID)__FILE__, __LINE__, nullptr))
#define NT_ASSERT(e) ASSERT(e)
// Marks code that may touch pageable memory: running it above APC_LEVEL is a
// bug check.
#define PAGED_CODE() RtlCheckPageableCode(__func__)
