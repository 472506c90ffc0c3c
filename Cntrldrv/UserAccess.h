/*++
Module: UserAccess.h
    Kernel access to a client's addresses: the addresses a client put into a
    ControlMessage, and the views of driver memory mapped into its process.
    Every such access is made in this module, in the caller's context and
    under exception protection, and returns the exception's status instead
    of touching memory the caller does not own.
--*/
#pragma once

#include <wdm.h>

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS copyFromUser(PVOID kernelDestination, ULONG64 userSource, SIZE_T bytes);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS copyToUser(ULONG64 userDestination, const VOID* kernelSource, SIZE_T bytes);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS writeUserU64(ULONG64 userDestination, ULONG64 value);

// Maps bytes of nonpaged memory at kernel into the calling process (an MDL
// built for it, then a user-mode view). Priority is an MM_PAGE_PRIORITY,
// optionally ORed with MdlMapping* flags. On failure nothing is left behind
// and STATUS_INSUFFICIENT_RESOURCES is returned.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    mapIntoCaller(PVOID kernel, SIZE_T bytes, ULONG priority, PMDL* mdlOut, PVOID* userOut);
