// Contract tests of the machine's named pipes: what a client's open meets in
// each state of the server, the instance limit, the early client, short and
// long transfers, closed and disconnected peers, and a blocked server woken
// for a stop.
#include "user_test.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using usertest::join;
using usertest::startThread;

constexpr char kPipe[] = "\\\\.\\pipe\\SimTestPipe";

HANDLE createServer(DWORD maxInstances = 1,
                    DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS)
{
    return CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, pipeMode, maxInstances, 20, 20, 120000, nullptr);
}

HANDLE openClient(const char* path = kPipe)
{
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

bool writeAll(HANDLE pipe, const void* data, DWORD length)
{
    DWORD written = 0;
    return WriteFile(pipe, data, length, &written, nullptr) && written == length;
}

class Pipes : public usertest::UserTest {};

// What a client's open meets, from no server at all to a server that serves
// remote clients no more.
TEST_F(Pipes, ClientOpenFailsAsTheServerStateDemands)
{
    struct Case {
        const char* name;
        // Brings the server into the state; returns handles to close after.
        std::function<std::vector<HANDLE>()> arrange;
        const char* path;
        DWORD error;  // ERROR_SUCCESS: the open succeeds
    };
    const Case cases[] = {
        {"no instance", [] { return std::vector<HANDLE>{}; }, kPipe, ERROR_FILE_NOT_FOUND},
        {"listening instance", [] { return std::vector<HANDLE>{createServer()}; }, kPipe, ERROR_SUCCESS},
        {"name without case", [] { return std::vector<HANDLE>{createServer()}; }, "\\\\.\\PIPE\\simtestPIPE",
         ERROR_SUCCESS},
        {"instance taken by a client",
         [] {
             HANDLE server = createServer();
             return std::vector<HANDLE>{server, openClient()};
         },
         kPipe, ERROR_PIPE_BUSY},
        {"client left, not yet disconnected",
         [] {
             HANDLE server = createServer();
             CloseHandle(openClient());
             return std::vector<HANDLE>{server};
         },
         kPipe, ERROR_PIPE_BUSY},
        {"disconnected, no new wait",
         [] {
             HANDLE server = createServer();
             HANDLE client = openClient();
             DisconnectNamedPipe(server);
             return std::vector<HANDLE>{server, client};
         },
         kPipe, ERROR_PIPE_BUSY},
        {"last instance closed",
         [] {
             CloseHandle(createServer());
             return std::vector<HANDLE>{};
         },
         kPipe, ERROR_FILE_NOT_FOUND},
        {"remote name, remote clients rejected", [] { return std::vector<HANDLE>{createServer()}; },
         "\\\\otherhost\\pipe\\SimTestPipe", ERROR_ACCESS_DENIED},
        {"own name over the network, remote clients rejected", [] { return std::vector<HANDLE>{createServer()}; },
         "\\\\localhost\\pipe\\SimTestPipe", ERROR_ACCESS_DENIED},
        {"remote name, remote clients accepted",
         [] { return std::vector<HANDLE>{createServer(1, PIPE_TYPE_BYTE | PIPE_ACCEPT_REMOTE_CLIENTS)}; },
         "\\\\otherhost\\pipe\\SimTestPipe", ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HANDLE> held = c.arrange();
        SetLastError(0);
        HANDLE client = openClient(c.path);
        if (c.error == ERROR_SUCCESS) {
            EXPECT_NE(client, INVALID_HANDLE_VALUE);
            CloseHandle(client);
        } else {
            EXPECT_EQ(client, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
        }
        for (HANDLE h : held) {
            EXPECT_TRUE(CloseHandle(h));
        }
    }
}

TEST_F(Pipes, FurtherInstancesOfAFullNameAreRefusedUntilOneCloses)
{
    HANDLE first = createServer(1);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    SetLastError(0);
    EXPECT_EQ(createServer(1), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PIPE_BUSY);
    CloseHandle(first);
    HANDLE again = createServer(1);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);

    // The first instance's limit holds for the name.
    HANDLE a = createServer(2);
    HANDLE b = createServer(2);
    EXPECT_NE(b, INVALID_HANDLE_VALUE);
    EXPECT_EQ(createServer(2), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PIPE_BUSY);
    // Two instances serve two clients at once.
    HANDLE c1 = openClient();
    HANDLE c2 = openClient();
    EXPECT_NE(c1, INVALID_HANDLE_VALUE);
    EXPECT_NE(c2, INVALID_HANDLE_VALUE);
    EXPECT_EQ(openClient(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PIPE_BUSY);
    for (HANDLE h : {c1, c2, a, b}) {
        CloseHandle(h);
    }

    // Only local server names, and only pipe paths, make an instance.
    EXPECT_EQ(CreateNamedPipeA("\\\\otherhost\\pipe\\x", PIPE_ACCESS_DUPLEX, 0, 1, 20, 20, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
    EXPECT_EQ(CreateNamedPipeA("\\\\.\\nopipe\\x", PIPE_ACCESS_DUPLEX, 0, 1, 20, 20, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
}

TEST_F(Pipes, AClientBeforeTheWaitCountsAsConnected)
{
    // Connected before the wait, and still there.
    HANDLE server = createServer();
    HANDLE client = openClient();
    SetLastError(0);
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PIPE_CONNECTED);
    CloseHandle(client);
    CloseHandle(server);

    // Connected, wrote and left before the wait: no connection to wait for,
    // but what it wrote is still there.
    server = createServer();
    client = openClient();
    ASSERT_TRUE(writeAll(client, "lc256", 5));
    CloseHandle(client);
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_DATA);
    char buffer[20] = {};
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(server, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::string(buffer, got), "lc256");

    // After a disconnect the wait takes the next client; one that connects
    // while the server waits completes the wait, even if it leaves at once.
    EXPECT_TRUE(DisconnectNamedPipe(server));
    std::atomic<BOOL> connected{FALSE};
    HANDLE waiter = startThread([&] { connected = ConnectNamedPipe(server, nullptr); });
    sim::settle();
    EXPECT_FALSE(connected.load());
    client = openClient();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    CloseHandle(client);
    join(waiter);
    EXPECT_TRUE(connected.load());
    CloseHandle(server);
}

// The short message of a client that gives up, then the next client served
// by a fresh instance.
TEST_F(Pipes, NineteenBytesThenCloseReadsShortThenBrokenAndTheNextClientIsServed)
{
    HANDLE server = createServer();
    HANDLE client = openClient();
    const char message[] = "sr48000\0\0\0\0\0\0\0\0\0\0\0\0";  // 20 bytes with the terminator
    ASSERT_TRUE(writeAll(client, message, 19));
    CloseHandle(client);
    char buffer[20] = {};
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(server, buffer, 20, &got, nullptr));
    EXPECT_EQ(got, 19u);
    SetLastError(0);
    EXPECT_FALSE(ReadFile(server, buffer, 20, &got, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BROKEN_PIPE);
    EXPECT_EQ(got, 0u);
    CloseHandle(server);

    server = createServer();
    // The next client runs in a process of its own, as the panel does.
    sim::Process* panel = sim::createProcess("panel");
    HANDLE next = startThread([panel] {
        sim::ScopedProcess inside(panel);
        HANDLE c = openClient();
        EXPECT_NE(c, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(writeAll(c, "lc128\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20));
        CloseHandle(c);
    });
    DWORD connectError = ConnectNamedPipe(server, nullptr) ? ERROR_SUCCESS : GetLastError();
    EXPECT_TRUE(connectError == ERROR_SUCCESS || connectError == ERROR_PIPE_CONNECTED || connectError == ERROR_NO_DATA)
        << connectError;
    EXPECT_TRUE(ReadFile(server, buffer, 20, &got, nullptr));
    EXPECT_EQ(got, 20u);
    EXPECT_STREQ(buffer, "lc128");
    join(next);
    EXPECT_EQ(sim::handleCount(panel), 0u);
    sim::terminateProcess(panel);
    CloseHandle(server);
}

TEST_F(Pipes, ALongWriteIsReadTwentyBytesAtATime)
{
    HANDLE server = createServer();
    std::vector<unsigned char> sent(4096);
    for (size_t i = 0; i < sent.size(); ++i) {
        sent[i] = (unsigned char)(i * 7 + i / 256);
    }
    HANDLE writer = startThread([&] {
        HANDLE c = openClient();
        EXPECT_TRUE(writeAll(c, sent.data(), (DWORD)sent.size()));
        CloseHandle(c);
    });
    DWORD connectError = ConnectNamedPipe(server, nullptr) ? ERROR_SUCCESS : GetLastError();
    EXPECT_NE(connectError, (DWORD)ERROR_OPERATION_ABORTED);
    std::vector<unsigned char> received;
    std::vector<DWORD> sizes;
    for (;;) {
        unsigned char chunk[20];
        DWORD got = 0;
        if (!ReadFile(server, chunk, sizeof chunk, &got, nullptr)) {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_BROKEN_PIPE);
            break;
        }
        ASSERT_GT(got, 0u);
        ASSERT_LE(got, 20u);
        sizes.push_back(got);
        received.insert(received.end(), chunk, chunk + got);
    }
    join(writer);
    EXPECT_EQ(received, sent);
    // Reads take what is there: with the whole write waiting, every read
    // but the last is full.
    ASSERT_EQ(sizes.size(), 205u);
    EXPECT_EQ(sizes.back(), 16u);
    CloseHandle(server);
}

TEST_F(Pipes, AClosedOrDisconnectedPeerFailsReadsAndWrites)
{
    struct Case {
        const char* name;
        bool serverEnds;   // the server side ends the connection (else the client closes)
        bool disconnect;   // by DisconnectNamedPipe (else by closing its handle)
        DWORD readError;   // what the other side's read then gives
        DWORD writeError;  // and its write
    };
    const Case cases[] = {
        {"client closes", false, false, ERROR_BROKEN_PIPE, ERROR_NO_DATA},
        {"server closes", true, false, ERROR_BROKEN_PIPE, ERROR_NO_DATA},
        {"server disconnects", true, true, ERROR_PIPE_NOT_CONNECTED, ERROR_PIPE_NOT_CONNECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE server = createServer();
        HANDLE client = openClient();
        HANDLE ending = c.serverEnds ? server : client;
        HANDLE other = c.serverEnds ? client : server;
        if (c.disconnect) {
            EXPECT_TRUE(DisconnectNamedPipe(server));
        } else {
            CloseHandle(ending);
        }
        char buffer[20];
        DWORD count = 99;
        SetLastError(0);
        EXPECT_FALSE(ReadFile(other, buffer, sizeof buffer, &count, nullptr));
        EXPECT_EQ(GetLastError(), c.readError);
        EXPECT_EQ(count, 0u);
        SetLastError(0);
        EXPECT_FALSE(WriteFile(other, "x", 1, &count, nullptr));
        EXPECT_EQ(GetLastError(), c.writeError);
        CloseHandle(other);
        if (c.disconnect) {
            CloseHandle(ending);
        }
    }

    // A server read or write with no client yet.
    HANDLE server = createServer();
    char buffer[4];
    DWORD count = 0;
    EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PIPE_LISTENING);
    CloseHandle(server);
}

// The stop of a pipe thread: a thread blocked in the server's wait (or in a
// read) leaves it when its synchronous I/O is cancelled.
TEST_F(Pipes, ABlockedServerIsWokenForAStop)
{
    std::atomic<bool> stop{false};
    std::atomic<DWORD> connectError{0};
    std::atomic<DWORD> readError{0};
    HANDLE server = createServer();
    HANDLE thread = startThread([&] {
        if (!ConnectNamedPipe(server, nullptr)) {
            connectError = GetLastError();
        }
        if (stop) {
            return;
        }
        char buffer[20];
        DWORD got = 0;
        if (!ReadFile(server, buffer, sizeof buffer, &got, nullptr)) {
            readError = GetLastError();
        }
    });
    sim::settle();
    EXPECT_EQ(WaitForSingleObject(thread, 0), (DWORD)WAIT_TIMEOUT);
    stop = true;
    EXPECT_TRUE(CancelSynchronousIo(thread));
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(connectError.load(), (DWORD)ERROR_OPERATION_ABORTED);
    // An ended thread is in no call any more.
    SetLastError(0);
    EXPECT_FALSE(CancelSynchronousIo(thread));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_FOUND);
    CloseHandle(thread);

    // The same for a read waiting on a connected client that sends nothing.
    stop = false;
    HANDLE client = openClient();
    thread = startThread([&] {
        char buffer[20];
        DWORD got = 0;
        if (!ReadFile(server, buffer, sizeof buffer, &got, nullptr)) {
            readError = GetLastError();
        }
    });
    sim::settle();
    EXPECT_TRUE(CancelSynchronousIo(thread));
    join(thread);
    EXPECT_EQ(readError.load(), (DWORD)ERROR_OPERATION_ABORTED);
    // The connection survives the cancelled read.
    EXPECT_TRUE(writeAll(client, "sr44100", 7));
    char buffer[20] = {};
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(server, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "sr44100");
    CloseHandle(client);
    CloseHandle(server);
}

}  // namespace
