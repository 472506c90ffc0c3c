/*++
Module: windows.h (simulated platform)
    What a user-mode program includes: Win32 types and error codes, handles,
    events and waits on the virtual clock, threads known to the machine, file
    handles on device interface paths, device I/O control (synchronous and
    overlapped), I/O completion ports and local memory.
--*/
#pragma once

#include <ntdef.h>

#include <wdm/ke.h>

typedef int BOOL;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef unsigned char BYTE;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef unsigned short WORD;
typedef ULONG DWORD;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef HANDLE* LPHANDLE;
typedef HANDLE HLOCAL;
typedef ULONG_PTR DWORD_PTR;
typedef ULONG_PTR* PULONG_PTR_W;

#define WINAPI
// Text literals of the wide (UNICODE) build, the only one this machine has:
// WCHAR is char16_t here, so TEXT("x") is u"x" (L"x" on Windows).
#define __TEXT(quote) u##quote
#define TEXT(quote)   __TEXT(quote)
#define CALLBACK
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INFINITE             0xFFFFFFFF

// Error codes (GetLastError).
#define ERROR_SUCCESS              0L
#define NO_ERROR                   0L
#define ERROR_INVALID_FUNCTION     1L
#define ERROR_FILE_NOT_FOUND       2L
#define ERROR_PATH_NOT_FOUND       3L
#define ERROR_ACCESS_DENIED        5L
#define ERROR_INVALID_HANDLE       6L
#define ERROR_NOT_ENOUGH_MEMORY    8L
#define ERROR_NOT_READY            21L
#define ERROR_BAD_COMMAND          22L
#define ERROR_GEN_FAILURE          31L
#define ERROR_SHARING_VIOLATION    32L
#define ERROR_NOT_SUPPORTED        50L
#define ERROR_INVALID_PARAMETER    87L
#define ERROR_SEM_TIMEOUT          121L
#define ERROR_INSUFFICIENT_BUFFER  122L
#define ERROR_BUSY                 170L
#define ERROR_MORE_DATA            234L
#define WAIT_TIMEOUT               258L
#define ERROR_NO_MORE_ITEMS        259L
#define ERROR_MR_MID_NOT_FOUND     317L
#define ERROR_NO_SUCH_DEVICE       433L
#define ERROR_ABANDONED_WAIT_0     735L
#define ERROR_OPERATION_ABORTED    995L
#define ERROR_IO_INCOMPLETE        996L
#define ERROR_IO_PENDING           997L
#define ERROR_NOACCESS             998L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_NOT_FOUND            1168L
#define ERROR_NO_MATCH             1169L
#define ERROR_NO_SYSTEM_RESOURCES  1450L
#define ERROR_INVALID_USER_BUFFER  1784L

// Waits.
#define WAIT_OBJECT_0    0x00000000L
#define WAIT_ABANDONED_0 0x00000080L
#define WAIT_FAILED      0xFFFFFFFF

// Access, sharing and creation.
#ifndef EVENT_MODIFY_STATE
#define EVENT_QUERY_STATE  0x0001
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS   0x1F0003
#endif
#define FILE_SHARE_READ           0x00000001
#define FILE_SHARE_WRITE          0x00000002
#define CREATE_NEW                1
#define CREATE_ALWAYS             2
#define OPEN_EXISTING             3
#define OPEN_ALWAYS               4
#define FILE_ATTRIBUTE_NORMAL     0x00000080
#define FILE_FLAG_OVERLAPPED      0x40000000
#define CREATE_EVENT_MANUAL_RESET 0x00000001
#define CREATE_EVENT_INITIAL_SET  0x00000002

// Local memory.
#define LMEM_FIXED    0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR          (LMEM_FIXED | LMEM_ZEROINIT)

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Internal holds the status (STATUS_PENDING while the request runs),
// InternalHigh the bytes transferred.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;
static_assert(sizeof(OVERLAPPED) == 32, "OVERLAPPED is 32 bytes in 64-bit builds");

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);

extern "C" {

DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);
ULONG RtlNtStatusToDosError(NTSTATUS Status);

// Handles of the current simulated process. Closing the last handle of a
// device file sends its cleanup request in the closer's process.
BOOL CloseHandle(HANDLE hObject);

// Events are the kernel's event objects behind a handle. Names are not
// supported (a name gives ERROR_INVALID_PARAMETER).
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
HANDLE CreateEventExA(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// Waits on events, threads and files, timed on the virtual clock.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);

// Threads known to the machine, running in the creator's simulated process.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId);

// Device files: paths of enabled device interfaces ("\\?\..." or "\\.\...").
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile);
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                     DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
// Cancels the calling process's outstanding requests on the handle (all of
// them when lpOverlapped is NULL); ERROR_NOT_FOUND when there are none.
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

// Completion ports.
HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR CompletionKey,
                              DWORD NumberOfConcurrentThreads);
BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred, PULONG_PTR lpCompletionKey,
                               LPOVERLAPPED* lpOverlapped, DWORD dwMilliseconds);

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
HLOCAL LocalFree(HLOCAL hMem);

}  // extern "C"

#ifndef CTL_CODE
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#endif
#ifndef METHOD_BUFFERED
#define METHOD_BUFFERED   0
#define METHOD_IN_DIRECT  1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER    3
#define FILE_ANY_ACCESS   0
#define FILE_READ_ACCESS  0x0001
#define FILE_WRITE_ACCESS 0x0002
#endif

// ===========================================================================
// Named pipes, windows with their message queues and device notifications
// (sim/user/pipes.cpp, sim/user/windows_msg.cpp, sim/user/devnotify.cpp).
// ===========================================================================

#define ERROR_INVALID_DATA          13L
#define ERROR_BROKEN_PIPE           109L
#define ERROR_INVALID_NAME          123L
#define ERROR_PIPE_BUSY             231L
#define ERROR_NO_DATA               232L
#define ERROR_PIPE_NOT_CONNECTED    233L
#define ERROR_PIPE_CONNECTED        535L
#define ERROR_PIPE_LISTENING        536L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#define ERROR_CLASS_ALREADY_EXISTS  1410L

typedef ULONG_PTR UINT_PTR;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;

// Opaque handle types (declared, never defined: only their pointers exist).
struct HWND__;
typedef struct HWND__* HWND;
struct HINSTANCE__;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
struct HICON__;
typedef struct HICON__* HICON;
typedef HICON HCURSOR;
struct HBRUSH__;
typedef struct HBRUSH__* HBRUSH;
struct HMENU__;
typedef struct HMENU__* HMENU;
typedef PVOID HDEVNOTIFY;

// Named pipes: byte streams between local processes of the machine. Only
// blocking (synchronous) I/O; the buffer sizes are advisory, as on Windows.
#define PIPE_ACCESS_INBOUND        0x00000001
#define PIPE_ACCESS_OUTBOUND       0x00000002
#define PIPE_ACCESS_DUPLEX         0x00000003
#define PIPE_WAIT                  0x00000000
#define PIPE_READMODE_BYTE         0x00000000
#define PIPE_TYPE_BYTE             0x00000000
#define PIPE_ACCEPT_REMOTE_CLIENTS 0x00000000
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008
#define PIPE_UNLIMITED_INSTANCES   255

// Windows and messages.
typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagWNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
} WNDCLASSA, *PWNDCLASSA, *NPWNDCLASSA, *LPWNDCLASSA;
static_assert(sizeof(WNDCLASSA) == 72, "WNDCLASSA is 72 bytes in 64-bit builds");

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT, *NPPOINT, *LPPOINT;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *PMSG, *NPMSG, *LPMSG;
static_assert(sizeof(MSG) == 48, "MSG is 48 bytes in 64-bit builds");

#define WM_NULL           0x0000
#define WM_DESTROY        0x0002
#define WM_QUIT           0x0012
#define WM_NCDESTROY      0x0082
#define WM_POWERBROADCAST 0x0218
#define WM_DEVICECHANGE   0x0219
#define WM_USER           0x0400

#define PM_NOREMOVE 0x0000
#define PM_REMOVE   0x0001

#define QS_POSTMESSAGE    0x0008
#define QS_SENDMESSAGE    0x0040
#define QS_ALLPOSTMESSAGE 0x0100
#define QS_ALLINPUT       0x1CFF

#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000

extern "C" {

// A server instance of "\\.\pipe\name". Every instance of a name counts
// against the first instance's limit; one more fails with ERROR_PIPE_BUSY.
HANDLE CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances, DWORD nOutBufferSize,
                        DWORD nInBufferSize, DWORD nDefaultTimeOut, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// Waits for a client. A client that connected before the call gives FALSE
// with ERROR_PIPE_CONNECTED (ERROR_NO_DATA when it has already gone again).
BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped);
// Ends the connection: unread data is lost, the client's calls fail with
// ERROR_PIPE_NOT_CONNECTED; the instance takes a client again after the next
// ConnectNamedPipe.
BOOL DisconnectNamedPipe(HANDLE hNamedPipe);
// Pipe handles only. A read returns what is there, up to the size asked,
// and blocks while nothing is; a closed peer gives ERROR_BROKEN_PIPE (read)
// or ERROR_NO_DATA (write).
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);
// Wakes the thread from the blocking pipe call it is in (that call fails with
// ERROR_OPERATION_ABORTED); ERROR_NOT_FOUND when it is in none, so a stopping
// thread sets its stop flag first and cancels until it has ended.
BOOL CancelSynchronousIo(HANDLE hThread);

// Window classes belong to the registering simulated process.
ATOM RegisterClassA(const WNDCLASSA* lpWndClass);
// A window belongs to the thread that creates it: its messages run only when
// that thread pumps, only that thread may destroy it, and it is destroyed
// when that thread ends. There is no desktop: parents, sizes and styles are
// recorded nowhere, and nothing is ever shown.
HWND CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y, int nWidth,
                     int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL DestroyWindow(HWND hWnd);
BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
LRESULT DispatchMessageA(const MSG* lpMsg);
BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Another thread's window: waits until that thread pumps its messages.
LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Returns WAIT_OBJECT_0 + nCount when a message arrived since the thread
// last looked at its queue (GetMessageA or PeekMessageA).
DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                DWORD dwWakeMask);

// Device-interface arrivals and removals of one interface class (filter:
// DEV_BROADCAST_DEVICEINTERFACE_A of <dbt.h>), posted to the window's thread
// as WM_DEVICECHANGE with a broadcast record that lives until the message is
// dispatched.
HDEVNOTIFY RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle);

}  // extern "C"

// ---------------------------------------------------------------------------
// Modules, the registry, processes, thread priority, time and debug output
// (sim/user: loader.cpp, user_registry.cpp, process_end.cpp, threads.cpp).
// ---------------------------------------------------------------------------
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef struct HWND__* HWND;
typedef LONG LSTATUS;
typedef ACCESS_MASK REGSAM;
typedef LONG_PTR INT_PTR;
typedef INT_PTR(WINAPI* FARPROC)();
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;

#define ERROR_MOD_NOT_FOUND     126L
#define ERROR_PROC_NOT_FOUND    127L
#define ERROR_BAD_EXE_FORMAT    193L
#define ERROR_DLL_INIT_FAILED   1114L
#define ERROR_NO_ASSOCIATION    1155L
#define ERROR_INVALID_TASK_NAME 1550L

// DllMain reasons.
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH  2
#define DLL_THREAD_DETACH  3

#define GET_MODULE_HANDLE_EX_FLAG_PIN                0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS       0x00000004

#define THREAD_PRIORITY_IDLE          (-15)
#define THREAD_PRIORITY_LOWEST        (-2)
#define THREAD_PRIORITY_BELOW_NORMAL  (-1)
#define THREAD_PRIORITY_NORMAL        0
#define THREAD_PRIORITY_ABOVE_NORMAL  1
#define THREAD_PRIORITY_HIGHEST       2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN  (0x7FFFFFFF)

#define PROCESS_TERMINATE        0x0001
#define THREAD_SET_INFORMATION   0x0020
#define THREAD_QUERY_INFORMATION 0x0040

// Registry roots; value types and key rights as the kernel's registry has them.
#define HKEY_CLASSES_ROOT       ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER       ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE      ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define REG_NONE                0
#define REG_SZ                  1
#define REG_EXPAND_SZ           2
#define REG_BINARY              3
#define REG_DWORD               4
#define REG_MULTI_SZ            7
#define REG_QWORD               11
#define KEY_QUERY_VALUE         0x0001
#define KEY_SET_VALUE           0x0002
#define KEY_CREATE_SUB_KEY      0x0004
#define KEY_ENUMERATE_SUB_KEYS  0x0008
#define KEY_NOTIFY              0x0010
#define KEY_READ                0x20019
#define KEY_WRITE               0x20006
#define KEY_ALL_ACCESS          0xF003F
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE     0x00000001L
#define REG_CREATED_NEW_KEY     0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

extern "C" {

// DLLs registered with the machine by Windows path (sim/user.h). An
// absolute path names one file; a bare name is looked up among the
// process's loaded DLLs, then System32 ("avrt.dll"), then the registered
// DLLs of that file name. DllMain runs under the process's loader lock,
// which thread start and exit take too.
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
BOOL FreeLibrary(HMODULE hLibModule);
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule);
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
BOOL DisableThreadLibraryCalls(HMODULE hLibModule);

// The registry tree of the machine; HKEY_CLASSES_ROOT reads the user's
// classes first, then the machine's, and writes the machine's. Results are
// error codes; the last error is left alone.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition);
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData);
LSTATUS RegCloseKey(HKEY hKey);
// The name of a key's subkey by index, subkeys in the order of their names;
// ERROR_NO_MORE_ITEMS past the last. The class and the time are not kept.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME;
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);

// Ends the process of a process handle (ShellExecuteExW gives one): its
// threads stop where they next enter the machine, then its handles close in
// it. A thread that ends its own process does not return.
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);

// On the virtual clock.
void Sleep(DWORD dwMilliseconds);
// Recorded per thread; the machine schedules every thread alike.
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
int GetThreadPriority(HANDLE hThread);
// Into the machine's captured debug output (sim::debugOutput).
void OutputDebugStringA(LPCSTR lpOutputString);

// The panel's additions: the program's own module, WinExec (recorded, starts
// nothing, answers ERROR_FILE_NOT_FOUND) and the power broadcasts that
// every window receives around a system sleep.
#define PBT_APMSUSPEND       0x0004
#define PBT_APMRESUMESUSPEND 0x0007
// nullptr: the calling process's program. Named modules: not kept here.
HMODULE GetModuleHandleA(LPCSTR lpModuleName);
UINT WinExec(LPCSTR lpCmdLine, UINT uCmdShow);

}  // extern "C"
