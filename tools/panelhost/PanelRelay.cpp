/*
Module: PanelRelay.cpp
    The lock file "panel.lock" (flock, held for the panel's life) and the
    socket "panel.socket" in the machine's data folder. A second start sends
    its command line (UTF-8, up to 4 KiB) and closes its sending side; the
    panel answers one byte once the command line has been handed on.
*/
#include "PanelRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace kolvivu::panel {
namespace {

constexpr size_t kMaxCommandLine = 4096;

bool socketAddress(const std::string& path, sockaddr_un* address)
{
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Waits until the descriptor is ready for the events or the deadline passes.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, int(left.count()));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

}  // namespace

InstanceRelay::InstanceRelay(int lock, std::string socketPath) : m_lock(lock), m_socketPath(std::move(socketPath)) {}

InstanceRelay::~InstanceRelay()
{
    // The socket goes before the lock: a start that takes the lock next binds
    // its own.
    if (m_socket >= 0) {
        close(m_socket);
        unlink(m_socketPath.c_str());
    }
    close(m_lock);
}

std::unique_ptr<InstanceRelay> InstanceRelay::claim(const std::string& dataDirectory)
{
    const std::string lockPath = dataDirectory + "/panel.lock";
    const std::string socketPath = dataDirectory + "/panel.socket";
    sockaddr_un address;
    if (!socketAddress(socketPath, &address)) return nullptr;
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return nullptr;
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        close(lock);
        return nullptr;
    }
    // Under the lock a socket file left behind is a dead panel's.
    unlink(socketPath.c_str());
    return std::unique_ptr<InstanceRelay>(new InstanceRelay(lock, socketPath));
}

bool InstanceRelay::listen()
{
    if (m_socket >= 0) return true;
    sockaddr_un address;
    if (!socketAddress(m_socketPath, &address)) return false;
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return false;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 8) != 0) {
        close(s);
        return false;
    }
    m_socket = s;
    return true;
}

bool InstanceRelay::serveOne(const Receiver& receiver)
{
    if (m_socket < 0) return false;
    const int client = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return false;
    // A second start sends at once; one that does not is dropped after a
    // short wait rather than holding the panel's thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::string text;
    bool complete = false;
    while (text.size() < kMaxCommandLine && waitFor(client, POLLIN, deadline)) {
        char buffer[512];
        const ssize_t got = recv(client, buffer, sizeof buffer, 0);
        if (got == 0) {
            complete = true;
            break;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        text.append(buffer, size_t(got));
    }
    if (complete) {
        receiver(text);
        const char answer = 1;
        ssize_t sent = send(client, &answer, 1, MSG_NOSIGNAL);
        (void)sent;  // a start that went away needs no answer
    }
    close(client);
    return true;
}

InstanceRelay::Offer InstanceRelay::offer(const std::string& dataDirectory, const std::string& commandLine,
                                          int timeoutMs)
{
    const std::string lockPath = dataDirectory + "/panel.lock";
    const std::string socketPath = dataDirectory + "/panel.socket";
    sockaddr_un address;
    if (!socketAddress(socketPath, &address) || commandLine.size() > kMaxCommandLine) return Offer::NoPanel;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Only a held lock means a panel runs.
        const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0) return Offer::NoPanel;
        const bool held = flock(lock, LOCK_SH | LOCK_NB) != 0;
        close(lock);
        if (!held) return Offer::NoPanel;

        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return Offer::NoAnswer;
        if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            bool ok = send(s, commandLine.data(), commandLine.size(), MSG_NOSIGNAL) == ssize_t(commandLine.size()) &&
                      shutdown(s, SHUT_WR) == 0;
            char answer = 0;
            ok = ok && waitFor(s, POLLIN, deadline) && recv(s, &answer, 1, 0) == 1;
            close(s);
            return ok ? Offer::Taken : Offer::NoAnswer;
        }
        close(s);
        // The panel holds the lock but does not listen yet (it is starting).
        if (std::chrono::steady_clock::now() >= deadline) return Offer::NoAnswer;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace kolvivu::panel
