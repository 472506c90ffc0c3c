/*++
Module: mmsystem.h (simulated platform)
    The multimedia timer's clock: milliseconds of the machine's virtual
    clock since it started.
--*/
#pragma once

#include <windows.h>

extern "C" {

DWORD timeGetTime(void);

}  // extern "C"
