/*++
Module: cfgmgr32.h (simulated platform)
    The configuration manager's device-interface lists: the paths of the
    interfaces of one class as one multi-string.
--*/
#pragma once

#include <windows.h>

typedef DWORD CONFIGRET;
typedef CHAR* DEVINSTID_A;
typedef HANDLE HMACHINE;

#define CR_SUCCESS         0x00000000
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG    0x00000004
#define CR_BUFFER_SMALL    0x0000001A

#define CM_GET_DEVICE_INTERFACE_LIST_PRESENT     0x00000000
#define CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES 0x00000001

extern "C" {

// Length in characters, the closing NUL of the list included (1 for none).
CONFIGRET CM_Get_Device_Interface_List_SizeA(PULONG pulLen, GUID* InterfaceClassGuid, DEVINSTID_A pDeviceID,
                                             ULONG ulFlags);
CONFIGRET CM_Get_Device_Interface_ListA(GUID* InterfaceClassGuid, DEVINSTID_A pDeviceID, PCHAR Buffer, ULONG BufferLen,
                                        ULONG ulFlags);
CONFIGRET CM_Get_Device_Interface_List_Size_ExA(PULONG pulLen, GUID* InterfaceClassGuid, DEVINSTID_A pDeviceID,
                                                ULONG ulFlags, HMACHINE hMachine);
CONFIGRET CM_Get_Device_Interface_List_ExA(GUID* InterfaceClassGuid, DEVINSTID_A pDeviceID, PCHAR Buffer,
                                           ULONG BufferLen, ULONG ulFlags, HMACHINE hMachine);

}  // extern "C"
