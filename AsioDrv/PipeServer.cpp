/*++
Module: PipeServer.cpp
    The pipe server thread, the reading of its fixed-size messages, and the
    driver instance's answer to them ("sr" a sample-rate change, "lc" a
    buffer-size change, "END" ends the thread).

    The thread runs at the lowest priority and acts on the current instance
    only through a Hold; the instance's driver lock is taken around its
    changes and released before the host is called.
--*/
#include "PipeServer.h"

#include <cstdint>
#include <cstring>

#include "AsioClient.h"
#include "AsioDll.h"
#include "AsioDriver.h"

namespace kolvivu::asio {

namespace {

const char kPipeName[] = "\\\\.\\pipe\\KOLVIVUPipe666";
constexpr DWORD kPipeMessageBytes = 20;
constexpr DWORD kPipeNumberOffset = 2;          // the number follows the two command letters
constexpr DWORD kPipeInstances = 1;             // one client at a time
constexpr DWORD kPipeClientTimeoutMs = 120000;  // a client's default wait for the instance
constexpr SIZE_T kPipeThreadStackBytes = 4096;
// Stopping the thread: cancel its blocking call and wait a little, for at
// most kPipeStopRounds x kPipeStopWaitMs (two seconds) in all.
constexpr int kPipeStopRounds = 200;
constexpr DWORD kPipeStopWaitMs = 10;

HANDLE g_pipeThread = nullptr;  // recorded until the DLL may go (g_serviceLock)
std::atomic<HANDLE> g_pipeHandle{nullptr};
std::atomic<bool> g_pipeStop{false};

// The number of a pipe message: from byte 2 up to byte 19, leading blanks
// and a sign accepted, up to the first character that is not a digit, no
// digits giving 0. A number that does not fit in 32 bits is no number.
bool pipeNumber(const char* message, int64_t* out)
{
    DWORD at = kPipeNumberOffset;
    while (at < kPipeMessageBytes && (message[at] == ' ' || message[at] == '\t')) ++at;
    bool negative = false;
    if (at < kPipeMessageBytes && (message[at] == '+' || message[at] == '-')) negative = message[at++] == '-';
    int64_t value = 0;
    for (; at < kPipeMessageBytes && message[at] >= '0' && message[at] <= '9'; ++at) {
        value = value * 10 + (message[at] - '0');
        if (value > INT32_MAX) return false;
    }
    *out = negative ? -value : value;
    return true;
}

DWORD WINAPI pipeServerThread(LPVOID)
{
    while (!g_pipeStop.load()) {
        HANDLE pipe = CreateNamedPipeA(
            kPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
            kPipeInstances, kPipeMessageBytes, kPipeMessageBytes, kPipeClientTimeoutMs, nullptr);
        if (pipe == INVALID_HANDLE_VALUE || pipe == nullptr) break;
        g_pipeHandle.store(pipe);
        bool connected = ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        if (connected && !g_pipeStop.load()) {
            char message[kPipeMessageBytes] = {};
            DWORD got = 0;
            if (ReadFile(pipe, message, kPipeMessageBytes, &got, nullptr) && got >= kPipeMessageBytes) {
                if (std::memcmp(message, "END", 3) == 0) {
                    g_pipeHandle.store(nullptr);
                    DisconnectNamedPipe(pipe);
                    CloseHandle(pipe);
                    return 0;
                }
                Hold driver;
                if (driver) driver->onPipeMessage(message);
            }
        }
        g_pipeHandle.store(nullptr);
        CloseHandle(pipe);
    }
    return 0;
}

}  // namespace

bool startPipeServerThread()
{
    std::lock_guard<std::mutex> guard(g_serviceLock);
    if (g_pipeThread != nullptr) return true;
    g_pipeStop.store(false);
    g_pipeThread = CreateThread(nullptr, kPipeThreadStackBytes, pipeServerThread, nullptr, 0, nullptr);
    if (g_pipeThread == nullptr) return false;
    SetThreadPriority(g_pipeThread, THREAD_PRIORITY_LOWEST);
    return true;
}

bool stopPipeServerThread()
{
    std::lock_guard<std::mutex> guard(g_serviceLock);
    if (g_pipeThread == nullptr) return true;
    g_pipeStop.store(true);
    for (int round = 0; round < kPipeStopRounds; ++round) {
        CancelSynchronousIo(g_pipeThread);
        if (WaitForSingleObject(g_pipeThread, kPipeStopWaitMs) == WAIT_OBJECT_0) {
            CloseHandle(g_pipeThread);
            g_pipeThread = nullptr;
            g_pipeStop.store(false);
            return true;
        }
    }
    return false;
}

void askPipeServerThreadToEnd()
{
    // The process is ending with the thread inside: ask it to stop and
    // wake it, but wait for nothing under the loader lock.
    // A thread that holds the lock is stopping it already.
    std::unique_lock<std::mutex> guard(g_serviceLock, std::try_to_lock);
    if (guard.owns_lock() && g_pipeThread != nullptr) {
        g_pipeStop.store(true);
        CancelSynchronousIo(g_pipeThread);
    }
}

void AsioDirectSound::onPipeMessage(const char* message)
{
    int64_t number = 0;
    ASIOCallbacks callbacks{};
    if (message[0] == 's' && message[1] == 'r') {
        if (!pipeNumber(message, &number) || !rateInTable(double(number))) return;
        bool tell;
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            tell = takeCallbacks(&callbacks);
        }
        if (!tell) return;
        if (callbacks.sampleRateDidChange != nullptr) callbacks.sampleRateDidChange(double(number));
        if (callbacks.asioMessage != nullptr) callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    } else if (message[0] == 'l' && message[1] == 'c') {
        if (!pipeNumber(message, &number) || number < kMinBufferFrames || number > kMaxBufferFrames ||
            (number & (number - 1)) != 0)
            return;
        bool tell;
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            stream_.stop();
            if (!client::setHardwareBufferFrames(static_cast<uint32_t>(number), 0)) return;
            tell = takeCallbacks(&callbacks);
        }
        if (!tell || callbacks.asioMessage == nullptr) return;
        callbacks.asioMessage(kAsioBufferSizeChange, 0, nullptr, nullptr);
        callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    }
}

}  // namespace kolvivu::asio
