/*++
Module: pipes.cpp (simulated platform, user mode)
    Named pipes between the simulated processes of this machine: server
    instances with their limit and states, clients that open them with
    CreateFileA, blocking reads and writes, and CancelSynchronousIo.

How it works
------------
The bytes travel over a connected pair of Unix-domain stream sockets (local
only: nothing listens beyond this OS process). Each server instance owns a
listening socket in the abstract namespace whose name carries the OS process
id and a serial of the machine, so two test processes never meet. A client's
CreateFileA connects to a free instance and the connection is accepted at
once; the server learns of it through the instance's event.

Every blocking call waits in a machine wait, never in the socket: the
sockets are non-blocking, and each side signals the other's events after it
wrote, read or closed. So settle() sees a thread blocked in a pipe call as
blocked, and CancelSynchronousIo can wake it.

Instance states, as on Windows:
    Listening     created, or after ConnectNamedPipe: a client may connect
    Connected     a client is connected
    Closing       the client closed its handle: the server reads what is
                  left, then ERROR_BROKEN_PIPE; no client may connect
    Disconnected  after DisconnectNamedPipe: no client may connect until the
                  next ConnectNamedPipe
--*/
#include "../io/io_internal.h"

#include <windows.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

namespace sim {
namespace io {
namespace {

// Both sides of one connection. Index 0 is the server, 1 the client.
struct Connection {
    int fd[2] = {-1, -1};
    KEVENT readable[2];  // set for side i when data, end of data or a change may be there
    KEVENT writable[2];  // set for side i when room may be there
    bool closed[2] = {false, false};
    bool disconnected = false;  // the server ended the connection

    Connection()
    {
        for (int i = 0; i < 2; ++i) {
            KeInitializeEvent(&readable[i], NotificationEvent, FALSE);
            KeInitializeEvent(&writable[i], NotificationEvent, FALSE);
        }
    }
    ~Connection()
    {
        for (int side : fd) {
            if (side >= 0) {
                ::close(side);
            }
        }
    }
    void wake(int side)
    {
        KeSetEvent(&readable[side], IO_NO_INCREMENT, FALSE);
        KeSetEvent(&writable[side], IO_NO_INCREMENT, FALSE);
    }
};

enum class State { Listening, Connected, Closing, Disconnected };

struct PipeName;

struct Instance {
    PipeName* name = nullptr;
    int listenFd = -1;
    std::string address;  // abstract socket name
    State state = State::Listening;
    bool rejectRemote = false;
    bool canRead = true;
    bool canWrite = true;
    KEVENT clientArrived;  // signalled by a client's connect
    std::shared_ptr<Connection> connection;
};

struct PipeName {
    DWORD maxInstances = 1;
    std::vector<Instance*> instances;
};

// One pipe handle's object: a server instance or a client end.
struct PipeEnd {
    bool server = false;
    Instance* instance = nullptr;            // server
    std::shared_ptr<Connection> connection;  // client
    bool canRead = true;
    bool canWrite = true;
};

// A known thread in a blocking pipe call, for CancelSynchronousIo.
struct CancelSlot {
    KEVENT cancel;
};

// Guards the names, the instances' state and connections and the slots.
// Never held across a wait.
std::mutex g_pipeLock;
std::map<std::string, PipeName>& names()
{
    static auto* table = new std::map<std::string, PipeName>();
    return *table;
}
std::map<Thread*, CancelSlot*>& slots()
{
    static auto* table = new std::map<Thread*, CancelSlot*>();
    return *table;
}
std::atomic<uint64_t> g_serial{0};

void destroyPipeEnd(void* body);
OBJECT_TYPE g_pipeType = {"NamedPipe", &destroyPipeEnd};

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

std::string lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return text;
}

// "\\server\pipe\name" into server and name (case kept in the name's key
// only as lower case: pipe names compare without case).
bool splitPipePath(const char* path, std::string* server, std::string* name)
{
    std::string text(path);
    if (text.size() < 2 || text[0] != '\\' || text[1] != '\\') {
        return false;
    }
    size_t serverEnd = text.find('\\', 2);
    if (serverEnd == std::string::npos || serverEnd == 2) {
        return false;
    }
    const std::string prefix = "\\pipe\\";
    if (lower(text.substr(serverEnd, prefix.size())) != prefix) {
        return false;
    }
    *server = lower(text.substr(2, serverEnd - 2));
    *name = lower(text.substr(serverEnd + prefix.size()));
    return !name->empty();
}

sockaddr_un socketAddress(const std::string& address, socklen_t* length)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Abstract namespace: a leading zero byte, no file.
    std::memcpy(addr.sun_path + 1, address.data(), address.size());
    *length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + address.size());
    return addr;
}

PipeEnd* referencePipe(HANDLE handle)
{
    void* object = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        !NT_SUCCESS(referenceHandle(currentProcess(), handle, &g_pipeType, 0, &object))) {
        return nullptr;
    }
    return static_cast<PipeEnd*>(object);
}

// Waits for the event or a cancel of the calling thread's synchronous I/O.
// False when cancelled.
bool waitOrCancel(PKEVENT event)
{
    Thread* thread = currentThread();
    if (thread == nullptr) {
        // A thread the machine did not start has no handle to cancel it by.
        KeWaitForSingleObject(event, UserRequest, UserMode, FALSE, nullptr);
        return true;
    }
    CancelSlot slot;
    KeInitializeEvent(&slot.cancel, NotificationEvent, FALSE);
    {
        std::lock_guard<std::mutex> guard(g_pipeLock);
        slots()[thread] = &slot;
    }
    PVOID objects[2] = {event, &slot.cancel};
    NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, UserRequest, UserMode, FALSE, nullptr, nullptr);
    {
        std::lock_guard<std::mutex> guard(g_pipeLock);
        slots().erase(thread);
    }
    return status == STATUS_WAIT_0;
}

// Lock held: one side is gone (its handle closed, or the server ended the
// connection). Its socket is shut down, not closed, so that a call still
// using the descriptor never meets a reused one; the socket closes with the
// connection. The other side's waits wake to find out.
void closeSide(Connection& connection, int side)
{
    if (!connection.closed[side]) {
        ::shutdown(connection.fd[side], SHUT_RDWR);
        connection.closed[side] = true;
    }
    connection.wake(1 - side);
}

void destroyPipeEnd(void* body)
{
    auto* end = static_cast<PipeEnd*>(body);
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> guard(g_pipeLock);
        if (end->server) {
            Instance* instance = end->instance;
            connection = std::move(instance->connection);
            if (connection) {
                closeSide(*connection, 0);
            }
            PipeName* name = instance->name;
            name->instances.erase(std::find(name->instances.begin(), name->instances.end(), instance));
            if (name->instances.empty()) {
                for (auto it = names().begin(); it != names().end(); ++it) {
                    if (&it->second == name) {
                        names().erase(it);
                        break;
                    }
                }
            }
            ::close(instance->listenFd);
            delete instance;
        } else {
            connection = std::move(end->connection);
            if (connection) {
                closeSide(*connection, 1);
                // The instance (if it still serves this connection) now
                // holds the client's leftovers only.
                for (auto& entry : names()) {
                    for (Instance* instance : entry.second.instances) {
                        if (instance->connection == connection && instance->state == State::Connected) {
                            instance->state = State::Closing;
                        }
                    }
                }
            }
        }
    }
    delete end;
}

// Lock not held. side: 0 server, 1 client.
BOOL readSide(const std::shared_ptr<Connection>& connection, int side, LPVOID buffer, DWORD length, LPDWORD bytesRead)
{
    for (;;) {
        int fd;
        {
            std::lock_guard<std::mutex> guard(g_pipeLock);
            if (connection->closed[side] || (side == 1 && connection->disconnected)) {
                return fail(ERROR_PIPE_NOT_CONNECTED);
            }
            fd = connection->fd[side];
            // Cleared before looking, so a write after the look wakes the wait.
            KeClearEvent(&connection->readable[side]);
        }
        if (length == 0) {
            return TRUE;
        }
        ssize_t got = ::recv(fd, buffer, length, MSG_DONTWAIT);
        if (got > 0) {
            *bytesRead = DWORD(got);
            KeSetEvent(&connection->writable[1 - side], IO_NO_INCREMENT, FALSE);
            return TRUE;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            std::lock_guard<std::mutex> guard(g_pipeLock);
            return fail(side == 1 && connection->disconnected ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE);
        }
        if (errno == EINTR) {
            continue;
        }
        if (!waitOrCancel(&connection->readable[side])) {
            return fail(ERROR_OPERATION_ABORTED);
        }
    }
}

BOOL writeSide(const std::shared_ptr<Connection>& connection, int side, LPCVOID buffer, DWORD length,
               LPDWORD bytesWritten)
{
    auto* bytes = static_cast<const char*>(buffer);
    DWORD done = 0;
    while (done < length || length == 0) {
        int fd;
        {
            std::lock_guard<std::mutex> guard(g_pipeLock);
            if (connection->closed[side] || (side == 1 && connection->disconnected)) {
                return fail(ERROR_PIPE_NOT_CONNECTED);
            }
            fd = connection->fd[side];
            if (connection->closed[1 - side]) {
                return fail(ERROR_NO_DATA);
            }
            KeClearEvent(&connection->writable[side]);
        }
        if (length == 0) {
            return TRUE;
        }
        ssize_t sent = ::send(fd, bytes + done, length - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            done += DWORD(sent);
            *bytesWritten = done;
            KeSetEvent(&connection->readable[1 - side], IO_NO_INCREMENT, FALSE);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return fail(ERROR_NO_DATA);
        }
        if (!waitOrCancel(&connection->writable[side])) {
            return fail(ERROR_OPERATION_ABORTED);
        }
    }
    return TRUE;
}

// What a read or a write on a pipe end checks before it moves bytes: the
// call's form, the end's access and, on the server end, the instance's
// state. Gives the connection to use, or the error to fail with.
DWORD checkTransfer(PipeEnd* end, bool write, bool badArguments, std::shared_ptr<Connection>* connection)
{
    std::lock_guard<std::mutex> guard(g_pipeLock);
    if (badArguments) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!(write ? end->canWrite : end->canRead)) {
        return ERROR_ACCESS_DENIED;
    }
    if (!end->server) {
        *connection = end->connection;
        return ERROR_SUCCESS;
    }
    switch (end->instance->state) {
    case State::Listening: return ERROR_PIPE_LISTENING;
    case State::Disconnected: return ERROR_PIPE_NOT_CONNECTED;
    case State::Closing:
        // The client has gone: what it wrote can still be read, nothing
        // more can be written.
        if (write) {
            return ERROR_NO_DATA;
        }
        break;
    default: break;
    }
    *connection = end->instance->connection;
    return ERROR_SUCCESS;
}

}  // namespace

bool isPipePath(const char* path)
{
    std::string server, name;
    return splitPipePath(path, &server, &name);
}

HANDLE openPipeClient(const char* path, ULONG desiredAccess, ULONG flagsAndAttributes)
{
    std::string server, key;
    splitPipePath(path, &server, &key);
    if (flagsAndAttributes & FILE_FLAG_OVERLAPPED) {
        fail(ERROR_INVALID_PARAMETER);  // only blocking pipe I/O exists here
        return INVALID_HANDLE_VALUE;
    }
    const bool remote = server != ".";
    auto connection = std::make_shared<Connection>();
    {
        std::lock_guard<std::mutex> guard(g_pipeLock);
        auto found = names().find(key);
        if (found == names().end()) {
            fail(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        if (remote && found->second.instances.front()->rejectRemote) {
            // Any other server name reaches this machine over the network.
            fail(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        Instance* free = nullptr;
        for (Instance* instance : found->second.instances) {
            if (instance->state == State::Listening) {
                free = instance;
                break;
            }
        }
        if (free == nullptr) {
            fail(ERROR_PIPE_BUSY);
            return INVALID_HANDLE_VALUE;
        }
        int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        socklen_t length;
        sockaddr_un addr = socketAddress(free->address, &length);
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
            if (client >= 0) {
                ::close(client);
            }
            fail(ERROR_PIPE_BUSY);
            return INVALID_HANDLE_VALUE;
        }
        int accepted = ::accept4(free->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted < 0) {
            ::close(client);
            fail(ERROR_PIPE_BUSY);
            return INVALID_HANDLE_VALUE;
        }
        connection->fd[0] = accepted;
        connection->fd[1] = client;
        free->connection = connection;
        free->state = State::Connected;
        KeSetEvent(&free->clientArrived, IO_NO_INCREMENT, FALSE);
    }
    auto* end = new PipeEnd();
    end->server = false;
    end->connection = std::move(connection);
    end->canRead = (desiredAccess & (GENERIC_READ | GENERIC_ALL)) != 0;
    end->canWrite = (desiredAccess & (GENERIC_WRITE | GENERIC_ALL)) != 0;
    registerObject(end, &g_pipeType);
    return insertHandle(currentProcess(), end, desiredAccess | SYNCHRONIZE);
}

}  // namespace io
}  // namespace sim

using namespace sim;
using namespace sim::io;

extern "C" {

HANDLE CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances, DWORD nOutBufferSize,
                        DWORD nInBufferSize, DWORD nDefaultTimeOut, LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    (void)nOutBufferSize;
    (void)nInBufferSize;
    (void)nDefaultTimeOut;
    (void)lpSecurityAttributes;
    std::string server, key;
    if (lpName == nullptr || !splitPipePath(lpName, &server, &key) || server != ".") {
        fail(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    // Byte streams only, blocking only.
    const DWORD access = dwOpenMode & PIPE_ACCESS_DUPLEX;
    if (access == 0 || (dwOpenMode & ~DWORD(PIPE_ACCESS_DUPLEX)) != 0 ||
        (dwPipeMode & ~DWORD(PIPE_REJECT_REMOTE_CLIENTS)) != 0 || nMaxInstances == 0 ||
        nMaxInstances > PIPE_UNLIMITED_INSTANCES) {
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto* instance = new Instance();
    instance->rejectRemote = (dwPipeMode & PIPE_REJECT_REMOTE_CLIENTS) != 0;
    instance->canRead = (access & PIPE_ACCESS_INBOUND) != 0;
    instance->canWrite = (access & PIPE_ACCESS_OUTBOUND) != 0;
    KeInitializeEvent(&instance->clientArrived, NotificationEvent, FALSE);
    instance->address = "kolvivu-pipe." + std::to_string(::getpid()) + "." + std::to_string(g_serial.fetch_add(1));
    {
        std::lock_guard<std::mutex> guard(g_pipeLock);
        auto found = names().find(key);
        if (found != names().end() && found->second.instances.size() >= found->second.maxInstances) {
            delete instance;
            fail(ERROR_PIPE_BUSY);
            return INVALID_HANDLE_VALUE;
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        socklen_t length;
        sockaddr_un addr = socketAddress(instance->address, &length);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd, 1) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            delete instance;
            fail(ERROR_NO_SYSTEM_RESOURCES);
            return INVALID_HANDLE_VALUE;
        }
        instance->listenFd = fd;
        PipeName& name = names()[key];
        if (name.instances.empty()) {
            name.maxInstances = nMaxInstances;
        }
        name.instances.push_back(instance);
        instance->name = &name;
    }
    auto* end = new PipeEnd();
    end->server = true;
    end->instance = instance;
    end->canRead = instance->canRead;
    end->canWrite = instance->canWrite;
    registerObject(end, &g_pipeType);
    return insertHandle(currentProcess(), end, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE);
}

BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped)
{
    PipeEnd* end = referencePipe(hNamedPipe);
    if (end == nullptr || !end->server) {
        if (end != nullptr) {
            ObfDereferenceObject(end);
        }
        return fail(ERROR_INVALID_HANDLE);
    }
    if (lpOverlapped != nullptr) {
        ObfDereferenceObject(end);
        return fail(ERROR_INVALID_PARAMETER);
    }
    Instance* instance = end->instance;
    DWORD error = ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> guard(g_pipeLock);
        switch (instance->state) {
        case State::Connected: error = ERROR_PIPE_CONNECTED; break;
        case State::Closing: error = ERROR_NO_DATA; break;
        case State::Disconnected:
        case State::Listening:
            instance->state = State::Listening;
            KeClearEvent(&instance->clientArrived);
            break;
        }
    }
    BOOL result = TRUE;
    if (error != ERROR_SUCCESS) {
        result = fail(error);
    } else if (!waitOrCancel(&instance->clientArrived)) {
        result = fail(ERROR_OPERATION_ABORTED);
    }
    ObfDereferenceObject(end);
    return result;
}

BOOL DisconnectNamedPipe(HANDLE hNamedPipe)
{
    PipeEnd* end = referencePipe(hNamedPipe);
    if (end == nullptr || !end->server) {
        if (end != nullptr) {
            ObfDereferenceObject(end);
        }
        return fail(ERROR_INVALID_HANDLE);
    }
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> guard(g_pipeLock);
        Instance* instance = end->instance;
        connection = std::move(instance->connection);
        if (connection) {
            connection->disconnected = true;
            closeSide(*connection, 0);
        }
        instance->state = State::Disconnected;
        KeClearEvent(&instance->clientArrived);
    }
    ObfDereferenceObject(end);
    return TRUE;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesRead != nullptr) {
        *lpNumberOfBytesRead = 0;
    }
    PipeEnd* end = referencePipe(hFile);
    if (end == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    std::shared_ptr<Connection> connection;
    DWORD error = checkTransfer(end, false, lpOverlapped != nullptr || lpNumberOfBytesRead == nullptr, &connection);
    BOOL result = error != ERROR_SUCCESS
                      ? fail(error)
                      : readSide(connection, end->server ? 0 : 1, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead);
    ObfDereferenceObject(end);
    return result;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesWritten != nullptr) {
        *lpNumberOfBytesWritten = 0;
    }
    PipeEnd* end = referencePipe(hFile);
    if (end == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    std::shared_ptr<Connection> connection;
    DWORD error = checkTransfer(end, true, lpOverlapped != nullptr || lpNumberOfBytesWritten == nullptr, &connection);
    BOOL result = error != ERROR_SUCCESS ? fail(error)
                                         : writeSide(connection, end->server ? 0 : 1, lpBuffer, nNumberOfBytesToWrite,
                                                     lpNumberOfBytesWritten);
    ObfDereferenceObject(end);
    return result;
}

BOOL CancelSynchronousIo(HANDLE hThread)
{
    void* object = nullptr;
    if (!NT_SUCCESS(referenceHandle(currentProcess(), hThread, &g_threadType, 0, &object))) {
        return fail(ERROR_INVALID_HANDLE);
    }
    Thread* thread = threadOfObject(object);
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(g_pipeLock);
        auto slot = slots().find(thread);
        if (slot != slots().end()) {
            KeSetEvent(&slot->second->cancel, IO_NO_INCREMENT, FALSE);
            found = true;
        }
    }
    ObfDereferenceObject(object);
    return found ? TRUE : fail(ERROR_NOT_FOUND);
}

}  // extern "C"
