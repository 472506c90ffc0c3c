/*++
Module: winerror.h (simulated platform)
    HRESULT and the COM result codes that user-mode and kernel-mode COM
    objects of this machine return.
--*/
#pragma once

#include <ntdef.h>

#ifndef HRESULT_DEFINED
#define HRESULT_DEFINED
typedef LONG HRESULT;
#endif

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr)    (((HRESULT)(hr)) < 0)

#define S_OK                      ((HRESULT)0L)
#define S_FALSE                   ((HRESULT)1L)
#define E_NOTIMPL                 ((HRESULT)0x80004001L)
#define E_NOINTERFACE             ((HRESULT)0x80004002L)
#define E_POINTER                 ((HRESULT)0x80004003L)
#define E_FAIL                    ((HRESULT)0x80004005L)
#define E_UNEXPECTED              ((HRESULT)0x8000FFFFL)
#define E_OUTOFMEMORY             ((HRESULT)0x8007000EL)
#define E_INVALIDARG              ((HRESULT)0x80070057L)
#define CLASS_E_NOAGGREGATION     ((HRESULT)0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#define REGDB_E_CLASSNOTREG       ((HRESULT)0x80040154L)
#define CO_E_NOTINITIALIZED       ((HRESULT)0x800401F0L)

// Win32 error codes as HRESULTs, and the COM library's own (sim/user/com.cpp).
#define FACILITY_WIN32 7
#define HRESULT_FROM_WIN32(x) \
    ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x)&0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000)))
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9L)
