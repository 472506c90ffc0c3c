/*++
Module: ntifs.h (simulated platform)
    What a driver takes from the file-system kit's header beyond wdm.h:
    attaching the current thread to another process's address space, for
    work on that process's user views (a clean-up running in another
    process). Pairs nest; the state records what to return to.
--*/
#pragma once

#include <wdm.h>

extern "C" {

typedef struct _KAPC_STATE {
    PVOID SimPreviousProcess;  // the thread's process before the attach
    BOOLEAN SimAttached;
} KAPC_STATE, *PKAPC_STATE, *PRKAPC_STATE;
VOID KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState);
VOID KeUnstackDetachProcess(PRKAPC_STATE ApcState);

}  // extern "C"
