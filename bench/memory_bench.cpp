// Memory over a run's length: the peak resident set of kolvivu-sim and of
// kolvivu-asio-host after a short and after a long run on the stepped clock
// (48 kHz, 256 frames), each while it records everything it can:
//
//   kolvivu-sim:        a WAV file played into speaker 1, microphone 1
//                       captured and the device's outputs recorded;
//   kolvivu-asio-host:  the ramp on outputs 0/1, inputs 0/1 recorded.
//
// The recordings go to /dev/null, which takes a WAV file's writes and seeks
// and keeps nothing, so only what the tools themselves hold is measured. A
// tool whose memory stays flat gives a long run within a few per cent of
// the short one; the baseline of each ratio is the short run of the same
// tool in the same repetition, and the medians are printed last.
//
//   bench_memory [--reps N] [--short SECONDS] [--long SECONDS]
//
// KOLVIVU_SIM and KOLVIVU_ASIO_HOST name other builds of the tools to
// measure; the environment, KOLVIVU_DRIVER included, passes on to them.
#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Tool {
    const char* name;
    const char* environment;  // overrides the path
    const char* path;
};

constexpr Tool kTools[] = {{"kolvivu-sim", "KOLVIVU_SIM", KOLVIVU_SIM_PATH},
                           {"kolvivu-asio-host", "KOLVIVU_ASIO_HOST", KOLVIVU_ASIO_HOST_PATH}};

std::string g_dataDir;
std::string g_source;  // the WAV file kolvivu-sim plays

// The peak resident set in KiB of one run, none when it failed.
std::optional<long> peakKiB(const Tool& tool, int seconds)
{
    const char* other = std::getenv(tool.environment);
    std::vector<std::string> args = {other && *other ? other : tool.path,
                                     "--fast",
                                     "--seconds",
                                     std::to_string(seconds),
                                     "--rate",
                                     "48000",
                                     "--buffer",
                                     "256",
                                     "--record",
                                     "/dev/null"};
    if (std::strcmp(tool.name, "kolvivu-sim") == 0) {
        for (const char* a : {"--play", g_source.c_str(), "--capture", "/dev/null"}) args.emplace_back(a);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Settings the runs store stay in a folder of their own.
    std::vector<std::string> envText = {"XDG_DATA_HOME=" + g_dataDir};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0) envText.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "%s: %s\n", argv[0], std::strerror(spawned));
        return std::nullopt;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s --seconds %d failed\n", tool.name, seconds);
        return std::nullopt;
    }
    return usage.ru_maxrss;
}

// One second of a 24-bit stereo ramp at 48 kHz.
bool writeSource()
{
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(g_source.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    std::vector<int32_t> samples(2 * 48000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = int32_t(uint32_t(i * 4099) << 8);
    const bool written = sf_writef_int(file, samples.data(), 48000) == 48000;
    return sf_close(file) == 0 && written;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int usage()
{
    std::fprintf(stderr, "usage: bench_memory [--reps N] [--short SECONDS] [--long SECONDS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    int reps = 1;
    int shortSeconds = 60;
    int longSeconds = 1200;
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const int n = std::atoi(argv[i + 1]);
        if (a == "--reps") {
            reps = n;
        } else if (a == "--short") {
            shortSeconds = n;
        } else if (a == "--long") {
            longSeconds = n;
        } else {
            return usage();
        }
    }
    if (reps < 1 || shortSeconds < 1 || longSeconds <= shortSeconds) return usage();

    char dirTemplate[] = "/tmp/kolvivu-bench-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    g_dataDir = dirTemplate;
    g_source = g_dataDir + "/ramp.wav";
    if (!writeSource()) {
        std::fprintf(stderr, "cannot write %s\n", g_source.c_str());
        return 1;
    }

    std::vector<double> ratios[2];
    bool ok = true;
    for (int rep = 1; rep <= reps && ok; ++rep) {
        for (int t = 0; t < 2 && ok; ++t) {
            const std::optional<long> shortRun = peakKiB(kTools[t], shortSeconds);
            const std::optional<long> longRun = shortRun ? peakKiB(kTools[t], longSeconds) : std::nullopt;
            if (!longRun) {
                ok = false;
                break;
            }
            const double ratio = double(*longRun) / double(*shortRun);
            ratios[t].push_back(ratio);
            std::printf("run %d  %-17s peak RSS %7.1f MiB after %d virtual s, %7.1f MiB after %d: %.3fx\n", rep,
                        kTools[t].name, double(*shortRun) / 1024, shortSeconds, double(*longRun) / 1024, longSeconds,
                        ratio);
            std::fflush(stdout);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(g_dataDir, ignored);
    if (!ok) return 1;
    for (int t = 0; t < 2; ++t) {
        std::printf("median peak RSS ratio, %s, %d over %d virtual s: %.3fx\n", kTools[t].name, longSeconds,
                    shortSeconds, median(ratios[t]));
    }
    return 0;
}
