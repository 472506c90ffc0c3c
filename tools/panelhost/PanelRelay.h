/*
Module: PanelRelay.h
    One panel per machine and user, across OS processes: the running panel
    holds a lock file in the machine's data folder and keeps a local socket
    beside it; a second start offers its command line there and ends.
*/
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kolvivu::panel {

class InstanceRelay {
public:
    // The command line of a second start; called on the thread that serves.
    using Receiver = std::function<void(const std::string& commandLine)>;

    // Takes the folder's lock; null when another process holds it (or the
    // folder cannot be used).
    static std::unique_ptr<InstanceRelay> claim(const std::string& dataDirectory);
    ~InstanceRelay();
    InstanceRelay(const InstanceRelay&) = delete;
    InstanceRelay& operator=(const InstanceRelay&) = delete;

    // Opens the socket, once the panel can answer at once: until then a
    // second start finds the lock held and no socket, and tries again up to
    // its deadline. False when the socket cannot be made.
    bool listen();
    // The listening socket (-1 before listen), readable when a second start
    // connects.
    int socketFd() const { return m_socket; }
    // Takes one waiting second start: reads its command line, hands it to
    // the receiver and answers it. False when none was waiting.
    bool serveOne(const Receiver& receiver);

    // A second start: hands the command line to the panel that holds the
    // folder's lock and waits for its answer (up to the deadline).
    enum class Offer { Taken, NoPanel, NoAnswer };
    static Offer offer(const std::string& dataDirectory, const std::string& commandLine, int timeoutMs = 5000);

private:
    InstanceRelay(int lock, std::string socketPath);
    int m_lock;
    int m_socket = -1;
    std::string m_socketPath;
};

}  // namespace kolvivu::panel
