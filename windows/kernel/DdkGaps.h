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
#define MdlMappingNoWrite 0x80000000
#define MdlMappingNoExecute 0x40000000

// Bug check code raised on a corrupted list or an inconsistent object (wdm.h).
#define KERNEL_SECURITY_CHECK_FAILURE 0x00000139

// Bug check code of a fault a driver made (bugcodes.h).
#define DRIVER_VIOLATION 0x00000121
