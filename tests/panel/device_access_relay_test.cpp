// The one-panel relay across OS processes: the running panel holds the data
// folder's lock and serves its socket; a second start in another process
// hands its command line over and learns that it was taken.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "PanelRelay.h"

namespace {

using kolvivu::panel::InstanceRelay;

class Relay : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kolvivu-relay-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // A second start in a process of its own; its exit code says the offer's outcome.
    pid_t offerFromChild(const std::string& commandLine)
    {
        const pid_t child = fork();
        if (child == 0) _exit(int(InstanceRelay::offer(dir, commandLine, 5000)));
        return child;
    }

    static int exitCodeOf(pid_t child)
    {
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Waits until the data folder's lock was opened `times` times (an
    // inotify watch on it); false when not within five seconds.
    static bool lockOpened(int watch, int times)
    {
        alignas(inotify_event) char events[4096];
        while (times > 0) {
            pollfd p{watch, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) return false;
            const ssize_t n = read(watch, events, sizeof events);
            if (n <= 0) return false;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                if (e->mask & IN_OPEN) --times;
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
        return true;
    }

    // Serves the next second start; false when none came before the deadline.
    static bool serveNext(InstanceRelay& relay, std::string* received)
    {
        pollfd p{relay.socketFd(), POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return false;
        return relay.serveOne([&](const std::string& line) { *received = line; });
    }

    std::string dir;
};

TEST_F(Relay, SecondStartHandsItsCommandLineToTheRunningPanel)
{
    EXPECT_EQ(InstanceRelay::offer(dir, "/init"), InstanceRelay::Offer::NoPanel);

    auto relay = InstanceRelay::claim(dir);
    ASSERT_NE(relay, nullptr);
    EXPECT_EQ(InstanceRelay::claim(dir), nullptr) << "two panels serving one folder";
    EXPECT_FALSE(std::filesystem::exists(dir + "/panel.socket")) << "no socket before the panel can answer";
    ASSERT_TRUE(relay->listen());

    for (const std::string line : {"", "/shutdown", "/init ", "a \"quoted\" line"}) {
        SCOPED_TRACE(line);
        const pid_t child = offerFromChild(line);
        std::string received = "unset";
        ASSERT_TRUE(serveNext(*relay, &received));
        EXPECT_EQ(received, line);
        EXPECT_EQ(exitCodeOf(child), int(InstanceRelay::Offer::Taken));
    }

    // A panel that ended leaves the folder free for the next.
    relay.reset();
    EXPECT_EQ(InstanceRelay::offer(dir, ""), InstanceRelay::Offer::NoPanel);
    EXPECT_NE(InstanceRelay::claim(dir), nullptr);
}

TEST_F(Relay, SocketLeftByADeadPanelIsReplaced)
{
    std::ofstream(dir + "/panel.socket") << "left behind";
    EXPECT_EQ(InstanceRelay::offer(dir, ""), InstanceRelay::Offer::NoPanel) << "no lock held: no panel";
    auto relay = InstanceRelay::claim(dir);
    ASSERT_NE(relay, nullptr);
    ASSERT_TRUE(relay->listen());
    const pid_t child = offerFromChild("");
    std::string received = "unset";
    ASSERT_TRUE(serveNext(*relay, &received));
    EXPECT_EQ(received, "");
    EXPECT_EQ(exitCodeOf(child), int(InstanceRelay::Offer::Taken));
}

// A panel that holds the lock but never listens or never answers does not
// hold a second start for ever; one that begins to listen while a second
// start waits takes it.
TEST_F(Relay, UnansweredOfferGivesUpAtItsDeadline)
{
    auto relay = InstanceRelay::claim(dir);
    ASSERT_NE(relay, nullptr);
    for (bool listening : {false, true}) {
        if (listening) {
            ASSERT_TRUE(relay->listen());
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(InstanceRelay::offer(dir, "", 300), InstanceRelay::Offer::NoAnswer) << listening;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    relay.reset();
    relay = InstanceRelay::claim(dir);
    ASSERT_NE(relay, nullptr);
    // The second start waits: it has looked at the lock, found no socket and
    // come back to the lock again.
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, (dir + "/panel.lock").c_str(), IN_OPEN), 0);
    const pid_t child = offerFromChild("late");
    EXPECT_TRUE(lockOpened(watch, 2)) << "the second start did not come back to the lock";
    close(watch);
    ASSERT_TRUE(relay->listen());
    std::string received;
    ASSERT_TRUE(serveNext(*relay, &received));
    EXPECT_EQ(received, "late");
    EXPECT_EQ(exitCodeOf(child), int(InstanceRelay::Offer::Taken));
}

}  // namespace
