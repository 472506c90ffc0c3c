/*++
Module: window_internal.h (simulated platform, user mode)
    What the user-mode modules share beyond the Win32 names: posting a
    message that carries a record of its own.
--*/
#pragma once

#include <windows.h>

#include <vector>

namespace sim::user {

// Posts the message with lParam pointing at the record, which the machine
// keeps until the message has been dispatched (or its window or thread is
// gone). Never waits for the window's thread. False when the window is gone.
bool postMessageWithRecord(HWND window, UINT message, WPARAM wParam, std::vector<unsigned char> record);

// Whether the window exists (any thread's).
bool windowExists(HWND window);
void releaseThreadQueue();  // the calling thread's windows and queue go

}  // namespace sim::user
