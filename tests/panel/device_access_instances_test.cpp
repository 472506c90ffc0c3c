// kolvivuPan as a user starts it, one OS process per start, each with a home
// of the test's own: "/shutdown" with no panel running, and a second start
// that hands its command line to the running panel and ends without booting
// a machine. Runs under the test's Xvfb display.
#include <gtest/gtest.h>

#include <juce_graphics/juce_graphics.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestDeadlines.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

class Instances : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kolvivu-instances-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home = pattern;
        dataDir = home + "/data/kolvivu";
    }
    void TearDown() override
    {
        for (pid_t p : running) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        std::filesystem::remove_all(home);
    }

    pid_t start(const std::vector<std::string>& arguments, const char* program = KOLVIVU_PANEL_PROGRAM)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_DATA_HOME=", 0) != 0
                && entry.rfind("XDG_CONFIG_HOME=", 0) != 0)
                env.push_back(entry);
        }
        env.push_back("HOME=" + home);
        env.push_back("XDG_DATA_HOME=" + home + "/data");
        env.push_back("XDG_CONFIG_HOME=" + home + "/.config");
        std::vector<std::string> args{program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        EXPECT_EQ(posix_spawn(&pid, program, &quiet, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&quiet);
        running.push_back(pid);
        return pid;
    }

    // The exit code once the process ended within the deadline (sized for
    // the build); none when it still runs.
    std::optional<int> exitWithin(pid_t pid, std::chrono::milliseconds deadline)
    {
        const auto end = std::chrono::steady_clock::now() + panel_test::deadline(deadline);
        for (;;) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                running.erase(std::find(running.begin(), running.end(), pid));
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }

    // Whether a panel holds the data folder's lock.
    bool panelRunning() const
    {
        const int fd = open((dataDir + "/panel.lock").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
        close(fd);
        return held;
    }

    // A panel holds the lock and listens: it answers second starts at once.
    bool waitUntilRunning(std::chrono::milliseconds deadline) const
    {
        const auto end = std::chrono::steady_clock::now() + panel_test::deadline(deadline);
        while (!panelRunning()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(20ms);
        }
        // The socket follows once the panel's loop runs.
        while (!std::filesystem::exists(dataDir + "/panel.socket")) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    std::string home;
    std::string dataDir;
    std::vector<pid_t> running;
};

TEST_F(Instances, ShutdownWithNoPanelRunningEndsAtOnce)
{
    const pid_t pid = start({"/shutdown"});
    EXPECT_EQ(exitWithin(pid, 30s), std::optional<int>(0));
    EXPECT_FALSE(panelRunning());
    EXPECT_FALSE(std::filesystem::exists(dataDir + "/panel.socket"));
}

TEST_F(Instances, SecondStartsRelayToTheRunningPanel)
{
    const pid_t first = start({});
    ASSERT_TRUE(waitUntilRunning(30s));

    // A second start without arguments shows the running panel and ends;
    // it boots no machine of its own, so it ends quickly.
    const auto before = std::chrono::steady_clock::now();
    const pid_t second = start({});
    EXPECT_EQ(exitWithin(second, 10s), std::optional<int>(0));
    EXPECT_LT(std::chrono::steady_clock::now() - before, panel_test::deadline(5s));
    EXPECT_EQ(exitWithin(first, 300ms), std::nullopt) << "the running panel goes on";

    // "/shutdown" through a second start ends the running panel.
    const pid_t third = start({"/shutdown"});
    EXPECT_EQ(exitWithin(third, 10s), std::optional<int>(0));
    EXPECT_EQ(exitWithin(first, 30s), std::optional<int>(0));
    EXPECT_FALSE(panelRunning());

    // The next start runs a panel of its own again.
    const pid_t again = start({"/shutdown"});
    EXPECT_EQ(exitWithin(again, 30s), std::optional<int>(0));
}

// The run command's panel mode: the panel on the machine for a second, its
// window shown and pictured, the ASIO test host streaming beside it.
TEST_F(Instances, RunCommandWritesThePanelsPictures)
{
    const std::string shots = home + "/shots";
    const pid_t run = start({"--panel", "--seconds", "1", "--screenshots", shots, "--asio-host"}, KOLVIVU_SIM_PROGRAM);
    EXPECT_EQ(exitWithin(run, 60s), std::optional<int>(0));
    const juce::File picture(shots + "/Kolv_Ivu_Panel_v1.6.0.0.png");
    ASSERT_TRUE(picture.existsAsFile());
    const juce::Image image = juce::ImageFileFormat::loadFrom(picture);
    EXPECT_EQ(image.getWidth(), 316);
    EXPECT_EQ(image.getHeight(), 388);
    EXPECT_FALSE(panelRunning()) << "nothing left running";

    // Options that need the panel mode, or its real-time clock, are refused.
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"--screenshots", shots, "--seconds", "1"}, {"--asio-host"}, {"--panel", "--fast"},
          {"--panel", "--screenshots", shots}}) {
        EXPECT_EQ(exitWithin(start(wrong, KOLVIVU_SIM_PROGRAM), 10s), std::optional<int>(2));
    }
}

}  // namespace
