/*++
Module: wdm/pool.h (simulated platform)
    Tagged pool memory as a driver sees it (part of wdm.h). The machine's
    accounting, leak checks and failure injection are its own (sim/pool.h).
--*/
#pragma once

#include <ntdef.h>

typedef enum _POOL_TYPE {
    NonPagedPool = 0,  // executable: every request for it is a verifier violation
    PagedPool = 1,
    NonPagedPoolNx = 512,
} POOL_TYPE;

#define PAGE_SIZE  0x1000
#define PAGE_SHIFT 12

extern "C" {

// Fresh memory is filled with a poison byte, never zeroed: zero-filling is the
// caller's business. Returns NULL when out of memory (or an injected failure).
// Paged pool at DISPATCH_LEVEL, and executable nonpaged pool (NonPagedPool)
// at all, are bug checks.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// Freeing with another tag, twice, or a pointer the pool never handed out is a
// bug check naming the tags involved.
void ExFreePoolWithTag(PVOID P, ULONG Tag);
// Untagged release: for memory another component allocated.
void ExFreePool(PVOID P);

}  // extern "C"
