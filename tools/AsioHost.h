/*++
Module: AsioHost.h
    A low-latency audio host as a digital audio workstation runs one, for the
    command-line test host and the end-to-end tests: it finds the driver under
    HKLM\SOFTWARE\ASIO, creates it through COM by its class id, calls init on
    a thread of its own that pumps window messages, asks the information
    calls, creates buffers, streams (a ramp, a tone or a WAV file on chosen
    outputs; chosen inputs recorded), and answers the driver's reset and
    buffer-size messages. Every answer of the driver is checked; the first
    wrong one is kept and the host stops asking. A refusal of what the user
    asked for (a rate, a buffer size or a channel the driver does not have)
    is the driver doing its job: it ends the host as well, but is told
    apart from a wrong answer (refused()).

    The host runs in the simulated process that is current when it is made;
    every driver call runs on the host's own thread, as a host's main thread
    makes them. Up to kMaxHosts hosts may exist at once (the driver's
    callbacks carry no context, so each host has its own set).
--*/
#pragma once

#include <asio.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kolvivu {

inline constexpr const char* kAsioDriverName = "KOLVIVU ASIO DRIVER";
inline constexpr const char* kAsioClassText = "{72D12C0B-AC6D-405E-BDC2-7511338F1AB6}";
inline constexpr const char* kAsioDllPath = "C:\\Program Files\\KOLVIVU\\kolvIvuasio.dll";
inline constexpr const char* kPanelFolder = "C:\\Program Files\\KOLVIVU\\Panel";

// The installer's entries: the COM class naming the DLL's Windows path, the
// driver's entry under HKLM\SOFTWARE\ASIO, and the panel's folder as
// "InstallationPath" (left out when panelFolder is empty). True when all
// were written.
bool writeAsioInstallerEntries(const std::string& dllWindowsPath = kAsioDllPath,
                               const std::string& panelFolder = kPanelFolder);

struct AsioHostOptions {
    enum class Signal { Silence, Ramp, Tone, Wav };
    // What a reset request (and a buffer-size change) makes the host do.
    enum class Reset {
        Reload,          // stop, disposeBuffers, Release, a new instance, init, buffers, start
        RecreateBuffers  // stop, disposeBuffers, buffers at the preferred size, start; no init
    };

    std::string driverName = kAsioDriverName;  // the key under HKLM\SOFTWARE\ASIO
    int32_t bufferFrames = 0;                  // first buffers; 0: the preferred size
    double sampleRate = 0;                     // set at open; 0: the driver's rate
    bool timeInfo = true;                      // the answer to kAsioSupportsTimeInfo
    std::vector<int32_t> outputs = {0, 1};     // channels played
    std::vector<int32_t> inputs = {0, 1};      // channels recorded
    bool recordInputs = false;                 // keep the inputs' words for recording() and takeRecordings()
    Signal signal = Signal::Ramp;
    std::string wavPath;  // Signal::Wav; its channels go to the outputs in turn
    Reset reset = Reset::Reload;
    // False: requests are carried out at once on the host's thread. True:
    // only counted; the caller carries them out with resetNow().
    bool deferResets = false;
};

struct AsioHostStats {
    uint64_t switches = 0;           // since the host was made
    uint64_t streamSwitches = 0;     // since the last start
    uint64_t position = 0;           // sample position at the last switch
    uint64_t missed = 0;             // most buffers the switches were behind the clock
    uint32_t rateChangedFlags = 0;   // switches carrying kSampleRateChanged
    uint32_t clockChangedFlags = 0;  // switches carrying kClockSourceChanged
    uint32_t rateMessages = 0;       // sampleRateDidChange calls
    double lastRateMessage = 0;
    uint32_t resetRequests = 0;  // kAsioResetRequest received
    uint32_t sizeChanges = 0;    // kAsioBufferSizeChange received
    uint32_t resets = 0;         // resets carried out (reloads and re-creations)
    double sampleRate = 0;       // the driver's rate at the last open or reset
    int32_t bufferFrames = 0;    // size of the buffers last created
    int32_t inputLatency = 0;    // getLatencies at the last open or reset
    int32_t outputLatency = 0;
    bool streaming = false;
};

class AsioHost {
public:
    static constexpr int kMaxHosts = 4;

    explicit AsioHost(AsioHostOptions options);
    // Closes the driver and ends the host's thread.
    ~AsioHost();
    AsioHost(const AsioHost&) = delete;
    AsioHost& operator=(const AsioHost&) = delete;

    // Finds and creates the driver, init, the information calls, the rate
    // if one was asked for. False at the first wrong answer (see error()).
    bool open();
    // createBuffers (asking kAsioSupportsTimeInfo); the first halves filled.
    bool createBuffers();
    // createBuffers unless done, then start.
    bool start();
    // stop, disposeBuffers.
    bool stop();
    // stop if streaming, Release (the last), CoFreeUnusedLibraries.
    void close();
    // Runs fn with the driver on the host's thread (null while closed);
    // returns what fn returns.
    bool call(const std::function<bool(IASIO* driver)>& fn);
    // Waits (a machine wait) until no reset is pending or being carried out.
    void waitIdle();
    // Carries out a reset now, as for a reset request.
    bool resetNow();
    // The host's process ended with the host's threads inside: forget the
    // thread and the driver, which went with the process.
    void processEnded();

    bool ok() const { return !m_failed.load(); }
    // The host stopped because the driver refused what the options asked
    // for, rightly; error() says what.
    bool refused() const { return m_refused.load(); }
    std::string error() const;
    AsioHostStats stats() const;
    // The driver's last init answer and error text (set by open and resets).
    bool initAnswer() const { return m_initAnswer; }
    std::string errorText() const;

    // The host words recorded on the index-th input of the options since the
    // last clearRecordings, every stream's switches one after another (with
    // recordInputs; nothing otherwise).
    std::vector<int32_t> recording(size_t index) const;
    void clearRecordings();
    // Every input's recording, handed over and cleared at once.
    std::vector<std::vector<int32_t>> takeRecordings();

    // The ramp's host word on an output channel, frame counted from the
    // stream's start: the 24-bit value (frame + 1 + channel x 65536) modulo
    // 2^23, left-justified.
    static int32_t rampSample(int32_t channel, uint64_t frame);

private:
    struct Command;
    struct Callbacks;

    void threadMain();
    bool post(std::function<bool()> fn);
    bool fail(const std::string& what);
    bool refuse(const std::string& what);
    bool doOpen(bool first);
    bool doCreate(bool first);
    bool doStart(bool first);
    bool doStop();
    void doClose();
    void serviceReset();
    bool loadWav();

    void onSwitch(int32_t half, ASIOTime* time);
    int32_t onMessage(int32_t selector, int32_t value);
    void onRate(ASIOSampleRate rate);
    void fillOutputs(int32_t half);

    AsioHostOptions m_options;
    int m_slot = -1;
    void* m_wake = nullptr;  // the host thread's wake event (Win32 handle)
    void* m_thread = nullptr;
    void* m_process = nullptr;

    mutable std::mutex m_lock;  // commands, error, recordings
    std::deque<std::shared_ptr<Command>> m_commands;
    std::string m_error;
    std::string m_errorText;
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_refused{false};
    std::atomic<bool> m_quit{false};
    std::atomic<bool> m_resetPending{false};
    std::atomic<bool> m_resetRunning{false};

    // Host thread only.
    IASIO* m_driver = nullptr;
    bool m_initAnswer = false;
    bool m_wantStreaming = false;
    std::vector<ASIOBufferInfo> m_infos;
    std::vector<int32_t> m_wav;
    int m_wavChannels = 0;

    // Shared with the driver's threads.
    std::atomic<bool> m_running{false};  // between start and stop's return
    std::atomic<int32_t> m_size{0};
    std::atomic<double> m_rate{0};
    int32_t m_expectHalf = 0;
    uint64_t m_lastPosition = 0;
    uint64_t m_lastStamp = 0;
    uint64_t m_firstStamp = 0;
    uint64_t m_frame = 0;
    std::atomic<uint64_t> m_switches{0};
    std::atomic<uint64_t> m_streamSwitches{0};
    std::atomic<uint64_t> m_position{0};
    std::atomic<uint64_t> m_missed{0};
    std::atomic<uint32_t> m_rateFlags{0};
    std::atomic<uint32_t> m_clockFlags{0};
    std::atomic<uint32_t> m_rateMessages{0};
    std::atomic<double> m_lastRateMessage{0};
    std::atomic<uint32_t> m_resetRequests{0};
    std::atomic<uint32_t> m_sizeChanges{0};
    std::atomic<uint32_t> m_resets{0};
    std::atomic<int32_t> m_inputLatency{0};
    std::atomic<int32_t> m_outputLatency{0};
    std::vector<std::vector<int32_t>> m_recorded;
};

}  // namespace kolvivu
