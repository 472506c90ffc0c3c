/*++
Module: drmk.h (simulated platform)
    Content rights of audio streams: the rights record and the stream
    interface through which a port hands a stream its content identifier.
--*/
#pragma once

#include <ks.h>
#include <unknown.h>

typedef struct tagDRMRIGHTS {
    BOOL CopyProtect;
    ULONG Reserved;
    BOOL DigitalOutputDisable;
} DRMRIGHTS, *PDRMRIGHTS;
typedef const DRMRIGHTS* PCDRMRIGHTS;
static_assert(sizeof(DRMRIGHTS) == 12, "DRMRIGHTS is three words");

#define DEFINE_DRMRIGHTS_DEFAULT(DrmRights) const DRMRIGHTS DrmRights = {FALSE, 0, FALSE}

// {1915C967-3299-48CB-A3E4-69FD1D1B306E}
inline constexpr IID IID_IDrmAudioStream = {
    0x1915C967, 0x3299, 0x48CB, {0xA3, 0xE4, 0x69, 0xFD, 0x1D, 0x1B, 0x30, 0x6E}};

struct IDrmAudioStream : public IUnknown {
    STDMETHOD_(NTSTATUS, SetContentId)(ULONG contentId, PCDRMRIGHTS drmRights) = 0;
};
typedef IDrmAudioStream* PDRMAUDIOSTREAM;
