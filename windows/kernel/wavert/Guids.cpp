/*++
Module: Guids.cpp (Windows build, WaveRT driver)
    Storage of the GUIDs that the platform's kernel-streaming, port class and
    DRM headers declare and the WaveRT driver names: those declared with
    DEFINE_GUID through initguid.h, those declared as named GUID structures
    from the values the headers give them.
--*/
#include <initguid.h>

#include <portcls.h>
#include <ksmedia.h>
#include <drmk.h>

#define WDMRT_GUID_STORAGE(name) extern "C" const GUID name = {STATIC_##name}

WDMRT_GUID_STORAGE(KSAUDFNAME_RECORDING_CONTROL);
WDMRT_GUID_STORAGE(KSCATEGORY_AUDIO);
WDMRT_GUID_STORAGE(KSDATAFORMAT_SPECIFIER_DSOUND);
WDMRT_GUID_STORAGE(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
WDMRT_GUID_STORAGE(KSDATAFORMAT_SUBTYPE_PCM);
WDMRT_GUID_STORAGE(KSDATAFORMAT_TYPE_AUDIO);
WDMRT_GUID_STORAGE(KSNODETYPE_ADC);
WDMRT_GUID_STORAGE(KSNODETYPE_LINE_CONNECTOR);
WDMRT_GUID_STORAGE(KSNODETYPE_SPEAKER);
WDMRT_GUID_STORAGE(KSPROPSETID_General);
WDMRT_GUID_STORAGE(KSPROPSETID_Pin);
WDMRT_GUID_STORAGE(KSPROPTYPESETID_General);
