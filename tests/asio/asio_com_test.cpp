// The ASIO driver DLL end to end: a host in its own simulated process
// creates the driver through COM by its registry entry, asks the
// information operations, creates buffers, streams through the control
// driver on a simulated device and lets the DLL go again.
#include <gtest/gtest.h>

#include <asio.h>
#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include <AudioDevice.h>
#include <sim/machine.h>
#include <sim/pool.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <sim/user.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ControlProtocol.h"
#include "SimHost.h"

namespace {

using kolvivu::SimHost;

constexpr const char* kDllPath = "C:\\Program Files\\KOLVIVU\\kolvIvuasio.dll";
// {72D12C0B-AC6D-405E-BDC2-7511338F1AB6}
constexpr CLSID kAsioClass = {0x72D12C0B, 0xAC6D, 0x405E, {0xBD, 0xC2, 0x75, 0x11, 0x33, 0x8F, 0x1A, 0xB6}};
constexpr const char* kClassText = "{72D12C0B-AC6D-405E-BDC2-7511338F1AB6}";

std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

void setString(HKEY root, const std::string& path, const char* name, const std::string& value)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, wide(path).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::u16string data = wide(value);
    std::u16string valueName = name ? wide(name) : std::u16string();
    ASSERT_EQ(RegSetValueExW(key, name ? valueName.c_str() : nullptr, 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(data.c_str()), DWORD((data.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// The installer's entries.
void install()
{
    setString(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kClassText + "\\InprocServer32", nullptr, kDllPath);
    setString(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\KOLVIVU ASIO DRIVER", "CLSID", kClassText);
    setString(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\KOLVIVU ASIO DRIVER", "Description", "KOLVIVU ASIO DRIVER");
}

// The host's buffer switch: a ramp on the outputs, the inputs recorded.
struct DawHost {
    IASIO* driver = nullptr;
    std::vector<ASIOBufferInfo> infos;
    int32_t size = 0;
    uint32_t next = 1;
    std::vector<int32_t> halves;
    std::vector<uint64_t> positions;
    std::vector<int32_t> input0, input1;
};
DawHost* g_daw = nullptr;

void dawSwitch(int32_t half, ASIOBool)
{
    DawHost& h = *g_daw;
    h.halves.push_back(half);
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    h.driver->getSamplePosition(&position, &stamp);
    h.positions.push_back((uint64_t(position.hi) << 32) | position.lo);
    for (const ASIOBufferInfo& info : h.infos) {
        auto* samples = static_cast<int32_t*>(info.buffers[half]);
        if (info.isInput) {
            auto& rec = info.channelNum == 0 ? h.input0 : h.input1;
            rec.insert(rec.end(), samples, samples + h.size);
        } else {
            for (int32_t f = 0; f < h.size; ++f) samples[f] = static_cast<int32_t>(((h.next + f) & 0x7FFFFF) << 8);
        }
    }
    h.next += h.size;
}
int32_t dawMessage(int32_t, int32_t, void*, double*) { return 0; }
ASIOCallbacks g_dawCallbacks = {dawSwitch, nullptr, dawMessage, nullptr};

class AsioCom : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetMachine();
        sim::registry::reset();
        sim::unregisterAllFiles();
        sim::resetAvrt();
        host = std::make_unique<SimHost>(KOLVIVU_DRIVER_PATH);
        ASSERT_TRUE(host->plug());
        host->device().setInputSource(simdev::InputSource::ramp());
        host->device().setRecordOutput(true);
        ASSERT_TRUE(sim::registerModule(kDllPath, ASIO_DRIVER_IMAGE));
        install();
        daw = sim::createProcess("daw");
        inside.emplace(daw);
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    }
    void TearDown() override
    {
        CoUninitialize();
        EXPECT_EQ(sim::handleCount(daw), 0u) << "handles left in the host";
        EXPECT_EQ(sim::userViewCount(daw), 0u) << "user views left in the host";
        inside.reset();
        sim::terminateProcess(daw);
        host.reset();
        sim::settle();
        sim::resetMachine();
        sim::registry::reset();
        sim::unregisterAllFiles();
    }
    IASIO* create()
    {
        IASIO* driver = nullptr;
        EXPECT_EQ(
            CoCreateInstance(kAsioClass, nullptr, CLSCTX_INPROC_SERVER, kAsioClass, reinterpret_cast<void**>(&driver)),
            S_OK);
        return driver;
    }

    // A new instance streaming input 0 and output 0 (in `infos`) at 256
    // frames for `ms` milliseconds; null, with the failure recorded, when a
    // step fails.
    IASIO* startStreaming(ASIOCallbacks* callbacks, uint64_t ms)
    {
        IASIO* driver = create();
        if (driver == nullptr) return nullptr;
        infos[0] = {ASIOTrue, 0, {}};
        infos[1] = {ASIOFalse, 0, {}};
        const bool started = driver->init(nullptr) == ASIOTrue &&
                             driver->createBuffers(infos, 2, 256, callbacks) == ASE_OK && driver->start() == ASE_OK;
        EXPECT_TRUE(started);
        if (!started) return nullptr;
        sim::advanceMs(ms);
        sim::settle();
        return driver;
    }

    ASIOBufferInfo infos[2] = {};
    std::unique_ptr<SimHost> host;
    sim::Process* daw = nullptr;
    std::optional<sim::ScopedProcess> inside;
};

TEST_F(AsioCom, InformationOperationsAnswerAsTheHostExpects)
{
    IASIO* driver = create();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);

    char name[32] = {};
    driver->getDriverName(name);
    EXPECT_STREQ(name, "KOLVIVU ASIO DRIVER");
    EXPECT_EQ(driver->getDriverVersion(), 2);
    int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    EXPECT_EQ(driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(std::vector<int32_t>({minSize, maxSize, preferred, granularity}),
              std::vector<int32_t>({32, 2048, 256, -1}));
    EXPECT_EQ(driver->canSampleRate(22050), ASE_NoClock);
    EXPECT_EQ(driver->canSampleRate(96000), ASE_OK);
    EXPECT_EQ(driver->setSampleRate(22050), ASE_NoClock);
    EXPECT_EQ(driver->setSampleRate(48000), ASE_OK);
    ASIOSampleRate rate = 0;
    EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000);
    ASIOClockSource clocks[2] = {};
    int32_t sources = 7;
    EXPECT_EQ(driver->getClockSources(clocks, &sources), ASE_OK);
    EXPECT_EQ(sources, 1);
    EXPECT_STREQ(clocks[0].name, "KOLVIVU Clock");
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_EQ(driver->setClockSource(1), ASE_NotPresent);
    EXPECT_EQ(driver->setClockSource(0), ASE_OK);
    int32_t inputs = 0, outputs = 0;
    EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 6);
    EXPECT_EQ(outputs, 6);
    int32_t inLatency = 0, outLatency = 0;
    EXPECT_EQ(driver->getLatencies(&inLatency, &outLatency), ASE_OK);
    EXPECT_EQ(inLatency, 608);
    EXPECT_EQ(outLatency, 704);

    struct InfoCase {
        int32_t channel;
        ASIOBool isInput;
        ASIOError expected;
        const char* name;
    } infoCases[] = {
        {-1, ASIOTrue, ASE_InvalidParameter, ""},     {6, ASIOTrue, ASE_InvalidParameter, ""},
        {0, ASIOTrue, ASE_OK, "In KOLVIVU  1/2:L"},   {1, ASIOTrue, ASE_OK, "In KOLVIVU  1/2:R"},
        {5, ASIOFalse, ASE_OK, "Out KOLVIVU  5/6:R"},
    };
    for (const InfoCase& c : infoCases) {
        ASIOChannelInfo info = {};
        info.channel = c.channel;
        info.isInput = c.isInput;
        EXPECT_EQ(driver->getChannelInfo(&info), c.expected) << c.channel;
        EXPECT_STREQ(info.name, c.name);
        EXPECT_EQ(info.type, c.channel < 0 ? 0 : ASIOSTInt32LSB);
        EXPECT_EQ(info.isActive, c.channel < 0 ? ASIOFalse : ASIOTrue);
    }
    EXPECT_EQ(driver->future(1, nullptr), ASE_NotPresent);
    EXPECT_EQ(driver->outputReady(), ASE_NotPresent);
    EXPECT_EQ(driver->start(), ASE_NotPresent) << "before createBuffers";

    // QueryInterface: the class id gives IASIO, IUnknown the identity,
    // anything else nothing.
    void* same = nullptr;
    EXPECT_EQ(driver->QueryInterface(kAsioClass, &same), S_OK);
    EXPECT_EQ(same, driver);
    driver->Release();
    void* unknown = nullptr;
    EXPECT_EQ(driver->QueryInterface(IID_IUnknown, &unknown), S_OK);
    static_cast<IUnknown*>(unknown)->Release();
    void* factory = reinterpret_cast<void*>(1);
    EXPECT_EQ(driver->QueryInterface(IID_IClassFactory, &factory), E_NOINTERFACE);
    EXPECT_EQ(factory, nullptr);

    EXPECT_EQ(driver->Release(), 0u);
    CoFreeUnusedLibraries();
}

TEST_F(AsioCom, StreamsBitExactThroughCoCreateInstance)
{
    IASIO* driver = create();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    DawHost daw;
    daw.driver = driver;
    daw.size = 256;
    daw.infos = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    g_daw = &daw;
    ASSERT_EQ(driver->createBuffers(daw.infos.data(), 4, 256, &g_dawCallbacks), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    for (int ms = 0; ms < 600; ++ms) {
        sim::advanceMs(1);
        sim::settle();
    }
    // What the device played while the host streamed.
    const size_t playedWhileStreaming = host->device().outputSamples().size();
    ASSERT_EQ(driver->stop(), ASE_OK);
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_NotPresent) << "the first closed the hardware";
    EXPECT_EQ(driver->Release(), 0u);
    g_daw = nullptr;
    CoFreeUnusedLibraries();

    ASSERT_GE(daw.halves.size(), 600u * 48 / 256 - 4);
    for (size_t s = 0; s < daw.halves.size(); ++s) {
        ASSERT_EQ(daw.halves[s], int32_t(s % 2));
        ASSERT_EQ(daw.positions[s], 256u * (s + 1));
    }
    for (size_t f = 256; f + 1 < daw.input0.size(); ++f) {
        ASSERT_EQ(((uint32_t(daw.input0[f + 1]) >> 8) - (uint32_t(daw.input0[f]) >> 8)) & 0xFFFFFF, 1u) << f;
        ASSERT_EQ(uint32_t(daw.input0[f] ^ daw.input1[f]), 0xFFFFFF00u) << f;
    }
    std::vector<int32_t> played = host->device().outputSamples();
    played.resize(playedWhileStreaming);
    size_t first = 0;
    while (first < played.size() && played[first] == 0) first += 4;
    size_t frames = 0;
    for (size_t at = first; at + 4 <= played.size() && played[at] != 0; at += 4, ++frames) {
        ASSERT_EQ(played[at], int32_t(1 + frames)) << "frame " << frames;
        ASSERT_EQ(played[at + 1], int32_t(1 + frames)) << "frame " << frames;
    }
    EXPECT_GE(frames + 704 + 256, (daw.halves.size() - 2) * 256);
}

std::vector<std::string> g_messages;
std::atomic<int> g_switches{0};
void noteSwitch(int32_t, ASIOBool) { ++g_switches; }
void noteRate(ASIOSampleRate rate) { g_messages.push_back("rate " + std::to_string(int(rate))); }
int32_t noteMessage(int32_t selector, int32_t, void*, double*)
{
    g_messages.push_back("message " + std::to_string(selector));
    return 0;
}
ASIOCallbacks g_noteCallbacks = {noteSwitch, noteRate, noteMessage, nullptr};

// getLatencies through COM, as a table: input 2 x (size + rate/1000), output
// 2 x size + rate/1000 per USB buffer, 10 buffers when the count cannot be
// read.
TEST_F(AsioCom, LatenciesFollowRateSizeAndUsbBufferCount)
{
    IASIO* driver = create();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    struct Case {
        const char* name;
        ASIOSampleRate rate;
        int32_t frames;
        bool countUnreadable;
        int32_t input, output;
    } cases[] = {
        {"48000 Hz, 256 frames, 4 USB buffers", 48000, 256, false, 608, 704},
        {"44100 Hz, 128 frames, count unreadable", 44100, 128, true, 344, 696},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(driver->setSampleRate(c.rate), ASE_OK);
        sim::advanceMs(20);
        sim::settle();
        // createBuffers sets the hardware size.
        ASIOBufferInfo infos[] = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
        ASSERT_EQ(driver->createBuffers(infos, 2, c.frames, &g_noteCallbacks), ASE_OK);
        ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
        if (c.countUnreadable) sim::failDeviceIoControl(CONTROL_GROUP_PANEL, PANEL_GET_SETTINGS, 1, ERROR_GEN_FAILURE);
        int32_t input = 0, output = 0;
        EXPECT_EQ(driver->getLatencies(&input, &output), ASE_OK);
        sim::failDeviceIoControl(CONTROL_GROUP_PANEL, PANEL_GET_SETTINGS, 0, 0);
        EXPECT_EQ(input, c.input);
        EXPECT_EQ(output, c.output);
    }
    g_messages.clear();
    EXPECT_EQ(driver->Release(), 0u);
    CoFreeUnusedLibraries();
}

// A second host in another process while the first streams: its init is
// refused with the busy text and leaves nothing open in its process.
TEST_F(AsioCom, ASecondHostIsRefusedWhileTheFirstStreams)
{
    IASIO* first = startStreaming(&g_noteCallbacks, 20);
    ASSERT_NE(first, nullptr);

    sim::Process* other = sim::createProcess("daw2");
    {
        sim::ScopedProcess inOther(other);
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        IASIO* second = create();
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->init(nullptr), ASIOFalse);
        char text[124];
        second->getErrorMessage(text);
        EXPECT_STREQ(text, "KOLVIVU ASIO DRIVEROpen ASIO failed: Could not open HW driver:  Asio is running!?\n");
        EXPECT_EQ(second->Release(), 0u);
        CoFreeUnusedLibraries();
        CoUninitialize();
        EXPECT_EQ(sim::handleCount(other), 0u);
    }
    sim::terminateProcess(other);

    ASSERT_EQ(first->stop(), ASE_OK);
    ASSERT_EQ(first->disposeBuffers(), ASE_OK);
    EXPECT_EQ(first->Release(), 0u);
    CoFreeUnusedLibraries();
}

// The host's setSampleRate: the device changes rate, the host hears of it
// (sampleRateDidChange, then a reset request) outside the driver lock, and
// the next switch carries the rate-change flag once.

TEST_F(AsioCom, SetSampleRateTellsTheHostAndChangesTheDevice)
{
    IASIO* driver = create();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASIOBufferInfo infos[] = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    g_messages.clear();
    ASSERT_EQ(driver->createBuffers(infos, 2, 256, &g_noteCallbacks), ASE_OK);
    ASSERT_EQ(g_messages, std::vector<std::string>{"message 7"}) << "asked for time info";
    g_messages.clear();
    ASSERT_EQ(driver->start(), ASE_OK);
    sim::advanceMs(20);
    sim::settle();

    EXPECT_EQ(driver->setSampleRate(48000), ASE_OK);
    EXPECT_TRUE(g_messages.empty()) << "the current rate sends and calls nothing";
    EXPECT_EQ(driver->setSampleRate(44100), ASE_OK);
    EXPECT_EQ(g_messages, (std::vector<std::string>{"rate 44100", "message 3"}));
    sim::advanceMs(20);
    sim::settle();
    EXPECT_EQ(host->device().state().sampleRate, 44100u);
    ASIOSampleRate rate = 0;
    EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 44100);

    // The host's reset: dispose, release, a new instance at the new rate.
    ASSERT_EQ(driver->stop(), ASE_OK);
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(driver->Release(), 0u);
    driver = create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 44100);
    int32_t inLatency = 0, outLatency = 0;
    EXPECT_EQ(driver->getLatencies(&inLatency, &outLatency), ASE_OK);
    EXPECT_EQ(inLatency, 2 * (256 + 44));
    EXPECT_EQ(driver->Release(), 0u);
    CoFreeUnusedLibraries();
}

// ---------------------------------------------------------------------------
// The panel's side: the pipe, the panel launch, and a device that goes away.
// ---------------------------------------------------------------------------
constexpr char kPipeName[] = "\\\\.\\pipe\\KOLVIVUPipe666";
constexpr const char* kPanelKey = "Software\\ZEL\\KOLVIVU_USB";

// A client in the process the caller is in: opens the pipe (waiting for the
// server's next instance), writes the bytes and waits until the server has
// closed its end, which it does only after acting on the message.
bool sendPipe(const std::string& bytes)
{
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int tries = 0; tries < 200 && pipe == INVALID_HANDLE_VALUE; ++tries) {
        pipe = CreateFileA(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) Sleep(1);
    }
    if (pipe == INVALID_HANDLE_VALUE) return false;
    DWORD count = 0;
    bool written = WriteFile(pipe, bytes.data(), DWORD(bytes.size()), &count, nullptr) && count == bytes.size();
    char answer = 0;
    bool closedByServer = !ReadFile(pipe, &answer, 1, &count, nullptr) &&
                          (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_PIPE_NOT_CONNECTED);
    CloseHandle(pipe);
    return written && closedByServer;
}

// Twenty bytes: the text, zero-padded.
std::string pipeMessage(const std::string& text)
{
    std::string bytes = text;
    bytes.resize(20, '\0');
    return bytes;
}

bool pipeOpens()
{
    HANDLE pipe = CreateFileA(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return false;
    CloseHandle(pipe);
    return true;
}

void pumpMessages()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

// The panel's messages as the host hears them, from a panel process, while
// the host streams; "lc64" last, since it stops the stream.
TEST_F(AsioCom, PipeMessagesReachTheHostAsTheyShould)
{
    IASIO* driver = startStreaming(&g_noteCallbacks, 20);
    ASSERT_NE(driver, nullptr);

    using Messages = std::vector<std::string>;
    const Messages rateAndReset44 = {"rate 44100", "message 3"};
    const Messages rateAndReset48 = {"rate 48000", "message 3"};
    struct Case {
        const char* name;
        std::string bytes;
        Messages heard;
    };
    const Case cases[] = {
        {"a table rate", pipeMessage("sr44100"), rateAndReset44},
        {"a rate outside the table", pipeMessage("sr22050"), {}},
        {"no digits", pipeMessage("sr"), {}},
        {"zero", pipeMessage("sr0"), {}},
        {"leading blanks", pipeMessage("sr   44100"), rateAndReset44},
        {"a plus sign", pipeMessage("sr+48000"), rateAndReset48},
        {"a minus sign", pipeMessage("sr-44100"), {}},
        {"digits beyond 32 bits (2^32 + 44100)", pipeMessage("sr4295011396"), {}},
        {"twenty bytes without a zero", "sr48000" + std::string(13, ' '), rateAndReset48},
        {"nothing after byte 19 is read", "sr" + std::string(14, '0') + "4410" + "0", {}},
        {"nineteen bytes", std::string("sr44100") + std::string(12, '\0'), {}},
        {"another command", pipeMessage("xx44100"), {}},
        {"a size below 32", pipeMessage("lc16"), {}},
        {"a size that is no power of two", pipeMessage("lc48"), {}},
        {"a size above 2048", pipeMessage("lc4096"), {}},
        {"a size beyond 32 bits (2^32 + 64)", pipeMessage("lc4294967360"), {}},
        {"a size", pipeMessage("lc64"), {"message 4", "message 3"}},
    };
    sim::Process* panel = sim::createProcess("panel");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_messages.clear();
        {
            sim::ScopedProcess inPanel(panel);
            ASSERT_TRUE(sendPipe(c.bytes));
        }
        EXPECT_EQ(g_messages, c.heard);
    }
    // "lc64" stopped the stream and set the hardware.
    int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    EXPECT_EQ(driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(preferred, 64);
    g_messages.clear();
    sim::advanceMs(20);
    sim::settle();
    EXPECT_TRUE(g_messages.empty());

    // The host's reset; then a message while no instance exists is dropped,
    // and the server serves the next client all the same.
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(driver->Release(), 0u);
    {
        sim::ScopedProcess inPanel(panel);
        EXPECT_TRUE(sendPipe(pipeMessage("sr44100")));
        EXPECT_TRUE(sendPipe(pipeMessage("lc128")));
    }
    EXPECT_TRUE(g_messages.empty());
    CoFreeUnusedLibraries();
    {
        sim::ScopedProcess inPanel(panel);
        EXPECT_FALSE(pipeOpens()) << "the server went with the DLL";
    }
    sim::terminateProcess(panel);
}

// The panel program, from the registered folder only when it is a string
// naming a folder on a drive; controlPanel answers ASE_OK whatever happens.
TEST_F(AsioCom, ControlPanelStartsThePanelFromADriveFolderOnly)
{
    std::atomic<int> runs{0};
    std::u16string commandLine = u"unset";
    auto entry = [&](const std::u16string& line) -> DWORD {
        commandLine = line;
        ++runs;
        return 0;
    };
    ASSERT_TRUE(sim::registerProgram("C:\\Panel\\kolvivuPan.exe", entry));
    ASSERT_TRUE(sim::registerProgram("C:\\Program Files\\KOLVIVU\\Panel\\kolvivuPan.exe", entry));

    auto setValue = [](DWORD type, const void* data, DWORD bytes) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, wide(kPanelKey).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        if (data != nullptr) {
            ASSERT_EQ(RegSetValueExW(key, u"InstallationPath", 0, type, static_cast<const BYTE*>(data), bytes),
                      ERROR_SUCCESS);
        }
        RegCloseKey(key);
    };
    auto setText = [&](const std::string& text) {
        std::u16string data = wide(text);
        setValue(REG_SZ, data.c_str(), DWORD((data.size() + 1) * sizeof(WCHAR)));
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char16_t* started;  // null: nothing starts
    };
    const DWORD number = 0x3A435C;  // "\C:" read as text would be a drive folder
    const Case cases[] = {
        {"a folder", [&] { setText("C:\\Panel"); }, u"C:\\Panel\\kolvivuPan.exe"},
        {"a folder with a trailing backslash", [&] { setText("C:\\Panel\\"); }, u"C:\\Panel\\\\kolvivuPan.exe"},
        {"a folder with blanks", [&] { setText("C:\\Program Files\\KOLVIVU\\Panel"); },
         u"C:\\Program Files\\KOLVIVU\\Panel\\kolvivuPan.exe"},
        {"no key", [] {}, nullptr},
        {"no value", [&] { setValue(REG_SZ, nullptr, 0); }, nullptr},
        {"a number", [&] { setValue(REG_DWORD, &number, sizeof(number)); }, nullptr},
        {"an empty value", [&] { setText(""); }, nullptr},
        {"a relative folder", [&] { setText("Panel"); }, nullptr},
        {"a folder on the current drive", [&] { setText("\\Panel"); }, nullptr},
        {"a network folder", [&] { setText("\\\\server\\share"); }, nullptr},
        {"a drive without a backslash", [&] { setText("C:Panel"); }, nullptr},
    };
    IASIO* driver = create();
    ASSERT_NE(driver, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::registry::reset();
        install();
        c.arrange();
        sim::clearShellLaunches();
        runs = 0;
        EXPECT_EQ(driver->controlPanel(), ASE_OK);
        std::vector<sim::ShellLaunch> launches = sim::shellLaunches();
        if (c.started == nullptr) {
            EXPECT_TRUE(launches.empty());
            continue;
        }
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0].file, c.started);
        EXPECT_EQ(launches[0].parameters, u"");
        ASSERT_TRUE(launches[0].started);
        ASSERT_NE(launches[0].process, nullptr);
        sim::waitForProcessEnd(launches[0].process);
        EXPECT_EQ(runs.load(), 1);
        EXPECT_EQ(commandLine, u"");
    }
    sim::clearShellLaunches();
    EXPECT_EQ(driver->Release(), 0u);
    CoFreeUnusedLibraries();
}

// controlPanel without init starts the pipe server first; "END" ends it, and
// a later controlPanel finds it recorded and starts none.
TEST_F(AsioCom, ControlPanelStartsThePipeServerOnce)
{
    IASIO* driver = create();
    ASSERT_NE(driver, nullptr);
    sim::Process* panel = sim::createProcess("panel");
    {
        sim::ScopedProcess inPanel(panel);
        EXPECT_FALSE(pipeOpens());
    }
    EXPECT_EQ(driver->controlPanel(), ASE_OK);
    sim::settle();
    {
        sim::ScopedProcess inPanel(panel);
        ASSERT_TRUE(sendPipe(pipeMessage("sr44100")));
        ASSERT_TRUE(sendPipe(pipeMessage("END")));
    }
    EXPECT_EQ(driver->controlPanel(), ASE_OK);
    sim::settle();
    {
        sim::ScopedProcess inPanel(panel);
        EXPECT_FALSE(pipeOpens());
    }
    EXPECT_EQ(driver->Release(), 0u);
    CoFreeUnusedLibraries();
    sim::terminateProcess(panel);
}

// A device that goes away while the host streams: one reset request, none
// for the arrival, none for a removal while the hardware is closed; the
// host's reset brings a new instance up on the plugged device.
// Two channels streamed at 256 frames for 40 ms, then the buffers disposed
// and the driver's last reference released.
void streamThenRelease(IASIO* driver, ASIOBufferInfo infos[2])
{
    ASSERT_EQ(driver->createBuffers(infos, 2, 256, &g_noteCallbacks), ASE_OK);
    g_switches = 0;
    ASSERT_EQ(driver->start(), ASE_OK);
    sim::advanceMs(40);
    sim::settle();
    EXPECT_GT(g_switches.load(), 0);
    ASSERT_EQ(driver->stop(), ASE_OK);
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(driver->Release(), 0u);
    pumpMessages();
    CoFreeUnusedLibraries();
}

TEST_F(AsioCom, RemovalWhileStreamingAsksForOneReset)
{
    IASIO* driver = startStreaming(&g_noteCallbacks, 20);
    ASSERT_NE(driver, nullptr);
    g_messages.clear();

    host->unplug();
    sim::settle();
    pumpMessages();
    EXPECT_EQ(g_messages, std::vector<std::string>{"message 3"});
    ASSERT_TRUE(host->plug());
    sim::settle();
    pumpMessages();
    host->unplug();
    sim::settle();
    pumpMessages();
    EXPECT_EQ(g_messages, std::vector<std::string>{"message 3"}) << "none at arrival, none while closed";
    ASSERT_TRUE(host->plug());
    sim::settle();
    pumpMessages();

    // The host's reset.
    driver->stop();
    EXPECT_EQ(driver->disposeBuffers(), ASE_NotPresent);
    EXPECT_EQ(driver->Release(), 0u);
    driver = create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASSERT_NO_FATAL_FAILURE(streamThenRelease(driver, infos));
}

bool dllLoaded()
{
    HMODULE module = nullptr;
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, kDllPath, &module) != FALSE;
}

// A Win32 thread of the current simulated process running body.
HANDLE startThread(std::function<void()> body)
{
    auto* heap = new std::function<void()>(std::move(body));
    return CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(parameter));
            (*run)();
            return 0;
        },
        heap, 0, nullptr);
}

void join(HANDLE thread)
{
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
}

// The DLL goes while its pipe thread waits for a client: the thread is
// stopped and has ended before the image goes, the one-instance pipe is
// closed, and a reloaded DLL serves the pipe again.
TEST_F(AsioCom, UnloadStopsThePipeThreadFirst)
{
    sim::Process* panel = sim::createProcess("panel");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        IASIO* driver = create();
        ASSERT_NE(driver, nullptr);
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        sim::settle();
        {
            sim::ScopedProcess inPanel(panel);
            EXPECT_TRUE(sendPipe(pipeMessage("sr44100")));
        }
        EXPECT_EQ(driver->Release(), 0u);
        sim::settle();
        EXPECT_TRUE(dllLoaded());
        CoFreeUnusedLibraries();
        EXPECT_FALSE(dllLoaded());
        sim::ScopedProcess inPanel(panel);
        EXPECT_FALSE(pipeOpens());
    }
    sim::terminateProcess(panel);
}

// The listener window belongs to init's thread: an instance released on
// another thread has it destroyed on that thread's next pump, and the DLL
// stays until then.
TEST_F(AsioCom, TheListenerWindowGoesOnItsOwnThread)
{
    IASIO* driver = create();
    ASSERT_NE(driver, nullptr);
    std::atomic<int> phase{0};
    HANDLE initThread = startThread([&] {
        EXPECT_EQ(driver->init(nullptr), ASIOTrue);
        // A second init on the same instance makes no second window.
        EXPECT_EQ(driver->init(nullptr), ASIOTrue);
        phase = 1;
        while (phase.load() != 2) Sleep(1);
        pumpMessages();
    });
    ASSERT_NE(initThread, nullptr);
    while (phase.load() != 1) Sleep(1);
    EXPECT_EQ(driver->Release(), 0u);
    CoFreeUnusedLibraries();
    EXPECT_TRUE(dllLoaded()) << "the window and its procedure are still there";
    phase = 2;
    join(initThread);
    CoFreeUnusedLibraries();
    EXPECT_FALSE(dllLoaded());
}

// A new instance's init while the released one's window still waits for
// its thread's pump: the new instance listens on its own window, a removal
// asks its host for one reset, and the DLL stays until the old window goes.
TEST_F(AsioCom, ANewInstanceListensWhileTheOldWindowWaitsForItsPump)
{
    IASIO* old = create();
    ASSERT_NE(old, nullptr);
    std::atomic<int> phase{0};
    HANDLE oldThread = startThread([&] {
        EXPECT_EQ(old->init(nullptr), ASIOTrue);
        phase = 1;
        while (phase.load() != 2) Sleep(1);
        pumpMessages();
    });
    ASSERT_NE(oldThread, nullptr);
    while (phase.load() != 1) Sleep(1);
    EXPECT_EQ(old->Release(), 0u);

    IASIO* driver = create();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASIOBufferInfo infos[] = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    ASSERT_EQ(driver->createBuffers(infos, 2, 256, &g_noteCallbacks), ASE_OK);
    g_messages.clear();
    host->unplug();
    sim::settle();
    pumpMessages();
    EXPECT_EQ(g_messages, std::vector<std::string>{"message 3"});

    EXPECT_EQ(driver->disposeBuffers(), ASE_NotPresent);
    EXPECT_EQ(driver->Release(), 0u);
    pumpMessages();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(dllLoaded()) << "the old window and its procedure are still there";
    phase = 2;
    join(oldThread);
    EXPECT_EQ(g_messages, std::vector<std::string>{"message 3"});
    CoFreeUnusedLibraries();
    EXPECT_FALSE(dllLoaded());
}

// The host's reset on the same instance after a removal and a new plug: the
// lost session goes and the plugged device is opened afresh, by init or by
// the first call that opens the hardware, and streams.
TEST_F(AsioCom, AfterARemovalTheSameInstanceOpensThePluggedDevice)
{
    for (bool byInit : {true, false}) {
        SCOPED_TRACE(byInit ? "init" : "getChannels");
        IASIO* driver = startStreaming(&g_noteCallbacks, 20);
        ASSERT_NE(driver, nullptr);
        host->unplug();
        sim::settle();
        pumpMessages();
        ASSERT_TRUE(host->plug());
        sim::settle();
        pumpMessages();

        if (byInit) {
            ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        }
        int32_t inputs = 0, outputs = 0;
        ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
        EXPECT_EQ(inputs, 6);
        EXPECT_EQ(outputs, 6);
        ASIOSampleRate rate = 0;
        ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
        EXPECT_EQ(rate, 48000.0);
        int32_t inputLatency = 0, outputLatency = 0;
        ASSERT_EQ(driver->getLatencies(&inputLatency, &outputLatency), ASE_OK);
        EXPECT_GT(inputLatency, 0);
        EXPECT_GT(outputLatency, 0);

        ASSERT_NO_FATAL_FAILURE(streamThenRelease(driver, infos));
        EXPECT_FALSE(dllLoaded());
    }
}

// Pipe messages while the host releases instance after instance, in real
// time: the pipe thread never reaches a freed instance (the sanitizer builds
// tell).
TEST_F(AsioCom, PipeMessagesDuringTheLastRelease)
{
    // The sender's retries and the host's waits both need time to run on its
    // own.
    sim::setClockMode(sim::ClockMode::RealTime);
    sim::Process* panel = sim::createProcess("panel");
    std::atomic<bool> done{false};
    HANDLE sender = nullptr;
    IASIO* driver = create();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);  // starts the server
    {
        sim::ScopedProcess inPanel(panel);
        sender = startThread([&] {
            while (!done.load()) sendPipe(pipeMessage("sr44100"));
        });
    }
    ASSERT_NE(sender, nullptr);
    ASIOBufferInfo infos[] = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    for (int round = 0; round < 8; ++round) {
        if (round > 0) {
            driver = create();
            ASSERT_NE(driver, nullptr);
            ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        }
        // Buffers without streaming: in real time the control driver's own
        // stream start and stop meet races of its mixer and of the simulated
        // I/O layer, which are not this test's subject.
        ASSERT_EQ(driver->createBuffers(infos, 2, 256, &g_noteCallbacks), ASE_OK);
        Sleep(3);
        driver->disposeBuffers();
        EXPECT_EQ(driver->Release(), 0u);
        Sleep(1);
    }
    done = true;
    {
        sim::ScopedProcess inPanel(panel);
        join(sender);
    }
    CoFreeUnusedLibraries();
    EXPECT_FALSE(dllLoaded());
    sim::terminateProcess(panel);
    sim::setClockMode(sim::ClockMode::Stepped);
}

// A host that resets inside the reset request: stop, dispose and the last
// Release on the thread that asked, the pipe thread or the listener's.
std::atomic<IASIO*> g_resetTarget{nullptr};
std::atomic<int> g_resets{0};
int32_t releaseOnReset(int32_t selector, int32_t, void*, double*)
{
    if (selector != kAsioResetRequest) return 0;
    ++g_resets;
    IASIO* driver = g_resetTarget.exchange(nullptr);
    if (driver != nullptr) {
        driver->stop();
        driver->disposeBuffers();
        EXPECT_EQ(driver->Release(), 0u);
    }
    return 1;
}
ASIOCallbacks g_releasingCallbacks = {noteSwitch, nullptr, releaseOnReset, nullptr};

TEST_F(AsioCom, TheLastReleaseInsideTheResetRequest)
{
    sim::Process* panel = sim::createProcess("panel");
    for (bool byRemoval : {false, true}) {
        SCOPED_TRACE(byRemoval ? "removal" : "pipe message");
        IASIO* driver = startStreaming(&g_releasingCallbacks, 10);
        ASSERT_NE(driver, nullptr);
        g_resets = 0;
        g_resetTarget = driver;
        if (byRemoval) {
            host->unplug();
            sim::settle();
            pumpMessages();
        } else {
            sim::ScopedProcess inPanel(panel);
            ASSERT_TRUE(sendPipe(pipeMessage("sr44100")));
        }
        EXPECT_EQ(g_resets.load(), 1);
        EXPECT_EQ(g_resetTarget.load(), nullptr) << "released inside the request";
        pumpMessages();
        CoFreeUnusedLibraries();
        EXPECT_FALSE(dllLoaded());
    }
    sim::terminateProcess(panel);
}

// Another process holds the pipe name: the server cannot make its instance
// and ends; its handle stays recorded, so no later call starts another in
// this process, and the DLL still goes.
TEST_F(AsioCom, APipeThatCannotBeCreatedEndsTheServer)
{
    sim::Process* panel = sim::createProcess("panel");
    HANDLE squatter = INVALID_HANDLE_VALUE;
    {
        sim::ScopedProcess inPanel(panel);
        squatter = CreateNamedPipeA(kPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 20, 20, 0, nullptr);
        ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    }
    IASIO* driver = create();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->controlPanel(), ASE_OK);
    sim::settle();
    {
        sim::ScopedProcess inPanel(panel);
        CloseHandle(squatter);
    }
    EXPECT_EQ(driver->controlPanel(), ASE_OK);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    sim::settle();
    {
        sim::ScopedProcess inPanel(panel);
        EXPECT_FALSE(pipeOpens());
    }
    EXPECT_EQ(driver->Release(), 0u);
    CoFreeUnusedLibraries();
    EXPECT_FALSE(dllLoaded());
    sim::terminateProcess(panel);
}

}  // namespace
