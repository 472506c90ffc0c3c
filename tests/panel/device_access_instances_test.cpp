// kolvivuPan as a user starts it, one OS process per start, each with a home
// of the test's own: "/shutdown" with no panel running, and a second start
// that hands its command line to the running panel and ends without booting
// a machine. Runs under the test's Xvfb display. Beside it the command-line
// tools as a user runs them: kolvivu-sim's panel mode, and both tools' bad
// options and files, and a file played through them bit-exact.
#include <gtest/gtest.h>

#include <juce_graphics/juce_graphics.h>

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

    pid_t start(const std::vector<std::string>& arguments, const char* program = KOLVIVU_PANEL_PROGRAM,
                const std::string& errors = "/dev/null")
    {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_DATA_HOME=", 0) != 0 &&
                entry.rfind("XDG_CONFIG_HOME=", 0) != 0)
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
        posix_spawn_file_actions_addopen(&quiet, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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

    // A tool's run to its end: its exit code (none when it did not end in
    // time) and what it wrote to standard error.
    struct Ended {
        std::optional<int> exitCode;
        std::string errors;
    };
    Ended runTool(const char* program, const std::vector<std::string>& arguments)
    {
        const std::string errors = home + "/stderr.txt";
        Ended ended;
        ended.exitCode = exitWithin(start(arguments, program, errors), 120s);
        std::ifstream in(errors);
        ended.errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return ended;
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
    for (const std::vector<std::string>& wrong : {std::vector<std::string>{"--screenshots", shots, "--seconds", "1"},
                                                  {"--asio-host"},
                                                  {"--panel", "--fast"},
                                                  {"--panel", "--screenshots", shots}}) {
        EXPECT_EQ(exitWithin(start(wrong, KOLVIVU_SIM_PROGRAM), 10s), std::optional<int>(2));
    }
}

// ---------------------------------------------------------------------------
// The command-line tools
// ---------------------------------------------------------------------------

// Writes a WAV file of `frames` frames: sample(frame, channel) as a
// left-justified 32-bit word.
template <typename Sample>
void writeWav(const std::string& path, int rate, int channels, int format, sf_count_t frames, Sample sample)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<int32_t> samples(size_t(frames) * size_t(channels));
    for (sf_count_t f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) samples[size_t(f) * size_t(channels) + size_t(c)] = sample(f, c);
    }
    EXPECT_EQ(sf_writef_int(file, samples.data(), frames), frames);
    EXPECT_EQ(sf_close(file), 0);
}

// Every file or number the tools cannot use ends the run with the code the
// README gives and a message naming the option, and the value or the file
// with the reason; no run takes it silently.
TEST_F(Instances, ToolsRefuseWhatTheyCannotUseNamingIt)
{
    const std::string folder = home + "/folder";
    std::filesystem::create_directories(folder);
    const std::string missing = home + "/missing.wav", text = home + "/text.wav", empty = home + "/empty.wav",
                      cut = home + "/cut.wav", six = home + "/six.wav", slow = home + "/22050.wav",
                      good = home + "/good.wav", never = home + "/never.wav";
    std::ofstream(text) << "not a sound\n";
    std::ofstream{empty};
    const auto quiet = [](sf_count_t, int) { return 0; };
    writeWav(six, 48000, 6, SF_FORMAT_PCM_16, 480, quiet);
    writeWav(slow, 22050, 2, SF_FORMAT_PCM_16, 480, quiet);
    writeWav(good, 48000, 2, SF_FORMAT_PCM_16, 480, quiet);
    {
        std::ifstream in(good, std::ios::binary);
        std::string header(30, '\0');
        in.read(header.data(), 30);
        std::ofstream(cut, std::ios::binary) << header;  // cut inside the header
    }

    const std::string rates = " is not one of 44100 48000 88200 96000 176400 192000";
    struct Case {
        const char* program;
        std::vector<std::string> arguments;  // after --fast --seconds 1
        int exitCode;
        std::string message;  // a line of standard error
    };
    const Case cases[] = {
        // Files a run reads: 2.
        {KOLVIVU_SIM_PROGRAM, {"--play", missing}, 2, "--play: " + missing + ": No such file or directory"},
        {KOLVIVU_SIM_PROGRAM, {"--play", folder}, 2, "--play: " + folder + ": is a folder"},
        {KOLVIVU_SIM_PROGRAM,
         {"--play", text},
         2,
         "--play: " + text + ": is not an audio file (Format not recognised.)"},
        {KOLVIVU_SIM_PROGRAM, {"--play", empty}, 2, "--play: " + empty + ": is empty"},
        {KOLVIVU_SIM_PROGRAM,
         {"--play", cut},
         2,
         "--play: " + cut + ": is not an audio file (Error in WAV file. No 'data' chunk marker.)"},
        {KOLVIVU_SIM_PROGRAM, {"--play", six}, 2, "--play: " + six + ": 6 channels; a speaker stream plays one or two"},
        {KOLVIVU_SIM_PROGRAM,
         {"--rate", "48000", "--play", slow},
         2,
         "--play: " + slow + ": 22050 Hz; the stream runs at 48000 Hz (the engine does not resample)"},
        {KOLVIVU_SIM_PROGRAM, {"--input", folder}, 2, "--input: " + folder + ": is a folder"},
        {KOLVIVU_ASIO_HOST_PROGRAM, {"--play", missing}, 2, "--play: " + missing + ": No such file or directory"},
        {KOLVIVU_ASIO_HOST_PROGRAM,
         {"--play", cut},
         2,
         "--play: " + cut + ": is not an audio file (Error in WAV file. No 'data' chunk marker.)"},
        // Files a run writes: 1, before the machine boots where it can be
        // seen then (the file asked for is not left behind by a refusal).
        {KOLVIVU_SIM_PROGRAM,
         {"--capture", "/nonexistent/x.wav"},
         1,
         "--capture: /nonexistent/x.wav: No such file or directory"},
        {KOLVIVU_SIM_PROGRAM, {"--capture", folder}, 1, "--capture: " + folder + ": is a folder"},
        {KOLVIVU_SIM_PROGRAM,
         {"--record", "/nonexistent/x.wav"},
         1,
         "--record: /nonexistent/x.wav: No such file or directory"},
        {KOLVIVU_SIM_PROGRAM,
         {"--record", never, "--play", missing},
         2,
         "--play: " + missing + ": No such file or directory"},
        {KOLVIVU_SIM_PROGRAM,
         {"--record", "/dev/full"},
         1,
         "--record: /dev/full: cannot be written (System error : No space left on device.)"},
        {KOLVIVU_ASIO_HOST_PROGRAM,
         {"--record", "/no/such/dir/x.wav"},
         1,
         "--record: /no/such/dir/x.wav: No such file or directory"},
        {KOLVIVU_ASIO_HOST_PROGRAM,
         {"--inputs", "none", "--record", never},
         2,
         "--record: no inputs to record (--inputs none)"},
        // Numbers: the whole text, finite, in range.
        {KOLVIVU_SIM_PROGRAM,
         {"--seconds", "nan"},
         2,
         "--seconds: \"nan\" is not a number of seconds above 0, at most 1000000"},
        {KOLVIVU_SIM_PROGRAM, {"--rate", "4295015296"}, 2, "--rate: \"4295015296\"" + rates},
        {KOLVIVU_SIM_PROGRAM, {"--rate", "48000abc"}, 2, "--rate: \"48000abc\"" + rates},
        {KOLVIVU_SIM_PROGRAM, {"--rate", "nan"}, 2, "--rate: \"nan\"" + rates},
        {KOLVIVU_SIM_PROGRAM, {"--rate", "-48000"}, 2, "--rate: \"-48000\"" + rates},
        {KOLVIVU_SIM_PROGRAM, {"--rate", "abc"}, 2, "--rate: \"abc\"" + rates},
        {KOLVIVU_SIM_PROGRAM, {"--rate", "48000.5"}, 2, "--rate: \"48000.5\"" + rates},
        {KOLVIVU_SIM_PROGRAM, {"--buffer", "abc"}, 2, "--buffer: \"abc\" is not a number of frames from 32 to 2048"},
        {KOLVIVU_SIM_PROGRAM, {"--buffer", "-32"}, 2, "--buffer: \"-32\" is not a number of frames from 32 to 2048"},
        {KOLVIVU_SIM_PROGRAM,
         {"--buffer", "2147483648"},
         2,
         "--buffer: \"2147483648\" is not a number of frames from 32 to 2048"},
        {KOLVIVU_SIM_PROGRAM, {"--sleep-at", "2x"}, 2, "--sleep-at: \"2x\" is not a second from 1 to 1000000"},
        {KOLVIVU_SIM_PROGRAM, {"--speaker", "4"}, 2, "--speaker: \"4\" is not 1, 2 or 3"},
        {KOLVIVU_ASIO_HOST_PROGRAM,
         {"--seconds", "nan"},
         2,
         "--seconds: \"nan\" is not a number of seconds above 0, at most 1000000"},
        {KOLVIVU_ASIO_HOST_PROGRAM,
         {"--rate", "48000abc"},
         2,
         "--rate: \"48000abc\" is not a sample rate in Hz above 0"},
        {KOLVIVU_ASIO_HOST_PROGRAM,
         {"--buffer", "abc"},
         2,
         "--buffer: \"abc\" is not a number of frames from 1 to 2147483647"},
        {KOLVIVU_ASIO_HOST_PROGRAM,
         {"--buffer", "-32"},
         2,
         "--buffer: \"-32\" is not a number of frames from 1 to 2147483647"},
        {KOLVIVU_ASIO_HOST_PROGRAM,
         {"--buffer", "2147483648"},
         2,
         "--buffer: \"2147483648\" is not a number of frames from 1 to 2147483647"},
        {KOLVIVU_ASIO_HOST_PROGRAM,
         {"--buffer", "-5"},
         2,
         "--buffer: \"-5\" is not a number of frames from 1 to 2147483647"},
        {KOLVIVU_ASIO_HOST_PROGRAM, {"--devices", "2abc"}, 2, "--devices: \"2abc\" is not 1, 2, 3 or 4"},
        {KOLVIVU_ASIO_HOST_PROGRAM,
         {"--inputs", "0,0"},
         2,
         "--inputs: \"0,0\" is not \"none\" or channel numbers 0 to 63, each once, separated by commas"},
        // What the driver rightly refuses is no wrong answer.
        {KOLVIVU_ASIO_HOST_PROGRAM,
         {"--buffer", "17"},
         2,
         "refused: createBuffers(4 channels, 17 frames) answered -997: getBufferSize allows 32 to 2048 frames, powers "
         "of two"},
        {KOLVIVU_ASIO_HOST_PROGRAM,
         {"--rate", "48000.5"},
         2,
         "refused: canSampleRate(48000.5) answered -995: the driver does not run at that rate"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"--fast", "--seconds", "1"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const Ended ended = runTool(c.program, arguments);
        const std::string command =
            std::filesystem::path(c.program).filename().string() + " " + c.arguments[0] + " " + c.arguments[1];
        EXPECT_EQ(ended.exitCode, std::optional<int>(c.exitCode)) << command << "\n" << ended.errors;
        EXPECT_NE(ended.errors.find(c.message + "\n"), std::string::npos) << command << "\n" << ended.errors;
    }
    EXPECT_FALSE(std::filesystem::exists(never)) << "a refused run leaves no file behind";
}

// A 24-bit file played through speaker 1 reaches device outputs 1/2 whole:
// every bit of every frame, low byte included, in the recording.
TEST_F(Instances, PlayedTwentyFourBitFileReachesOutputsOneAndTwoBitExact)
{
    for (const int rate : {48000, 192000}) {
        const std::string source = home + "/ramp.wav", recording = home + "/out.wav";
        // A ramp whose low byte changes every frame, and its complement.
        const auto ramp = [](sf_count_t f, int c) {
            const uint32_t value = (uint32_t(f) * 0x10101u + 1) & 0x7FFFFFu;
            return int32_t((c == 0 ? value : ~value & 0xFFFFFFu) << 8);
        };
        const sf_count_t frames = rate;  // one second
        writeWav(source, rate, 2, SF_FORMAT_PCM_24, frames, ramp);
        const Ended ended = runTool(KOLVIVU_SIM_PROGRAM, {"--fast", "--seconds", "2", "--rate", std::to_string(rate),
                                                          "--play", source, "--speaker", "1", "--record", recording});
        ASSERT_EQ(ended.exitCode, std::optional<int>(0)) << ended.errors;

        SF_INFO info{};
        SNDFILE* file = sf_open(recording.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.samplerate, rate);
        ASSERT_EQ(info.channels, 4);
        std::vector<int32_t> out(size_t(info.frames) * 4);
        ASSERT_EQ(sf_readf_int(file, out.data(), info.frames), info.frames);
        sf_close(file);
        size_t first = 0;
        while (first < size_t(info.frames) && out[4 * first] == 0) ++first;
        ASSERT_LE(first + size_t(frames), size_t(info.frames)) << rate << " Hz: the file did not play whole";
        for (sf_count_t f = 0; f < frames; ++f) {
            const size_t at = 4 * (first + size_t(f));
            ASSERT_EQ(out[at], ramp(f, 0)) << rate << " Hz, frame " << f;
            ASSERT_EQ(out[at + 1], ramp(f, 1)) << rate << " Hz, frame " << f;
        }
    }
}

}  // namespace
