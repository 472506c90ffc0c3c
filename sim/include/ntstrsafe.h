/*++
Module: ntstrsafe.h (simulated platform)
    Bounded string formatting for kernel code. Results: STATUS_SUCCESS,
    STATUS_BUFFER_OVERFLOW (truncated, still NUL-terminated) or
    STATUS_INVALID_PARAMETER (no room at all).
--*/
#pragma once

#include <ntdef.h>

typedef WCHAR* NTSTRSAFE_PWSTR;
typedef const WCHAR* NTSTRSAFE_PCWSTR;
typedef CHAR* NTSTRSAFE_PSTR;
typedef const CHAR* NTSTRSAFE_PCSTR;

#define NTSTRSAFE_MAX_CCH 2147483647

extern "C" {

// Wide formats take %s and %ls as wide strings and %S and %hs as narrow ones.
NTSTATUS RtlStringCbPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszFormat, ...);
NTSTATUS RtlStringCchPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszFormat, ...);
NTSTATUS RtlStringCbPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, ...);

}  // extern "C"
