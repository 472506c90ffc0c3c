/*++
Module: avrt.h (simulated platform)
    The multimedia class scheduler service of "avrt.dll": a thread joins a
    task ("Pro Audio", ...) and sets its priority within it. The machine
    records every call (sim/user.h) and can make the DLL absent or failing;
    it schedules every thread alike.
--*/
#pragma once

#include <windows.h>

typedef enum _AVRT_PRIORITY {
    AVRT_PRIORITY_VERYLOW = -2,
    AVRT_PRIORITY_LOW,
    AVRT_PRIORITY_NORMAL,
    AVRT_PRIORITY_HIGH,
    AVRT_PRIORITY_CRITICAL
} AVRT_PRIORITY,
    *PAVRT_PRIORITY;

extern "C" {

HANDLE WINAPI AvSetMmThreadCharacteristicsA(LPCSTR TaskName, LPDWORD TaskIndex);
BOOL WINAPI AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority);
BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle);

}  // extern "C"
