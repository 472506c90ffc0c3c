/*++
Module: shellapi.h (simulated platform)
    The shell's program launch: ShellExecuteExW starts a program registered
    with the machine by its absolute Windows path as a new simulated process
    (sim/user.h). Nothing goes through a Unix shell.
--*/
#pragma once

#include <windows.h>

#define SEE_MASK_DEFAULT        0x00000000
#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SEE_MASK_FLAG_NO_UI     0x00000400

#define SW_HIDE       0
#define SW_SHOWNORMAL 1
#define SW_NORMAL     1
#define SW_SHOW       5

// hInstApp after a failed launch.
#define SE_ERR_FNF          2
#define SE_ERR_PNF          3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_NOASSOC      31

typedef struct _SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void* lpIDList;
    LPCWSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    union {
        HANDLE hIcon;
        HANDLE hMonitor;
    };
    HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;
static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "SHELLEXECUTEINFOW is 112 bytes in 64-bit builds");

extern "C" {

// cbSize must be sizeof(SHELLEXECUTEINFOW), else ERROR_INVALID_PARAMETER.
// The verb is the default action (null or "open"). A relative path, or an
// absolute one where no program is registered, fails with
// ERROR_FILE_NOT_FOUND (hInstApp SE_ERR_FNF). The program's entry runs on
// the new process's first thread with lpParameters as its command line;
// SEE_MASK_NOCLOSEPROCESS returns a handle to the process in hProcess.
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo);

}  // extern "C"
