/*++
Module: ksmedia.h (Windows build, WaveRT driver)
    The platform's ksmedia.h, preceded by what it needs in kernel mode and
    followed by the real-time audio and signal-processing records that
    mingw-w64's copy lacks, declared from what the WaveRT driver uses.
--*/
#pragma once

// The platform header names TCHAR in a record the driver never uses.
#ifndef _TCHAR_DEFINED
#define _TCHAR_DEFINED
typedef wchar_t TCHAR;
#endif

#include_next <ksmedia.h>

// The extensible data format, the real-time audio records, the pin-capability
// events and the signal-processing modes, shared with the simulated platform.
#include "../../shared/KsRtAudio.h"

// The pin property that follows KSPROPERTY_PIN_PROPOSEDATAFORMAT.
inline constexpr KSPROPERTY_PIN KSPROPERTY_PIN_PROPOSEDATAFORMAT2 =
    (KSPROPERTY_PIN)(KSPROPERTY_PIN_PROPOSEDATAFORMAT + 1);
