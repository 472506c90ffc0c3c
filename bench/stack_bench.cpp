// The whole stack as a user runs it: kolvivu-sim with the control driver
// image streaming on the simulated device, and the ASIO test host
// (kolvivu-asio-host) streaming through the ASIO driver, at 48 kHz with
// 256-frame periods and at 192 kHz with 32-frame periods.
//
//   stepped:   virtual seconds per wall second with the stepped clock
//              (--fast). A short run (the start-up and the first seconds) is
//              subtracted from a long one, so the ratio is that of the
//              streaming alone. Virtual seconds per processor second are
//              given beside it: on a busy machine the wall time also counts
//              the waits for a free core. Each tool also runs pinned to one
//              core (as `taskset -c N` would), beside its unpinned twin, and
//              the ASIO host with three devices beside one.
//   real time: processor seconds (user + system) per wall second of each
//              tool in real time, and of the control panel with the ASIO
//              host beside it (kolvivu-sim --panel --asio-host, on the
//              display in DISPLAY or on a private Xvfb); the short run's
//              processor time and wall time are subtracted the same way.
//
// Short and long runs alternate, and the cases too, so that a noisy machine
// affects all of them; each figure is given for every repetition and as
// min / median / max, the medians last, with the machine's load average.
//
//   bench_stack [--reps N] [--virtual SECONDS] [--realtime SECONDS]
//               [--only stepped|realtime] [--core N] [--baseline BUILD]
//
// KOLVIVU_SIM and KOLVIVU_ASIO_HOST name other builds of the tools to
// measure (an older build, say); the environment, KOLVIVU_DRIVER included,
// passes on to them. --baseline runs every case a second time, right after
// the first, with the tools of another build folder (BUILD/tools/...), and
// gives each figure's ratio to its baseline twin.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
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

enum class Tool { Sim, AsioHost, Panel };

struct Case {
    Tool tool;
    const Config* config;
    bool fast;
    bool pinned;
    int devices;
    std::string name;   // what the figure lines call it (after "stepped" or "real time")
    std::string build;  // the baseline's build folder; empty for the tools measured
};

struct Run {
    double wall = 0;  // seconds
    double cpu = 0;   // user + system seconds of the child
    bool ok = false;
    int status = 0;  // as wait4 gives it
};

std::string g_dataDir;
std::string g_display;  // for the panel: DISPLAY, or a private Xvfb's while the panel runs
bool g_ownXvfb = false;
int g_core = -1;

std::string toolPath(Tool tool, const std::string& build)
{
    if (!build.empty()) return build + (tool == Tool::AsioHost ? "/tools/kolvivu-asio-host" : "/tools/kolvivu-sim");
    const char* variable = tool == Tool::AsioHost ? "KOLVIVU_ASIO_HOST" : "KOLVIVU_SIM";
    if (const char* p = std::getenv(variable); p && *p) return p;
    return tool == Tool::AsioHost ? KOLVIVU_ASIO_HOST_PATH : KOLVIVU_SIM_PATH;
}

// Runs argv with its output dropped, pinned to g_core when asked (the child
// takes the processor set it is started with).
Run spawnAndWait(std::vector<std::string> args, bool pinned, const std::string& display)
{
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Each run starts from the machine's defaults, in a folder of its own
    // for the settings it stores.
    const std::string home = g_dataDir + "/run";
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    std::filesystem::create_directory(home, ignored);
    std::vector<std::string> envText = {"XDG_DATA_HOME=" + home, "XDG_CONFIG_HOME=" + home, "HOME=" + home};
    if (!display.empty()) envText.push_back("DISPLAY=" + display);
    for (char** e = environ; *e; ++e) {
        const std::string text = *e;
        const std::string name = text.substr(0, text.find('='));
        if (name != "XDG_DATA_HOME" && name != "XDG_CONFIG_HOME" && name != "HOME" &&
            (display.empty() || name != "DISPLAY"))
            envText.push_back(text);
    }
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    cpu_set_t previous;
    CPU_ZERO(&previous);
    if (pinned) {
        sched_getaffinity(0, sizeof previous, &previous);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(g_core, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            std::perror("sched_setaffinity");
            posix_spawn_file_actions_destroy(&actions);
            return {};
        }
    }
    Run r;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    if (pinned) sched_setaffinity(0, sizeof previous, &previous);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "%s: %s\n", argv[0], std::strerror(spawned));
        return r;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return r;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.status = status;
    return r;
}

Run runCase(const Case& c, int seconds)
{
    std::vector<std::string> args = {toolPath(c.tool, c.build), "--seconds", std::to_string(seconds)};
    if (c.tool == Tool::Panel) {
        args.insert(args.end(), {"--panel", "--asio-host"});
    } else {
        args.insert(args.end(), {"--rate", c.config->rate, "--buffer", c.config->buffer});
        if (c.tool == Tool::Sim) args.insert(args.end(), {"--input", "tone"});
        if (c.devices > 1) args.insert(args.end(), {"--devices", std::to_string(c.devices)});
    }
    if (c.fast) args.push_back("--fast");
    const Run r = spawnAndWait(args, c.pinned, c.tool == Tool::Panel ? g_display : std::string());
    if (!r.ok) {
        std::fprintf(stderr, "%s (%d s) failed: %s %d\n", c.name.c_str(), seconds,
                     WIFSIGNALED(r.status) ? "signal" : "exit code",
                     WIFSIGNALED(r.status) ? WTERMSIG(r.status) : WEXITSTATUS(r.status));
    }
    return r;
}

// A private Xvfb for the panel when no display is set; its display name, or
// "" when none could start. Stopped at exit.
pid_t g_xvfb = 0;

void stopXvfb();

std::string startXvfb()
{
    int fds[2];
    if (pipe(fds) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("Xvfb"),      const_cast<char*>("-displayfd"),
                    const_cast<char*>("3"),         const_cast<char*>("-screen"),
                    const_cast<char*>("0"),         const_cast<char*>("1280x1024x24"),
                    const_cast<char*>("-nolisten"), const_cast<char*>("tcp"),
                    const_cast<char*>("-noreset"),  nullptr};
    const int spawned = posix_spawnp(&g_xvfb, "Xvfb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        g_xvfb = 0;
        return "";
    }
    // The number comes once the server takes clients, ended by a newline;
    // the pipe stays open until then (the server ends on a failed write).
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
        stopXvfb();
        return "";
    }
    return ":" + number;
}

void stopXvfb()
{
    if (g_xvfb > 0) {
        kill(g_xvfb, SIGTERM);
        waitpid(g_xvfb, nullptr, 0);
        g_xvfb = 0;
    }
}

struct Summary {
    double min, median, max;
};

Summary summarise(std::vector<double> v)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty()) return {std::nan(""), std::nan(""), std::nan("")};
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {v.front(), median, v.back()};
}

std::string loadText()
{
    double load[3] = {};
    if (getloadavg(load, 3) != 3) return "load unknown";
    char text[64];
    std::snprintf(text, sizeof text, "load %.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: bench_stack [--reps N] [--virtual SECONDS] [--realtime SECONDS] "
                 "[--only stepped|realtime] [--core N] [--baseline BUILD]\n");
    return 2;
}

const char* toolName(Tool tool)
{
    return tool == Tool::Sim ? "kolvivu-sim" : tool == Tool::AsioHost ? "kolvivu-asio-host" : "panel + ASIO host";
}

}  // namespace

int main(int argc, char** argv)
{
    int reps = 3;
    int virtualSeconds = 300;
    int realtimeSeconds = 20;
    std::string only;
    std::string baseline;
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
            if (only != "stepped" && only != "realtime") return usage();
        } else if (a == "--core") {
            g_core = std::atoi(argv[++i]);
        } else if (a == "--baseline") {
            baseline = argv[++i];
        } else {
            return usage();
        }
    }
    if (reps < 1 || virtualSeconds <= kShortSeconds || realtimeSeconds <= kShortSeconds) return usage();

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    if (g_core < 0) {
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && g_core < 0; --cpu)
            if (CPU_ISSET(cpu, &allowed)) g_core = cpu;
    }
    if (g_core < 0 || g_core >= CPU_SETSIZE || !CPU_ISSET(g_core, &allowed)) {
        std::fprintf(stderr, "bench_stack: core %d is not one this process may run on\n", g_core);
        return 2;
    }

    char dirTemplate[] = "/tmp/kolvivu-bench-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    g_dataDir = dirTemplate;

    // The cases, in the order each repetition runs them.
    std::vector<Case> cases;
    for (const Config& config : kConfigs) {
        for (Tool tool : {Tool::Sim, Tool::AsioHost}) {
            if (only != "realtime") {
                for (bool pinned : {false, true}) {
                    cases.push_back({tool,
                                     &config,
                                     true,
                                     pinned,
                                     1,
                                     std::string(toolName(tool)) + (pinned ? " pinned" : "") + ", " + config.name,
                                     {}});
                }
                if (tool == Tool::AsioHost && &config == &kConfigs[0]) {
                    cases.push_back({tool,
                                     &config,
                                     true,
                                     false,
                                     3,
                                     std::string(toolName(tool)) + " 3 devices, " + config.name,
                                     {}});
                }
            }
            if (only != "stepped") {
                cases.push_back({tool, &config, false, false, 1, std::string(toolName(tool)) + ", " + config.name, {}});
            }
        }
    }
    if (only != "stepped") {
        if (const char* d = std::getenv("DISPLAY"); d && *d) {
            g_display = d;
        } else {
            g_ownXvfb = !startXvfb().empty();
            stopXvfb();
        }
        if (g_display.empty() && !g_ownXvfb) {
            std::printf("no display and no Xvfb: the panel is not measured\n");
        } else {
            cases.push_back(
                {Tool::Panel, &kConfigs[0], false, false, 1, "panel + ASIO host, 48000 Hz / 256 frames", {}});
        }
    }
    if (!baseline.empty()) {
        std::vector<Case> twinned;
        for (const Case& c : cases) {
            twinned.push_back(c);
            twinned.push_back(c);
            twinned.back().build = baseline;
            twinned.back().name = "baseline " + c.name;
        }
        cases.swap(twinned);
    }
    std::printf("pinned runs on core %d%s%s; %s\n", g_core,
                g_display.empty() && !g_ownXvfb ? "" : ", the panel on display ",
                g_ownXvfb ? "of its own Xvfb" : g_display.c_str(), loadText().c_str());

    // The figures by case, one per repetition (NaN for a failed panel).
    std::map<std::string, std::vector<double>> figures;
    auto key = [](const Case& c) { return (c.fast ? "stepped " : "real time ") + c.name; };
    bool failed = false;
    for (int rep = 1; rep <= reps && !failed; ++rep) {
        for (const Case& c : cases) {
            const int seconds = c.fast ? virtualSeconds : realtimeSeconds;
            // A private Xvfb lives only as long as the panel's runs: a
            // display another program's server replaces would lose it.
            if (c.tool == Tool::Panel && g_ownXvfb) g_display = startXvfb();
            const Run shortRun = runCase(c, kShortSeconds);
            const Run longRun = runCase(c, seconds);
            if (c.tool == Tool::Panel && g_ownXvfb) stopXvfb();
            if (!shortRun.ok || !longRun.ok) {
                // The panel's window may fail on a display it shares with
                // other programs: that repetition goes without its figure.
                figures[key(c)].push_back(std::nan(""));
                if (c.tool == Tool::Panel) continue;
                failed = true;
                break;
            }
            if (c.fast) {
                const double ratio = (seconds - kShortSeconds) / (longRun.wall - shortRun.wall);
                const double perCpu = (seconds - kShortSeconds) / (longRun.cpu - shortRun.cpu);
                figures[key(c)].push_back(ratio);
                std::printf(
                    "run %d  stepped    %s: %d virtual s in %.2f wall s (%d s in %.2f): %.1fx real time"
                    " (%.1f virtual s per cpu s); %s\n",
                    rep, c.name.c_str(), seconds, longRun.wall, kShortSeconds, shortRun.wall, ratio, perCpu,
                    loadText().c_str());
            } else {
                const double share = (longRun.cpu - shortRun.cpu) / (longRun.wall - shortRun.wall);
                figures[key(c)].push_back(share * 100);
                std::printf(
                    "run %d  real time  %s: %.2f cpu s in %.2f wall s (%.2f in %.2f): %.2f %% of a core"
                    " (whole run %.2f %%); %s\n",
                    rep, c.name.c_str(), longRun.cpu, longRun.wall, shortRun.cpu, shortRun.wall, share * 100,
                    longRun.cpu / longRun.wall * 100, loadText().c_str());
            }
            std::fflush(stdout);
        }
    }
    stopXvfb();
    std::error_code ignored;
    std::filesystem::remove_all(g_dataDir, ignored);
    if (failed) return 1;

    for (const Case& c : cases) {
        const Summary s = summarise(figures[key(c)]);
        if (c.fast) {
            std::printf("stepped    %s: min %.1fx  median %.1fx  max %.1fx real time\n", c.name.c_str(), s.min,
                        s.median, s.max);
        } else {
            std::printf("real time  %s: min %.2f %%  median %.2f %%  max %.2f %% of a core\n", c.name.c_str(), s.min,
                        s.median, s.max);
        }
    }
    // Ratios of twins measured in the same repetition: pinned over unpinned,
    // three devices over one.
    auto twinRatios = [&](const std::string& over, const std::string& under) {
        const auto& a = figures[over];
        const auto& b = figures[under];
        std::vector<double> r;
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
        return summarise(r);
    };
    for (const Case& c : cases) {
        if (!c.build.empty()) {
            const Summary s = twinRatios(key(c).replace(key(c).find("baseline "), 9, ""), key(c));
            std::printf("%s %s / its baseline: min %.2f  median %.2f  max %.2f\n", c.fast ? "stepped" : "real time",
                        c.name.substr(9).c_str(), s.min, s.median, s.max);
            continue;
        }
        if (c.fast && c.pinned) {
            const std::string twin = std::string(toolName(c.tool)) + ", " + c.config->name;
            const Summary s = twinRatios(key(c), "stepped " + twin);
            std::printf("pinned / unpinned  %s: min %.2f  median %.2f  max %.2f\n", twin.c_str(), s.min, s.median,
                        s.max);
        }
        if (c.fast && c.devices > 1) {
            const std::string twin = std::string(toolName(c.tool)) + ", " + c.config->name;
            const Summary s = twinRatios(key(c), "stepped " + twin);
            std::printf("%d devices / 1  %s: min %.2f  median %.2f  max %.2f\n", c.devices, twin.c_str(), s.min,
                        s.median, s.max);
        }
    }
    for (const Case& c : cases) {
        const double median = summarise(figures[key(c)]).median;
        if (c.fast) {
            std::printf("median stepped speed, %s: %.1fx real time\n", c.name.c_str(), median);
        } else {
            std::printf("median real-time cpu, %s: %.2f %% of a core\n", c.name.c_str(), median);
        }
    }
    std::printf("%s\n", loadText().c_str());
    return 0;
}
