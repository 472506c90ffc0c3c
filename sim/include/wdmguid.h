/*++
Module: wdmguid.h (simulated platform)
    GUIDs of the Plug and Play interfaces a bus driver answers. On Windows a
    source that defines them includes <initguid.h> first; here each is an
    inline constant, so every includer has it.
--*/
#pragma once

#include <guiddef.h>

// GUID_BUS_INTERFACE_STANDARD {496B8280-6F25-11D0-BEAF-08002BE2092F}
inline constexpr GUID GUID_BUS_INTERFACE_STANDARD = {
    0x496B8280, 0x6F25, 0x11D0, {0xBE, 0xAF, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};
