/*++
Module: unknown.h (simulated platform)
    Kernel-mode spelling of IUnknown: the same interface as user mode's.
--*/
#pragma once

#include <unknwn.h>
