/*++
Module: objbase.h (simulated platform)
    COM for user-mode programs: initialisation, in-process servers created
    by class id from the registry (HKEY_CLASSES_ROOT\CLSID\{id}\InprocServer32),
    the server DLL's two exports, and freeing the servers nobody uses.
--*/
#pragma once

#include <unknwn.h>
#include <windows.h>

#ifndef STDAPICALLTYPE
#define STDAPICALLTYPE
#endif
#define STDAPI        extern "C" HRESULT STDAPICALLTYPE
#define STDAPI_(type) extern "C" type STDAPICALLTYPE

// Class contexts: only in-process servers exist on this machine.
#define CLSCTX_INPROC_SERVER  0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER   0x4
#define CLSCTX_REMOTE_SERVER  0x10
#define CLSCTX_ALL            (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

// Per thread: the first call gives S_OK, every further one S_FALSE; each
// successful call is matched by one CoUninitialize.
STDAPI CoInitialize(LPVOID pvReserved);
STDAPI_(void) CoUninitialize(void);

// Looks the class up in the registry, loads its DLL in the calling process
// (once; COM holds it), asks its DllGetClassObject for IClassFactory and
// creates the object with the interface id the caller gave. The calling
// thread must have initialised COM.
STDAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);

// Unloads each server DLL of the calling process whose DllCanUnloadNow
// answers S_OK; a DLL without that export stays.
STDAPI_(void) CoFreeUnusedLibraries(void);

// What an in-process server exports.
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
STDAPI DllCanUnloadNow(void);
