/*++
Module: AsioHost.cpp
    The test host: its thread, its calls to the driver, its checks, its
    buffer switch and its answers to the driver's messages.
--*/
#include "AsioHost.h"

#include <wdm.h>

#include <AudioFiles.h>
#include <objbase.h>
#include <sim/machine.h>
#include <sim/process.h>
#include <sndfile.h>
#include <windows.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kolvivu {

namespace {

// Each byte becomes one UTF-16 unit of the same value, which matches ASCII text such as the
// registry paths and names used here.
std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The reverse: keeps the low 8 bits of each unit up to the terminator.
std::string narrow(const char16_t* text)
{
    std::string out;
    for (; *text != 0; ++text) out.push_back(char(*text));
    return out;
}

// A null name writes the key's default value, which the InprocServer32 entry needs.
bool setString(HKEY root, const std::string& path, const char* name, const std::string& value)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, wide(path).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const std::u16string data = wide(value);
    // valueName is kept in a variable so its buffer lives through the RegSetValueExW call.
    const std::u16string valueName = name ? wide(name) : std::u16string();
    const bool written =
        RegSetValueExW(key, name ? valueName.c_str() : nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       DWORD((data.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
    RegCloseKey(key);
    return written;
}

bool readString(HKEY key, const char* name, std::string* value)
{
    WCHAR buffer[256] = {};
    DWORD type = 0;
    // One WCHAR is held back and the buffer starts zeroed, so the text stays terminated even when
    // the stored value has no terminator. A longer value fails the query and gives false.
    DWORD bytes = sizeof buffer - sizeof(WCHAR);
    if (RegQueryValueExW(key, wide(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return false;
    }
    *value = narrow(buffer);
    return true;
}

// Takes the braced form only. The trailing %c must read '}'.
// "{72D12C0B-AC6D-405E-BDC2-7511338F1AB6}" gives all 12 conversions; a missing brace gives 11 or a
// wrong close.
bool parseClassId(const std::string& text, CLSID* id)
{
    unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
    char close = 0;
    if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                    &b[4], &b[5], &b[6], &b[7], &close) != 12 ||
        close != '}') {
        return false;
    }
    id->Data1 = d1;
    id->Data2 = uint16_t(d2);
    id->Data3 = uint16_t(d3);
    for (int i = 0; i < 8; ++i) id->Data4[i] = uint8_t(b[i]);
    return true;
}

// Joins ASIO's split 64-bit halves: hi 1 and lo 5 give 4294967301.
uint64_t wide64(uint32_t hi, uint32_t lo) { return (uint64_t(hi) << 32) | lo; }

// The result is cut at 255 characters by the fixed buffer.
std::string format(const char* fmt, ...)
{
    char text[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// n & (n - 1) clears the lowest set bit: 256 & 255 is 0, but 384 & 383 is 256.
bool isPowerOfTwo(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Whether getBufferSize's answer allows a buffer size: within the bounds,
// and a power of two (granularity -1) or a whole number of steps from the
// smallest (granularity above 0).
bool sizeAllowed(int32_t size, int32_t minSize, int32_t maxSize, int32_t granularity)
{
    // With bounds 64 to 2048 and granularity 32, 96 passes since (96 - 64) % 32 is 0, and 100
    // fails. Granularity 0 or a negative value other than -1 allows any size within the bounds.
    if (size < minSize || size > maxSize) return false;
    if (granularity == -1) return isPowerOfTwo(size);
    return granularity <= 0 || (size - minSize) % granularity == 0;
}

// One slot per live host, numbered like Callbacks::table. Null means the slot is free.
std::atomic<AsioHost*> g_hosts[AsioHost::kMaxHosts];

}  // namespace

// Writes what an installer would: the COM class's DLL path, and the entry under SOFTWARE\ASIO that
// doOpen searches by name. The panel folder is written only when one is given. The && stops at the
// first failed write.
bool writeAsioInstallerEntries(const std::string& dllWindowsPath, const std::string& panelFolder)
{
    const std::string driverKey = std::string("SOFTWARE\\ASIO\\") + kAsioDriverName;
    bool ok = setString(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kAsioClassText + "\\InprocServer32", nullptr,
                        dllWindowsPath) &&
              setString(HKEY_LOCAL_MACHINE, driverKey, "CLSID", kAsioClassText) &&
              setString(HKEY_LOCAL_MACHINE, driverKey, "Description", kAsioDriverName);
    if (ok && !panelFolder.empty()) {
        ok = setString(HKEY_CURRENT_USER, "Software\\ZEL\\KOLVIVU_USB", "InstallationPath", panelFolder);
    }
    return ok;
}

// One command for the host's thread; the caller waits on done.
struct AsioHost::Command {
    // Runs on the host's thread. Its answer is stored in result for the waiting caller.
    std::function<bool()> fn;
    bool result = false;
    // post waits on this. threadMain sets it once fn has returned.
    KEVENT done;
};

// The driver's callbacks carry no context: one set per host slot.
struct AsioHost::Callbacks {
    // Each N is a separate function that reads g_hosts[N], so a callback from the driver, which
    // carries no context, still reaches its own host.
    template <int N>
    static void bufferSwitch(int32_t half, ASIOBool)
    {
        // Without an ASIOTime, onSwitch fetches the position itself through getSamplePosition.
        if (AsioHost* h = g_hosts[N].load()) h->onSwitch(half, nullptr);
    }
    template <int N>
    static ASIOTime* bufferSwitchTimeInfo(ASIOTime* time, int32_t half, ASIOBool)
    {
        if (AsioHost* h = g_hosts[N].load()) h->onSwitch(half, time);
        // Hands the driver back its own ASIOTime.
        return time;
    }
    template <int N>
    static void sampleRateDidChange(ASIOSampleRate rate)
    {
        if (AsioHost* h = g_hosts[N].load()) h->onRate(rate);
    }
    template <int N>
    static int32_t asioMessage(int32_t selector, int32_t value, void*, double*)
    {
        AsioHost* h = g_hosts[N].load();
        // An empty slot answers 0, which ASIO reads as not supported.
        return h ? h->onMessage(selector, value) : 0;
    }
    template <int N>
    static constexpr ASIOCallbacks set()
    {
        return {bufferSwitch<N>, sampleRateDidChange<N>, asioMessage<N>, bufferSwitchTimeInfo<N>};
    }
    static ASIOCallbacks table[kMaxHosts];
};

// One entry per slot, listed by hand, so this list has to grow with kMaxHosts.
ASIOCallbacks AsioHost::Callbacks::table[AsioHost::kMaxHosts] = {set<0>(), set<1>(), set<2>(), set<3>()};

// Claims the first free slot atomically. none is set to null again on each try, because a failed
// exchange overwrites it.
AsioHost::AsioHost(AsioHostOptions options) : m_options(std::move(options))
{
    for (int i = 0; i < kMaxHosts && m_slot < 0; ++i) {
        AsioHost* none = nullptr;
        if (g_hosts[i].compare_exchange_strong(none, this)) m_slot = i;
    }
    if (m_slot < 0) {
        // fail records why. The constructor returns before the event and the thread are made.
        fail("no free host slot");
        return;
    }
    // One recording per input channel, in the options' order, which is also the order onSwitch
    // appends in.
    m_recorded.resize(m_options.inputs.size());
    // The simulated process current at construction. Later event calls and the final wait run
    // inside it through ScopedProcess.
    m_process = sim::currentProcess();
    m_wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    m_thread = CreateThread(
        nullptr, 0,
        [](LPVOID self) -> DWORD {
            static_cast<AsioHost*>(self)->threadMain();
            return 0;
        },
        this, 0, nullptr);
    if (m_wake == nullptr || m_thread == nullptr) fail("cannot start the host's thread");
}

// Closing runs first as a command on the host's thread, so the driver is released on the thread
// that created it. Then m_quit and a wake end the loop, and the thread is joined. The slot is
// freed last, so callbacks during the close still find the host.
AsioHost::~AsioHost()
{
    if (m_thread != nullptr) {
        post([this] {
            doClose();
            return true;
        });
        // Set only after post has returned, so the loop cannot leave before the close has run.
        m_quit = true;
        {
            sim::ScopedProcess in(static_cast<sim::Process*>(m_process));
            SetEvent(m_wake);
            WaitForSingleObject(m_thread, INFINITE);
            CloseHandle(m_thread);
        }
    }
    if (m_wake != nullptr) {
        sim::ScopedProcess in(static_cast<sim::Process*>(m_process));
        CloseHandle(m_wake);
    }
    if (m_slot >= 0) g_hosts[m_slot] = nullptr;
}

bool AsioHost::fail(const std::string& what)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Only the first failure's reason is kept. Later calls still return false, so callers can
    // return fail(...) directly.
    if (!m_failed.exchange(true)) m_error = what;
    return false;
}

// Like fail, but marks the failure as a request the driver's answers do not allow, rather than a
// fault in the driver.
bool AsioHost::refuse(const std::string& what)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_failed.exchange(true)) {
        m_error = what;
        m_refused = true;
    }
    return false;
}

std::string AsioHost::error() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_error;
}

std::string AsioHost::errorText() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_errorText;
}

// Each pass waits for m_wake or a window message, dispatches messages for the driver's window,
// services a pending reset, then runs every queued command in order.
void AsioHost::threadMain()
{
    CoInitialize(nullptr);
    for (;;) {
        // QS_ALLINPUT also wakes on posted messages, so the driver's window gets them without a
        // command arriving.
        MsgWaitForMultipleObjects(1, &m_wake, FALSE, INFINITE, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        if (m_resetPending.load()) serviceReset();
        for (;;) {
            std::shared_ptr<Command> command;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                // The lock is held only to take a command off the queue. fn runs unlocked, so it
                // can call fail or error, which lock m_lock.
                if (m_commands.empty()) break;
                command = m_commands.front();
                m_commands.pop_front();
            }
            command->result = command->fn();
            KeSetEvent(&command->done, 0, FALSE);
        }
        // Checked only after the queue is empty, so a command posted before m_quit still runs.
        if (m_quit.load()) break;
    }
    // Whatever the driver's window posted last (its own destruction).
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    CoUninitialize();
}

// Blocks until the host's thread has run fn, and returns fn's answer. It must not be called from
// that thread, which would then wait for a command only it can run.
bool AsioHost::post(std::function<bool()> fn)
{
    if (m_thread == nullptr) return false;
    auto command = std::make_shared<Command>();
    command->fn = std::move(fn);
    // A notification event stays set once set. The shared_ptr keeps the Command alive for both the
    // poster and the thread.
    KeInitializeEvent(&command->done, NotificationEvent, FALSE);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_commands.push_back(command);
    }
    {
        sim::ScopedProcess in(static_cast<sim::Process*>(m_process));
        SetEvent(m_wake);
    }
    KeWaitForSingleObject(&command->done, Executive, KernelMode, FALSE, nullptr);
    return command->result;
}

bool AsioHost::open()
{
    // true marks the first open, the only one that applies the options' sample rate.
    return post([this] { return doOpen(true); });
}

bool AsioHost::createBuffers()
{
    return post([this] { return doCreate(true); });
}

bool AsioHost::start()
{
    return post([this] {
        // Records the wish to stream, so serviceReset starts streaming again after a reset.
        m_wantStreaming = true;
        return doStart(true);
    });
}

bool AsioHost::stop()
{
    return post([this] {
        m_wantStreaming = false;
        return doStop();
    });
}

void AsioHost::close()
{
    post([this] {
        doClose();
        return true;
    });
}

bool AsioHost::call(const std::function<bool(IASIO*)>& fn)
{
    // fn is captured by reference. post returns only after it has run, so the reference outlives
    // its use.
    return post([this, &fn] { return fn(m_driver); });
}

// Runs a reset on the host's thread at once, even when deferResets left onMessage's requests
// alone.
bool AsioHost::resetNow()
{
    return post([this] {
        m_resetPending = true;
        serviceReset();
        return ok();
    });
}

// Drops the thread, the event and the driver without closing or releasing them. Afterwards post
// answers false, and the destructor leaves them alone.
void AsioHost::processEnded()
{
    m_thread = nullptr;
    m_wake = nullptr;
    m_driver = nullptr;
    m_running = false;
}

// Each empty command waits for a full loop pass, reset servicing included. The loop repeats until
// no reset is pending or running.
void AsioHost::waitIdle()
{
    do {
        post([] { return true; });
    } while (m_resetPending.load() || m_resetRunning.load());
}

// Finds the driver's entry, creates it, init and the information calls.
bool AsioHost::doOpen(bool first)
{
    // A host that has failed makes no more driver calls. A driver already open is kept, so
    // reopening needs doClose first.
    if (m_failed.load()) return false;
    if (m_driver != nullptr) return true;
    HKEY asio = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide("SOFTWARE\\ASIO").c_str(), 0, KEY_READ, &asio) != ERROR_SUCCESS) {
        return fail("no ASIO drivers installed");
    }
    std::string classText;
    // Looks for the subkey whose name equals driverName exactly, and stops at the first match even
    // if it has no CLSID value.
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        // Set again on every pass, because RegEnumKeyExW overwrites it with the name's length.
        DWORD length = 256;
        if (RegEnumKeyExW(asio, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        if (narrow(name) != m_options.driverName) continue;
        HKEY entry = nullptr;
        if (RegOpenKeyExW(asio, name, 0, KEY_READ, &entry) == ERROR_SUCCESS) {
            readString(entry, "CLSID", &classText);
            RegCloseKey(entry);
        }
        break;
    }
    RegCloseKey(asio);
    CLSID id{};
    if (classText.empty() || !parseClassId(classText, &id)) {
        return fail("no ASIO driver \"" + m_options.driverName + "\" with a class id");
    }
    IASIO* driver = nullptr;
    const HRESULT created = CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, id, reinterpret_cast<void**>(&driver));
    if (created != S_OK || driver == nullptr)
        return fail(format("CoCreateInstance answered 0x%08X", unsigned(created)));
    // Stored before init, so doClose releases it even when init fails.
    m_driver = driver;

    m_initAnswer = driver->init(nullptr) == ASIOTrue;
    // Zeroed, and strnlen bounds the copy when the driver leaves no terminator in the 124 bytes.
    char text[124] = {};
    driver->getErrorMessage(text);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_errorText.assign(text, strnlen(text, sizeof text));
    }
    if (!m_initAnswer) return fail(std::string("init answered ASIOFalse: ") + text);

    char name[32] = {};
    driver->getDriverName(name);
    // The name must be non-empty and terminated within its 32 bytes.
    if (strnlen(name, sizeof name) == sizeof name || name[0] == 0) return fail("getDriverName: no terminated name");
    int32_t inputs = 0, outputs = 0;
    if (driver->getChannels(&inputs, &outputs) != ASE_OK || inputs <= 0 || outputs <= 0) {
        return fail(format("getChannels: %d inputs, %d outputs", inputs, outputs));
    }
    for (int32_t channel : m_options.inputs) {
        // A channel outside the driver's count is a refusal of the options, not a driver fault.
        if (channel < 0 || channel >= inputs) return refuse(format("input %d: the driver has %d", channel, inputs));
    }
    for (int32_t channel : m_options.outputs) {
        if (channel < 0 || channel >= outputs) return refuse(format("output %d: the driver has %d", channel, outputs));
    }
    // Outputs first (input 0), then inputs. Every channel must be a 32-bit little-endian integer,
    // active, with a non-empty name terminated within its field.
    for (int input = 0; input < 2; ++input) {
        for (int32_t channel = 0; channel < (input ? inputs : outputs); ++channel) {
            ASIOChannelInfo info{};
            info.channel = channel;
            info.isInput = input;
            if (driver->getChannelInfo(&info) != ASE_OK || info.type != ASIOSTInt32LSB || info.isActive != ASIOTrue ||
                info.name[0] == 0 || strnlen(info.name, sizeof info.name) == sizeof info.name) {
                return fail(format("getChannelInfo: %s %d", input ? "input" : "output", channel));
            }
        }
    }
    ASIOClockSource clocks[4] = {};
    // Capacity going in, count of sources coming out.
    int32_t sources = 4;
    if (driver->getClockSources(clocks, &sources) != ASE_OK || sources < 1) return fail("getClockSources");

    if (first && m_options.sampleRate > 0) {
        // The driver says which rates it runs at: a no here is its answer.
        if (const ASIOError can = driver->canSampleRate(m_options.sampleRate); can != ASE_OK) {
            return refuse(format("canSampleRate(%.10g) answered %d: the driver does not run at that rate",
                                 m_options.sampleRate, can));
        }
        if (driver->setSampleRate(m_options.sampleRate) != ASE_OK) {
            return fail(format("setSampleRate(%.0f) refused", m_options.sampleRate));
        }
        // Our own setSampleRate asks for the reset it has just made moot.
        m_resetPending = false;
    }
    ASIOSampleRate rate = 0;
    // The current rate must also pass the driver's own canSampleRate.
    if (driver->getSampleRate(&rate) != ASE_OK || driver->canSampleRate(rate) != ASE_OK) {
        return fail(format("getSampleRate: %.0f", rate));
    }
    // An exact comparison: the driver must report exactly the rate it was set to.
    if (first && m_options.sampleRate > 0 && rate != m_options.sampleRate) {
        return fail(format("getSampleRate: %.0f after setSampleRate(%.0f)", rate, m_options.sampleRate));
    }
    m_rate = rate;
    int32_t inLatency = 0, outLatency = 0;
    // Both latencies must be positive.
    if (driver->getLatencies(&inLatency, &outLatency) != ASE_OK || inLatency <= 0 || outLatency <= 0) {
        return fail(format("getLatencies: %d, %d", inLatency, outLatency));
    }
    m_inputLatency = inLatency;
    m_outputLatency = outLatency;
    return true;
}

// Buffers at the options' size the first time, else the preferred one.
bool AsioHost::doCreate(bool first)
{
    // Buffers need an open driver that has not failed. Existing buffers are kept as they are.
    if (m_failed.load() || m_driver == nullptr) return fail("createBuffers: the driver is not open");
    if (!m_infos.empty()) return true;
    // The WAV is loaded once, on the first creation that needs it.
    if (m_options.signal == AsioHostOptions::Signal::Wav && m_wav.empty() && !loadWav()) return false;
    int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    // preferred must lie within the bounds and be a power of two, whatever the granularity says.
    if (m_driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity) != ASE_OK || minSize > preferred ||
        preferred > maxSize || !isPowerOfTwo(preferred)) {
        return fail(format("getBufferSize: %d %d %d %d", minSize, maxSize, preferred, granularity));
    }
    // A size the options ask for that getBufferSize does not allow must be
    // refused; one it allows must be taken.
    const bool asked = first && m_options.bufferFrames > 0;
    // A reset's recreation always takes the preferred size. With bounds 64 to 2048 and granularity
    // -1, asking for 100 is not allowed: a driver that refuses it gives a refusal, one that takes
    // it gives a failure.
    const int32_t size = asked ? m_options.bufferFrames : preferred;
    const bool allowed = sizeAllowed(size, minSize, maxSize, granularity);
    m_infos.clear();
    // Inputs, then outputs, each in the options' order. onSwitch and fillOutputs count channels of
    // one kind in this order.
    for (int32_t channel : m_options.inputs) m_infos.push_back({ASIOTrue, channel, {nullptr, nullptr}});
    for (int32_t channel : m_options.outputs) m_infos.push_back({ASIOFalse, channel, {nullptr, nullptr}});
    m_size = size;
    const ASIOError created =
        m_driver->createBuffers(m_infos.data(), int32_t(m_infos.size()), size, &Callbacks::table[m_slot]);
    if (created != ASE_OK) {
        // Cleared so a later doCreate tries again and doStop does nothing.
        m_infos.clear();
        const std::string what = format("createBuffers(%d channels, %d frames) answered %d",
                                        int(m_options.inputs.size() + m_options.outputs.size()), size, created);
        if (asked && !allowed) {
            return refuse(what + format(": getBufferSize allows %d to %d frames%s", minSize, maxSize,
                                        granularity == -1 ? ", powers of two" : ""));
        }
        return fail(what);
    }
    if (asked && !allowed) {
        // The buffers were made, so they are disposed before failing, leaving no buffers behind.
        m_driver->disposeBuffers();
        m_infos.clear();
        return fail(
            format("createBuffers took %d frames, which getBufferSize (%d to %d, granularity %d) does not allow", size,
                   minSize, maxSize, granularity));
    }
    for (const ASIOBufferInfo& info : m_infos) {
        // Both halves of every channel must be set.
        if (info.buffers[0] == nullptr || info.buffers[1] == nullptr) return fail("createBuffers: a null half");
    }
    int32_t inLatency = 0, outLatency = 0;
    // Read again now that a size is chosen. The values from doOpen stay if the call fails.
    if (m_driver->getLatencies(&inLatency, &outLatency) == ASE_OK) {
        m_inputLatency = inLatency;
        m_outputLatency = outLatency;
    }
    // Silence until the first switch asks for the first frames.
    for (const ASIOBufferInfo& info : m_infos) {
        if (!info.isInput) {
            // 4 bytes per 32-bit sample, in both halves.
            std::memset(info.buffers[0], 0, size_t(size) * 4);
            std::memset(info.buffers[1], 0, size_t(size) * 4);
        }
    }
    return true;
}

bool AsioHost::doStart(bool first)
{
    if (m_failed.load() || m_driver == nullptr) return fail("start: the driver is not open");
    if (m_running.load()) return true;
    // Creates buffers when none exist, at the options' size only when first.
    if (m_infos.empty() && !doCreate(first)) return false;
    // Cleared so the first switch expects half 0 and position equal to one buffer's frames.
    m_frame = 0;
    m_expectHalf = 0;
    m_lastPosition = 0;
    m_lastStamp = 0;
    m_firstStamp = 0;
    m_streamSwitches = 0;
    // Set before start because the driver may switch at once, and onSwitch fails when not
    // streaming.
    m_running = true;
    const ASIOError started = m_driver->start();
    if (started != ASE_OK) {
        m_running = false;
        return fail(format("start answered %d", started));
    }
    return true;
}

bool AsioHost::doStop()
{
    if (m_driver == nullptr || m_infos.empty()) return true;
    // Stop and dispose both run even when stop fails. m_infos is cleared between them, so no
    // buffer is touched after disposal.
    const ASIOError stopped = m_driver->stop();
    m_running = false;
    m_infos.clear();
    const ASIOError disposed = m_driver->disposeBuffers();
    if (stopped != ASE_OK) return fail(format("stop answered %d", stopped));
    // After a removal the hardware is closed and disposeBuffers says so.
    if (disposed != ASE_OK && disposed != ASE_NotPresent) return fail(format("disposeBuffers answered %d", disposed));
    return true;
}

void AsioHost::doClose()
{
    if (m_driver == nullptr) return;
    // Stops and disposes before Release, so the driver holds no buffers when it is freed.
    doStop();
    const ULONG left = m_driver->Release();
    m_driver = nullptr;
    // The host's Release is expected to be the last. Any count left is a failure.
    if (left != 0) fail(format("the last Release left %u references", unsigned(left)));
    // Lets COM unload the DLL now that nothing holds it.
    CoFreeUnusedLibraries();
}

// On the host's thread, as a host defers the driver's requests to its
// main loop.
void AsioHost::serviceReset()
{
    // Running is set before pending is cleared, so waitIdle, which waits while either is set, sees
    // no gap between them.
    m_resetRunning = true;
    m_resetPending = false;
    const bool streaming = m_wantStreaming;
    if (m_driver != nullptr) {
        // RecreateBuffers keeps the driver open and makes new buffers at the preferred size when
        // streaming restarts. The other way releases the driver and reopens it without setting the
        // rate.
        if (m_options.reset == AsioHostOptions::Reset::RecreateBuffers) {
            if (doStop() && streaming) doStart(false);
        } else {
            doClose();
            if (doOpen(false) && streaming) doStart(false);
        }
        // Counted even when a step of the reset failed.
        ++m_resets;
    }
    m_resetRunning = false;
}

bool AsioHost::loadWav()
{
    SF_INFO info{};
    std::string error;
    SNDFILE* file = simdev::openAudioForReading(m_options.wavPath, &info, &error);
    // A file that cannot be opened is a refusal of the options.
    if (file == nullptr) return refuse(error);
    m_wavChannels = info.channels;
    m_wav.resize(size_t(info.frames) * size_t(info.channels));
    const sf_count_t read = sf_readf_int(file, m_wav.data(), info.frames);
    sf_close(file);
    // Trimmed to the frames actually read, kept interleaved.
    m_wav.resize(size_t(read) * size_t(m_wavChannels));
    if (m_wav.empty()) return refuse(m_options.wavPath + ": no frames could be read");
    for (int32_t& sample : m_wav) sample = int32_t(uint32_t(sample) & 0xFFFFFF00u);  // 24 significant bits
    return true;
}

int32_t AsioHost::rampSample(int32_t channel, uint64_t frame)
{
    // frame + 1 plus 65536 per channel, wrapped to 23 bits and shifted into the top 24 bits, so it
    // is positive and nonzero from the first frame. Channel 1, frame 0 gives 65537 << 8 =
    // 16777472.
    return int32_t(((frame + 1 + uint64_t(channel) * 65536) & 0x7FFFFF) << 8);
}

void AsioHost::fillOutputs(int32_t half)
{
    const int32_t size = m_size.load();
    const double rate = m_rate.load();
    size_t output = 0;
    for (const ASIOBufferInfo& info : m_infos) {
        if (info.isInput) continue;
        auto* samples = static_cast<int32_t*>(info.buffers[half]);
        if (m_options.signal == AsioHostOptions::Signal::Ramp) {
            // The common case without the choice at every sample.
            for (int32_t f = 0; f < size; ++f) samples[f] = rampSample(info.channelNum, m_frame + uint64_t(f));
            // output counts output channels in order. It picks the WAV channel below: output k
            // plays channel k mod the file's channel count.
            ++output;
            continue;
        }
        for (int32_t f = 0; f < size; ++f) {
            const uint64_t frame = m_frame + uint64_t(f);
            int32_t value = 0;
            switch (m_options.signal) {
            case AsioHostOptions::Signal::Silence:
            case AsioHostOptions::Signal::Ramp: break;
            case AsioHostOptions::Signal::Tone: {
                // A 1000 Hz sine. A rate of 0 falls back to 48000. At 48000, frame 12 has phase
                // 0.25 and gives 2097152 * 256 = 536870912.
                const double phase = std::fmod(double(frame) * 1000.0 / (rate > 0 ? rate : 48000.0), 1.0);
                value = int32_t(std::lround(std::sin(2 * M_PI * phase) * double(1 << 21))) * 256;
                break;
            }
            case AsioHostOptions::Signal::Wav: {
                // Never zero here, because loadWav refuses a file with no frames. The file loops
                // by frame modulo its length.
                const size_t frames = m_wav.size() / size_t(m_wavChannels);
                value = m_wav[(frame % frames) * size_t(m_wavChannels) + output % size_t(m_wavChannels)];
                break;
            }
            }
            samples[f] = value;
        }
        ++output;
    }
    // Advances once per switch for all channels, so every output continues from the same frame.
    m_frame += uint64_t(size);
}

void AsioHost::onSwitch(int32_t half, ASIOTime* time)
{
    // A switch outside start and stop is a failure, and the buffers are left alone.
    if (!m_running.load()) {
        fail("a buffer switch while the host is not streaming");
        return;
    }
    const int32_t size = m_size.load();
    uint64_t position = 0, stamp = 0;
    if (time != nullptr) {
        const uint32_t flags = time->timeInfo.flags;
        // The low three bits are ASIO's system-time, sample-position and sample-rate valid flags.
        // All three must be set.
        if ((flags & 7) != 7) fail(format("bufferSwitchTimeInfo flags 0x%X", flags));
        if (flags & kSampleRateChanged) ++m_rateFlags;
        if (flags & kClockSourceChanged) ++m_clockFlags;
        position = wide64(time->timeInfo.samplePosition.hi, time->timeInfo.samplePosition.lo);
        stamp = wide64(time->timeInfo.systemTime.hi, time->timeInfo.systemTime.lo);
    } else {
        ASIOSamples samples{};
        ASIOTimeStamp timeStamp{};
        if (m_driver == nullptr || m_driver->getSamplePosition(&samples, &timeStamp) != ASE_OK) {
            fail("getSamplePosition in the buffer switch");
        }
        position = wide64(samples.hi, samples.lo);
        stamp = wide64(timeStamp.hi, timeStamp.lo);
    }
    // Halves must alternate, starting from 0.
    if (half != m_expectHalf) fail(format("buffer switch %llu: half %d", (unsigned long long)m_streamSwitches, half));
    // The position must grow by exactly one buffer each switch, starting from 0. With 256 frames
    // the switches report 256, 512, 768 and so on.
    if (position != m_lastPosition + uint64_t(size)) {
        fail(format("buffer switch %llu: position %llu after %llu, %d frames", (unsigned long long)m_streamSwitches,
                    (unsigned long long)position, (unsigned long long)m_lastPosition, size));
    }
    if (stamp < m_lastStamp) fail("a time stamp going back");
    // The first switch's stamp, in nanoseconds, is the baseline for measuring lateness.
    if (m_streamSwitches.load() == 0) m_firstStamp = stamp;
    m_expectHalf = 1 - half;
    m_lastPosition = position;
    m_lastStamp = stamp;

    // How far behind the clock the switches are: frames due since the first
    // switch against frames switched.
    const double rate = m_rate.load();
    // At 48000 Hz with 256 frames, a fourth switch (count 3) arriving 32 ms after the first has
    // 1536 frames due against 768 switched, so behind is 3. m_missed keeps the largest value seen.
    const double due = double(stamp - m_firstStamp) * rate / 1e9;
    const double behind = (due - double(m_streamSwitches.load()) * size) / size;
    if (behind >= 1 && uint64_t(behind) > m_missed.load()) m_missed = uint64_t(behind);

    if (m_options.recordInputs) {
        // The lock is held while appending, so recording() and takeRecordings() see whole buffers.
        std::lock_guard<std::mutex> guard(m_lock);
        size_t input = 0;
        for (const ASIOBufferInfo& info : m_infos) {
            if (!info.isInput) continue;
            const auto* samples = static_cast<const int32_t*>(info.buffers[half]);
            m_recorded[input].insert(m_recorded[input].end(), samples, samples + size);
            ++input;
        }
    }
    // Refills the half just handed over, ready for its next turn.
    fillOutputs(half);
    m_position = position;
    // m_streamSwitches starts over with each start. m_switches counts every switch.
    ++m_streamSwitches;
    ++m_switches;
}

int32_t AsioHost::onMessage(int32_t selector, int32_t)
{
    switch (selector) {
    // Answering 1 tells the driver to use bufferSwitchTimeInfo.
    case kAsioSupportsTimeInfo: return m_options.timeInfo ? 1 : 0;
    case kAsioResetRequest: ++m_resetRequests; break;
    case kAsioBufferSizeChange: ++m_sizeChanges; break;
    default: return 0;
    }
    // Requests are always counted. With deferResets they wait for resetNow. Otherwise the thread
    // is woken to run the reset in its loop, not inside this callback.
    if (!m_options.deferResets) {
        m_resetPending = true;
        sim::ScopedProcess in(static_cast<sim::Process*>(m_process));
        SetEvent(m_wake);
    }
    // 1 tells the driver its request was taken.
    return 1;
}

void AsioHost::onRate(ASIOSampleRate rate)
{
    m_lastRateMessage = rate;
    ++m_rateMessages;
}

AsioHostStats AsioHost::stats() const
{
    // Each field is loaded on its own, so a copy taken during streaming may mix values from
    // different switches.
    AsioHostStats s;
    s.switches = m_switches.load();
    s.streamSwitches = m_streamSwitches.load();
    s.position = m_position.load();
    s.missed = m_missed.load();
    s.rateChangedFlags = m_rateFlags.load();
    s.clockChangedFlags = m_clockFlags.load();
    s.rateMessages = m_rateMessages.load();
    s.lastRateMessage = m_lastRateMessage.load();
    s.resetRequests = m_resetRequests.load();
    s.sizeChanges = m_sizeChanges.load();
    s.resets = m_resets.load();
    s.sampleRate = m_rate.load();
    s.bufferFrames = m_size.load();
    s.inputLatency = m_inputLatency.load();
    s.outputLatency = m_outputLatency.load();
    s.streaming = m_running.load();
    return s;
}

std::vector<int32_t> AsioHost::recording(size_t index) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return index < m_recorded.size() ? m_recorded[index] : std::vector<int32_t>();
}

void AsioHost::clearRecordings()
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& r : m_recorded) r.clear();
}

std::vector<std::vector<int32_t>> AsioHost::takeRecordings()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The swap leaves m_recorded with one empty recording per input, so later switches keep
    // appending by index.
    std::vector<std::vector<int32_t>> taken(m_recorded.size());
    taken.swap(m_recorded);
    return taken;
}

}  // namespace kolvivu
