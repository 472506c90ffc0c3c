// Contract tests of program launch: ShellExecuteExW starts the program
// registered under an absolute Windows path, compared as Windows compares
// paths, as a new simulated process on a new machine thread with the
// parameters as its command line, taken as they are (no Unix shell); any
// other path, size or verb fails as Windows fails.
#include "test_process.h"

#include <shellapi.h>

#include <mutex>
#include <vector>

namespace {

using simtest::wide;

// This is the only path registered as a program in SetUp; every launch is matched against it.
constexpr const char* kProgram = "C:\\Panel\\kolvivuPan.exe";

struct ProgramRun {
    std::u16string commandLine;
    // The simulated process the entry ran in; it is compared with the default process and between
    // launches.
    sim::Process* process;
    // True when sim::currentThread returned a machine thread inside the entry.
    bool onMachineThread;
};
// The lock guards g_runs, which entries append to from machine threads while the test thread reads
// it.
std::mutex g_runsLock;
std::vector<ProgramRun> g_runs;

// The registered program entry. It receives the launch parameters and records the run. The 7 it
// returns becomes the process exit code checked after the launch.
DWORD programEntry(const std::u16string& commandLine)
{
    std::lock_guard<std::mutex> guard(g_runsLock);
    g_runs.push_back(ProgramRun{commandLine, sim::currentProcess(), sim::currentThread() != nullptr});
    return 7;
}

class Shell : public simtest::MachineTest {
protected:
    void SetUp() override
    {
        // Registration comes after the base reset, so that the reset cannot clear it.
        MachineTest::SetUp();
        g_runs.clear();
        ASSERT_TRUE(sim::registerProgram(kProgram, &programEntry));
        // The module gives a path that is registered but not a program, so launching it fails with
        // ERROR_NO_ASSOCIATION rather than ERROR_FILE_NOT_FOUND.
        ASSERT_TRUE(sim::registerModule("C:\\Panel\\helper.dll", "/nonexistent/helper.so"));
    }
};

TEST_F(Shell, ExecuteStartsOnlyTheRegisteredProgramByItsAbsolutePath)
{
    struct Case {
        const char* name;
        const char* file;
        const char* parameters;
        DWORD size;
        const char16_t* verb;
        DWORD error;  // 0: started
    };
    // Only the size 112 is accepted; 104 and 120, eight bytes to either side, are refused. The
    // size cases are last, so record indices still match case indices.
    const Case cases[] = {
        {"registered path", "C:\\Panel\\kolvivuPan.exe", "", 112, nullptr, 0},
        {"other case, open verb", "c:\\PANEL\\KolvivuPan.EXE", "-x 1", 112, u"open", 0},
        {"doubled separator", "C:\\Panel\\\\kolvivuPan.exe", "", 112, nullptr, 0},
        {"dot and dot-dot", "C:\\Panel\\.\\Sub\\..\\kolvivuPan.exe", "", 112, nullptr, 0},
        {"forward slashes", "C:/Panel/kolvivuPan.exe", "", 112, nullptr, 0},
        {"dot-dot above the root", "C:\\..\\Panel\\kolvivuPan.exe", "", 112, nullptr, 0},
        {"shell characters stay text", "C:\\Panel\\kolvivuPan.exe", "; touch /tmp/x $(id) `id` | cat", 112, nullptr, 0},
        {"bare file name", "kolvivuPan.exe", "", 112, nullptr, ERROR_FILE_NOT_FOUND},
        {"relative path", "Panel\\kolvivuPan.exe", "", 112, nullptr, ERROR_FILE_NOT_FOUND},
        {"rooted without drive", "\\Panel\\kolvivuPan.exe", "", 112, nullptr, ERROR_FILE_NOT_FOUND},
        {"drive without root", "C:kolvivuPan.exe", "", 112, nullptr, ERROR_FILE_NOT_FOUND},
        {"unregistered folder", "C:\\Other\\kolvivuPan.exe", "", 112, nullptr, ERROR_FILE_NOT_FOUND},
        {"trailing separator", "C:\\Panel\\kolvivuPan.exe\\", "", 112, nullptr, ERROR_FILE_NOT_FOUND},
        {"no file", nullptr, "", 112, nullptr, ERROR_FILE_NOT_FOUND},
        {"a DLL", "C:\\Panel\\helper.dll", "", 112, nullptr, ERROR_NO_ASSOCIATION},
        {"another verb", "C:\\Panel\\kolvivuPan.exe", "", 112, u"print", ERROR_NO_ASSOCIATION},
        {"structure too small", "C:\\Panel\\kolvivuPan.exe", "", 104, nullptr, ERROR_INVALID_PARAMETER},
        {"structure too large", "C:\\Panel\\kolvivuPan.exe", "", 120, nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_runs.clear();
        // In the "no file" case, a null file stays a null lpFile rather than becoming an empty
        // string.
        std::u16string file = c.file != nullptr ? wide(c.file) : std::u16string();
        std::u16string parameters = wide(c.parameters);
        SHELLEXECUTEINFOW info{};
        info.cbSize = c.size;
        // This asks for hProcess, which the success path waits on.
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.lpVerb = c.verb;
        info.lpFile = c.file != nullptr ? file.c_str() : nullptr;
        info.lpParameters = parameters.c_str();
        info.nShow = SW_SHOWNORMAL;
        SetLastError(0);
        BOOL started = ShellExecuteExW(&info);
        if (c.error != 0) {
            EXPECT_FALSE(started);
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(info.hProcess, nullptr);
            // Gives any wrongly started program time to run before g_runs is checked for
            // emptiness.
            sim::settle();
            EXPECT_TRUE(g_runs.empty());
            continue;
        }
        ASSERT_TRUE(started);
        // Values of hInstApp above 32 mean success, as ShellExecute reports it.
        EXPECT_GT(reinterpret_cast<INT_PTR>(info.hInstApp), 32);
        ASSERT_NE(info.hProcess, nullptr);
        // Waiting for the process to end ensures the entry has recorded its run and the exit code
        // is set.
        EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
        CloseHandle(info.hProcess);
        ASSERT_EQ(g_runs.size(), 1u);
        const ProgramRun& run = g_runs[0];
        // The command line is exactly the parameters: no program name is prepended, and the shell
        // characters stay plain text.
        EXPECT_EQ(run.commandLine, parameters);
        EXPECT_TRUE(run.onMachineThread);
        EXPECT_NE(run.process, sim::defaultProcess());
        // The image path has the registered spelling, whatever case, slashes or dot segments the
        // caller used.
        EXPECT_EQ(sim::processImagePath(run.process), u"C:\\Panel\\kolvivuPan.exe");
        EXPECT_TRUE(sim::processEnded(run.process));
        EXPECT_EQ(sim::processExitCode(run.process), 7u);
    }
    // Every call is in the record, as given.
    auto launches = sim::shellLaunches();
    // 18 cases minus the 2 size refusals leaves 16 records. Index 2 is the doubled-separator case,
    // and index 7 is the bare file name.
    ASSERT_EQ(launches.size(), std::size(cases) - 2);  // the two size failures are refused before
    EXPECT_EQ(launches[2].file, u"C:\\Panel\\\\kolvivuPan.exe");
    EXPECT_TRUE(launches[2].started);
    EXPECT_FALSE(launches[7].started);
    EXPECT_EQ(launches[7].error, (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(Shell, EachLaunchIsANewProcessThatOwnsItsHandles)
{
    SHELLEXECUTEINFOW info{};
    // Here the structure size is sizeof info.
    info.cbSize = sizeof info;
    std::u16string file = wide(kProgram);
    info.lpFile = file.c_str();
    ASSERT_TRUE(ShellExecuteExW(&info));
    // The same structure, with no mask, is used for both launches.
    ASSERT_TRUE(ShellExecuteExW(&info));
    // Without SEE_MASK_NOCLOSEPROCESS, hProcess stays null.
    EXPECT_EQ(info.hProcess, nullptr) << "no process handle unless asked for";
    // With no handle to wait on, settle is what lets both programs run.
    sim::settle();
    ASSERT_EQ(g_runs.size(), 2u);
    EXPECT_NE(g_runs[0].process, g_runs[1].process);
}

}  // namespace
