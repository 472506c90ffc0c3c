/*++
Module: initguid.h (simulated platform)
    On Windows, makes the GUID declarations that follow into definitions.
    The stand-in's GUIDs are inline constants, defined wherever they are
    declared, so there is nothing to switch.
--*/
#pragma once
