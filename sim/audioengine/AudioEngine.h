/*++
Module: AudioEngine.h (simulated platform)
    The simulated audio engine: a client of WaveRT filters as the platform's
    audio engine is. It runs in its own simulated process on threads the
    machine knows, finds render endpoints (wave filter, streaming pin, the
    topology filter behind the physical connection and its connector),
    opens the streaming pin at a format from the data intersection or as
    given, and plays from a source in event mode (a buffer with two
    notification packets of one period each) or timer mode (a plain buffer of
    at least three periods and 20 ms, written two periods and at least 10 ms
    ahead of the reported position, which is read once per period and at
    least every 10 ms),
    counting glitches.
--*/
#pragma once

#include <ks.h>
#include <ksmedia.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ToneSample.h"

struct sf_private_tag;  // libsndfile's SNDFILE

namespace sim {

struct Process;

namespace audio {

struct Endpoint {
    std::string wavePath;  // the wave filter's interface path
    ULONG pin = 0;         // its streaming pin
    bool capture = false;
    std::string topologyPath;  // the topology filter behind the physical connection (empty: none)
    ULONG topologyPin = 0;     // the topology pin the wave filter's bridge pin connects to
    ULONG connectorPin = 0;    // the topology filter's connector (the other end of its bridge)
    GUID connectorCategory{};
    std::u16string connectorName;
};

// Render and capture endpoints of enabled realtime filters, found through
// SetupAPI, in the calling thread's process.
std::vector<Endpoint> enumerateEndpoints();

// Frames of the counter ramp: 16-bit stereo, distinct bits per channel.
inline uint32_t rampFrame(uint64_t frame)
{
    uint16_t left = (uint16_t)(frame & 0x7FFF);
    uint16_t right = (uint16_t)(0x8000 | (frame & 0x7FFF));
    return (uint32_t)left | ((uint32_t)right << 16);
}

enum class Mode { Event, Timer };

struct StreamConfig {
    Mode mode = Mode::Event;
    uint32_t periodMs = 10;
    bool signalProcessingMode = false;                // open with a RAW mode attribute list
    std::optional<KSDATAFORMAT_WAVEFORMATEX> format;  // none: from the data intersection
    // Render source: an audio file of one or two channels (mono doubled;
    // silence after its end) at the stream's rate, read at the stream's
    // precision (16 bits, or 24 in the 32-bit containers); else a tone of
    // this frequency, else the counter ramp. The engine does not resample:
    // a file at another rate is refused.
    std::string wavSource;
    double toneHz = 0;
    // Capture sink: a stereo WAV file (16 or 24 bits, as the stream)
    // written as the frames are read; then nothing is kept in memory.
    std::string wavSink;
};

// Why play() gave no stream: the render source file (missing, damaged, the
// wrong channel count or rate), the capture sink file, or the stream on
// the driver. The text names the file and the reason, or the step.
struct OpenError {
    enum class Kind { None, Source, Sink, Stream };
    Kind kind = Kind::None;
    std::string text;
};

// Whether `path` can be a render source: it opens as an audio file of one
// or two channels with frames in it. Empty when it can, else "PATH: reason".
// (Its rate is checked against the stream's when a stream opens.)
std::string checkWavSource(const std::string& path);

struct StreamCounters {
    uint64_t glitches = 0;
    uint64_t missedNotifications = 0;  // no notification for two periods
    uint64_t refusedWritePackets = 0;  // late or early
    uint64_t skippedPackets = 0;       // the packet count jumped
    uint64_t overtaken = 0;            // timer mode: the position passed what was written
    uint64_t framesWritten = 0;
    uint64_t formatChanges = 0;
};

class Stream;

// Pauses its running streams before the machine sleeps and runs them again
// after it woke (a gap there is not a glitch); a stream whose wave filter's
// interface goes away closes its handles, so the device can be removed; a
// format-change event reopens the pin at the format the filter offers then.
class Engine {
public:
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    Process* process() const { return m_process; }
    std::vector<Endpoint> endpoints();
    // Opens and runs a render stream of the counter ramp (a capture stream
    // into memory for a capture endpoint); nullptr on failure, with the
    // reason in *error when given.
    std::unique_ptr<Stream> play(const Endpoint& endpoint, const StreamConfig& config, OpenError* error = nullptr);

private:
    friend class Stream;
    void sleep(bool sleeping);
    void listen();

    Process* m_process;
    uint64_t m_sleepHook = 0;
    std::mutex m_lock;
    std::vector<Stream*> m_streams;  // open streams (not owned)
    std::unique_ptr<struct ListenerState> m_listener;
};

class Stream {
public:
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    StreamCounters counters() const;
    const KSDATAFORMAT_WAVEFORMATEX& format() const { return m_format; }
    bool pause();
    // RUN; after stop() the buffer is primed again first, as at the start.
    bool run();
    // STOP: the driver's positions and packet count go back to 0.
    bool stop();
    // Running (RUN), as opposed to paused or closed.
    bool running() const { return m_running.load(); }
    // The wave filter went away: the stream closed its handles.
    bool removed() const { return m_removedSeen.load(); }
    // Capture without a sink file: the bytes read from the buffer so far,
    // in order.
    std::vector<uint8_t> captured() const;
    // Capture into a sink file: empty while every frame was written, else
    // "PATH: reason" (the frames after a failed write are not written).
    std::string sinkError() const;
    // Stops the stream and lets go of the driver; a sink file is finished
    // then (its last frames and its header), so sinkError() has the last word.
    void finish();

private:
    friend class Engine;
    Stream() = default;
    bool open(const Endpoint& endpoint, const StreamConfig& config);
    // Opens the pin and takes its buffer; running: primes and runs it, else leaves it stopped.
    bool openPin(bool running = true);
    bool start();
    void closePin();
    void close();
    void loop();
    void writeFrames(uint8_t* to, uint64_t frames);
    uint32_t sourceFrame(uint64_t frame) const;
    // The tone's table, built again when the rate or the tone changed.
    simdev::ToneTable& tone() const;
    // Both channels of a stereo frame carry the tone's sample.
    static uint32_t toneFrame(int32_t sample)
    {
        const auto s = (uint16_t)(int16_t)sample;
        return (uint32_t)s | ((uint32_t)s << 16);
    }
    // Bytes of one frame of the open format: 4 (16-bit stereo) or 8 (32-bit containers).
    uint32_t frameBytes() const { return m_format.WaveFormatEx.nBlockAlign == 8 ? 8u : 4u; }
    bool fail(OpenError::Kind kind, std::string text);
    bool openSink();
    void closeSink();
    void readBytes(const uint8_t* from, uint64_t bytes);
    void renderEvent();
    void captureEvent();
    void renderTimer();
    void captureTimer();
    DWORD setState(KSSTATE state);

    Process* m_process = nullptr;
    Engine* m_engine = nullptr;
    Endpoint m_endpoint;
    HANDLE m_removed = nullptr;  // set by the engine's listener
    std::atomic<bool> m_removedSeen{false};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_sleepPaused{false};
    // Held by the loop while it serves a wake and by pause(), run() and
    // stop(): the pin and the buffer's counters below change under it.
    std::mutex m_serve;
    bool m_stopped = false;                  // stepped to STOP on request; run() primes again
    std::atomic<int64_t> m_lastActivity{0};  // virtual time of the last notification or RUN
    StreamConfig m_config;
    bool m_capture = false;
    OpenError m_openError;
    mutable std::mutex m_capturedLock;  // m_captured and m_sinkError
    std::vector<uint8_t> m_captured;
    sf_private_tag* m_sink = nullptr;  // the capture sink (a libsndfile SNDFILE) while it is written
    std::string m_sinkError;
    // The render source file (a libsndfile SNDFILE), read as it plays.
    sf_private_tag* m_source = nullptr;
    int m_sourceChannels = 0;
    uint32_t m_sourceRate = 0;
    std::vector<int32_t> m_sourceFrames;  // the frames read last, left-justified 32-bit
    // The tone source's samples (sourceFrame is const; the table keeps a cursor).
    mutable simdev::ToneTable m_tone;
    mutable double m_toneHz = 0;
    KSDATAFORMAT_WAVEFORMATEX m_format{};
    HANDLE m_filter = nullptr;
    HANDLE m_pin = nullptr;
    HANDLE m_notify = nullptr;
    HANDLE m_stop = nullptr;
    HANDLE m_formatChange = nullptr;
    KSEVENTDATA m_formatEventData{};
    HANDLE m_thread = nullptr;
    uint8_t* m_buffer = nullptr;
    uint32_t m_bufferBytes = 0;
    uint32_t m_periodBytes = 0;
    uint32_t m_aheadBytes = 0;  // timer mode, render: how far the engine writes ahead
    uint64_t m_nextFrame = 0;   // the source position
    uint64_t m_lastPacket = 0;
    uint64_t m_played = 0;   // timer mode: bytes the position has passed
    uint64_t m_written = 0;  // timer mode: bytes written
    uint32_t m_lastOffset = 0;
    mutable std::atomic<uint64_t> m_counts[7] = {};
};

}  // namespace audio
}  // namespace sim
