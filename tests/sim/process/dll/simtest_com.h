/*++
Module: simtest_com.h
    What the process contract tests and their tiny COM server DLL share:
    class ids, the counter interface, and the DLL's test exports.
--*/
#pragma once

#include <unknwn.h>

// {5C1A7E20-3B4D-4F61-8A2E-1D0C9B8A7F01}: served by the DLL.
inline constexpr CLSID CLSID_SIMTEST_COUNTER = {
    0x5C1A7E20, 0x3B4D, 0x4F61, {0x8A, 0x2E, 0x1D, 0x0C, 0x9B, 0x8A, 0x7F, 0x01}};
// {5C1A7E20-3B4D-4F61-8A2E-1D0C9B8A7F02}: registered for the DLL, which does not serve it.
inline constexpr CLSID CLSID_SIMTEST_UNSERVED = {
    0x5C1A7E20, 0x3B4D, 0x4F61, {0x8A, 0x2E, 0x1D, 0x0C, 0x9B, 0x8A, 0x7F, 0x02}};
// {5C1A7E20-3B4D-4F61-8A2E-1D0C9B8A7F03}
inline constexpr IID IID_ISimTestCounter = {
    0x5C1A7E20, 0x3B4D, 0x4F61, {0x8A, 0x2E, 0x1D, 0x0C, 0x9B, 0x8A, 0x7F, 0x03}};
// {5C1A7E20-3B4D-4F61-8A2E-1D0C9B8A7F04}: an interface nobody implements.
inline constexpr IID IID_ISimTestOther = {0x5C1A7E20, 0x3B4D, 0x4F61, {0x8A, 0x2E, 0x1D, 0x0C, 0x9B, 0x8A, 0x7F, 0x04}};

struct ISimTestCounter : public IUnknown {
    STDMETHOD_(LONG, Increment)() = 0;
};

// Test exports of the DLL (found with GetProcAddress):
//   int SimTestGlobal(void)            the DLL's global
//   void SimTestSetGlobal(int)
//   int SimTestBumpInline(void)        ++ a static of an inline function
//   unsigned SimTestAttachWaitResult(void)  what DllMain's wait for its thread gave
//   unsigned SimTestJoinWorker(void)   waits for that thread; its wait result
// DllMain writes "simtest-com <event>\n" into the debug output for process
// attach and detach and thread attach and detach. Environment:
//   SIMTEST_COM_NO_THREAD_CALLS  DllMain calls DisableThreadLibraryCalls
//   SIMTEST_COM_ATTACH_WAITS     DllMain starts a thread and waits 50 ms for it
using SimTestIntFn = int (*)();
using SimTestSetFn = void (*)(int);
using SimTestUnsignedFn = unsigned (*)();
