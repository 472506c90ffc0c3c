/*++
Module: DdkGaps.h
    Names that the Windows driver kit defines and the mingw-w64 driver-kit
    headers lack, with the driver kit's values. Forced into every kernel-mode
    compilation of the Windows build (after nothing, before everything), so
    driver sources include only the platform's own headers.
--*/
#pragma once

// Minor function of IRP_MJ_PNP (wdm.h).
#define IRP_MN_QUERY_LEGACY_BUS_INFORMATION 0x18

// Flags ORed into the priority of MmMapLockedPagesSpecifyCache and
// MmGetSystemAddressForMdlSafe (wdm.h).
#define MdlMappingNoWrite   0x80000000
#define MdlMappingNoExecute 0x40000000

// Bug check code raised on a corrupted list or an inconsistent object (wdm.h).
#define KERNEL_SECURITY_CHECK_FAILURE 0x00000139

// Bug check code of a fault a driver made (bugcodes.h).
#define DRIVER_VIOLATION 0x00000121

// The 64-bit interlocked increment, which the driver kit gives 32-bit
// drivers too and mingw-w64's 32-bit driver-kit headers lack: a loop of
// eight-byte compare-exchanges (a first read that tears only costs a turn).
#if defined(_X86_) && !defined(_WIN64)
static __inline__ long long kolvivuInterlockedIncrement64(long long volatile* addend)
{
    long long seen = *addend;
    for (;;) {
        const long long before = __sync_val_compare_and_swap(addend, seen, seen + 1);
        if (before == seen) return seen + 1;
        seen = before;
    }
}
#define InterlockedIncrement64 kolvivuInterlockedIncrement64
#endif
