/*++
Module: portcls.h (Windows build, WaveRT driver)
    The platform's portcls.h, preceded by the two declaration specifiers its
    interfaces name (the user-mode headers define them) and followed by the
    WaveRT stream views, the signal-processing interface and the port's ETW
    helper that mingw-w64's copy lacks, declared from what the WaveRT driver
    uses.
--*/
#pragma once

#ifndef DECLSPEC_NOVTABLE
#define DECLSPEC_NOVTABLE
#endif
#ifndef DECLSPEC_NOTHROW
#define DECLSPEC_NOTHROW
#endif

#include_next <portcls.h>

// The WaveRT stream views, the signal-processing interface, the port's ETW
// helper and the automation table with events, shared with the simulated
// platform.
#include "../../shared/PortClsRt.h"

// The platform's macro assigns the parameter to itself, which a const
// reference parameter (REFCLSID) refuses in C++.
#undef UNREFERENCED_PARAMETER
#define UNREFERENCED_PARAMETER(P) ((void)(P))
