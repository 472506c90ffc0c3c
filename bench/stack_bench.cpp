// The whole stack as a user runs it: kolvivu-sim with the control driver
// image streaming on the simulated device, at 48 kHz with 256-frame periods
// and at 192 kHz with 32-frame periods.
//
//   stepped:   virtual seconds per wall second with the stepped clock
//              (kolvivu-sim --fast). A short run (the start-up and the
//              first seconds) is subtracted from a long one, so the ratio is
//              that of the streaming alone. Virtual seconds per processor
//              second are given beside it: on a busy machine the wall time
//              also counts the waits for a free core.
//   real time: processor seconds (user + system) per wall second of
//              kolvivu-sim in real time; the short run's processor time and
//              wall time are subtracted the same way.
//
// Short and long runs alternate, and the configurations too, so that a
// noisy machine affects both; each ratio is given for every repetition and
// as min / median / max, the medians last.
//
//   bench_stack [--reps N] [--virtual SECONDS] [--realtime SECONDS]
//               [--only stepped|realtime]
//
// KOLVIVU_SIM names another kolvivu-sim to measure (an older build, say);
// the environment, KOLVIVU_DRIVER included, passes on to it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Config {
    const char* name;
    const char* rate;
    const char* buffer;
};

constexpr Config kConfigs[] = {{"48000 Hz / 256 frames", "48000", "256"}, {"192000 Hz / 32 frames", "192000", "32"}};
constexpr int kShortSeconds = 2;

struct Run {
    double wall = 0;  // seconds
    double cpu = 0;   // user + system seconds of the child
    bool ok = false;
};

std::string g_dataDir;

Run runSim(const Config& c, int seconds, bool fast)
{
    std::string secondsText = std::to_string(seconds);
    const char* sim = std::getenv("KOLVIVU_SIM");
    std::vector<std::string> args = {sim && *sim ? sim : KOLVIVU_SIM_PATH, "--seconds", secondsText, "--rate", c.rate,
                                     "--buffer",       c.buffer,    "--input",   "tone"};
    if (fast) args.push_back("--fast");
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
    Run r;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        std::perror("kolvivu-sim");
        return r;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return r;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!r.ok) std::fprintf(stderr, "kolvivu-sim --rate %s --buffer %s failed\n", c.rate, c.buffer);
    return r;
}

struct Summary {
    double min, median, max;
};

Summary summarise(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {v.front(), median, v.back()};
}

int usage()
{
    std::fprintf(stderr,
                 "usage: bench_stack [--reps N] [--virtual SECONDS] [--realtime SECONDS] "
                 "[--only stepped|realtime]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    int reps = 3;
    int virtualSeconds = 300;
    int realtimeSeconds = 20;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--reps") {
            reps = std::atoi(argv[++i]);
        } else if (a == "--virtual") {
            virtualSeconds = std::atoi(argv[++i]);
        } else if (a == "--realtime") {
            realtimeSeconds = std::atoi(argv[++i]);
        } else if (a == "--only") {
            only = argv[++i];
        } else {
            return usage();
        }
    }
    if (reps < 1 || virtualSeconds <= kShortSeconds || realtimeSeconds <= kShortSeconds) return usage();

    char dirTemplate[] = "/tmp/kolvivu-bench-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    g_dataDir = dirTemplate;

    std::vector<double> stepped[2], cpuShare[2];
    for (int rep = 1; rep <= reps; ++rep) {
        for (int k = 0; k < 2; ++k) {
            const Config& c = kConfigs[k];
            if (only != "realtime") {
                const Run shortRun = runSim(c, kShortSeconds, true);
                const Run longRun = runSim(c, virtualSeconds, true);
                if (!shortRun.ok || !longRun.ok) return 1;
                const double ratio = (virtualSeconds - kShortSeconds) / (longRun.wall - shortRun.wall);
                const double perCpu = (virtualSeconds - kShortSeconds) / (longRun.cpu - shortRun.cpu);
                stepped[k].push_back(ratio);
                std::printf("run %d  stepped    %s: %d virtual s in %.2f wall s (%d s in %.2f): %.1fx real time"
                            " (%.1f virtual s per cpu s)\n",
                            rep, c.name, virtualSeconds, longRun.wall, kShortSeconds, shortRun.wall, ratio, perCpu);
            }
            if (only != "stepped") {
                const Run shortRun = runSim(c, kShortSeconds, false);
                const Run longRun = runSim(c, realtimeSeconds, false);
                if (!shortRun.ok || !longRun.ok) return 1;
                const double share = (longRun.cpu - shortRun.cpu) / (longRun.wall - shortRun.wall);
                cpuShare[k].push_back(share);
                std::printf("run %d  real time  %s: %.2f cpu s in %.2f wall s (%.2f in %.2f): %.2f %% of a core"
                            " (whole run %.2f %%)\n",
                            rep, c.name, longRun.cpu, longRun.wall, shortRun.cpu, shortRun.wall, share * 100,
                            longRun.cpu / longRun.wall * 100);
            }
            std::fflush(stdout);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(g_dataDir, ignored);

    for (int k = 0; k < 2; ++k) {
        if (!stepped[k].empty()) {
            const Summary s = summarise(stepped[k]);
            std::printf("stepped    %s: min %.1fx  median %.1fx  max %.1fx real time\n", kConfigs[k].name, s.min,
                        s.median, s.max);
        }
        if (!cpuShare[k].empty()) {
            const Summary s = summarise(cpuShare[k]);
            std::printf("real time  %s: min %.2f %%  median %.2f %%  max %.2f %% of a core\n", kConfigs[k].name,
                        s.min * 100, s.median * 100, s.max * 100);
        }
    }
    for (int k = 0; k < 2; ++k) {
        if (!stepped[k].empty())
            std::printf("median stepped speed, %s: %.1fx real time\n", kConfigs[k].name, summarise(stepped[k]).median);
    }
    for (int k = 0; k < 2; ++k) {
        if (!cpuShare[k].empty())
            std::printf("median real-time cpu, %s: %.2f %% of a core\n", kConfigs[k].name,
                        summarise(cpuShare[k]).median * 100);
    }
    return 0;
}
