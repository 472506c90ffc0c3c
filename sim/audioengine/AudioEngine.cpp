/*++
Module: AudioEngine.cpp (simulated platform)
    The simulated audio engine: endpoint discovery through SetupAPI and the
    kernel-streaming properties, pin opening, and the two ways the engine
    feeds a WaveRT buffer. Every call into the machine runs in the engine's
    own simulated process, so the buffer is mapped there.
--*/
#include "AudioEngine.h"

#include <setupapi.h>
#include <windows.h>

#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/process.h>

#include <sndfile.h>

#include "AudioFiles.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim {
namespace audio {

namespace {

enum Counter { kGlitches, kMissed, kRefused, kSkipped, kOvertaken, kFrames, kFormatChanges };

// Timer mode. The engine sees the position only as an offset into its
// buffer, so a position that moved a whole buffer or more between two reads
// looks like a small move: the buffer is kept longer than any move a driver
// makes between reads (a driver that moves on position queries moves a
// chunk of about 10 ms per query). The engine writes two periods, and at
// least 10 ms, ahead of the position; and since such a driver moves only
// when asked, it reads the position at least every 10 ms, also when its
// period is longer.
constexpr uint32_t kTimerBufferMinMs = 20;
constexpr uint32_t kTimerAheadMinMs = 10;
constexpr uint32_t kTimerReadMaxMs = 10;

DWORD property(HANDLE h, const GUID& set, ULONG id, ULONG flags, const void* extra, size_t extraBytes, void* value,
               ULONG valueBytes, DWORD* returned = nullptr)
{
    // The request on the stack where it fits: the driver side copies it from
    // there without trying the pages.
    const size_t inBytes = sizeof(KSPROPERTY) + extraBytes;
    alignas(KSPROPERTY) uint8_t local[sizeof(KSPROPERTY) + 16];
    std::vector<uint8_t> large(inBytes > sizeof local ? inBytes : 0);
    uint8_t* in = large.empty() ? local : large.data();
    KSPROPERTY p{};
    p.Set = set;
    p.Id = id;
    p.Flags = flags;
    std::memcpy(in, &p, sizeof p);
    if (extraBytes != 0) std::memcpy(in + sizeof p, extra, extraBytes);
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(h, IOCTL_KS_PROPERTY, in, (DWORD)inBytes, value, valueBytes, &bytes, nullptr);
    if (returned != nullptr) *returned = bytes;
    return ok ? 0 : GetLastError();
}

template <typename T>
bool pinValue(HANDLE h, ULONG id, ULONG pin, T* value)
{
    ULONG instance[2] = {pin, 0};
    return property(h, KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET, instance, sizeof instance, value, sizeof *value) == 0;
}

std::vector<std::string> interfacePaths(const GUID& category)
{
    std::vector<std::string> paths;
    HDEVINFO set = SetupDiGetClassDevsA(&category, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &data); ++i) {
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
        std::vector<uint8_t> storage(needed + sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, (DWORD)storage.size(), nullptr, nullptr)) {
            paths.emplace_back(detail->DevicePath);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

HANDLE openPath(const std::string& path)
{
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

bool samePath(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
    }
    return true;
}

// The topology side of a wave filter's bridge pin.
void findTopology(HANDLE wave, ULONG pins, Endpoint& endpoint)
{
    std::vector<uint8_t> buffer(1024);
    for (ULONG pin = 0; pin < pins; ++pin) {
        if (pin == endpoint.pin) continue;
        ULONG instance[2] = {pin, 0};
        if (property(wave, KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, KSPROPERTY_TYPE_GET, instance,
                     sizeof instance, buffer.data(), (ULONG)buffer.size()) != 0) {
            continue;
        }
        auto* link = reinterpret_cast<KSPIN_PHYSICALCONNECTION*>(buffer.data());
        endpoint.topologyPath = narrow(link->SymbolicLinkName);
        endpoint.topologyPin = link->Pin;
        // Resolve the path to the topology interface of the same filter.
        for (const auto& path : interfacePaths(KSCATEGORY_TOPOLOGY)) {
            auto strip = [](const std::string& p) { return p.substr(p.rfind('\\') + 1); };
            if (samePath(strip(path), strip(endpoint.topologyPath))) endpoint.topologyPath = path;
        }
        HANDLE topology = openPath(endpoint.topologyPath);
        if (topology == INVALID_HANDLE_VALUE) return;
        // The connector: the pin the bridge pin's topology connection leads to.
        uint8_t connections[8 + 16 * sizeof(KSTOPOLOGY_CONNECTION)] = {};
        if (property(topology, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, KSPROPERTY_TYPE_GET, nullptr, 0,
                     connections, sizeof connections) == 0) {
            auto* header = reinterpret_cast<KSMULTIPLE_ITEM*>(connections);
            auto* c = reinterpret_cast<KSTOPOLOGY_CONNECTION*>(connections + 8);
            for (ULONG i = 0; i < header->Count && i < 16; ++i) {
                if (c[i].FromNode == KSFILTER_NODE && c[i].FromNodePin == endpoint.topologyPin &&
                    c[i].ToNode == KSFILTER_NODE) {
                    endpoint.connectorPin = c[i].ToNodePin;
                }
            }
        }
        pinValue(topology, KSPROPERTY_PIN_CATEGORY, endpoint.connectorPin, &endpoint.connectorCategory);
        WCHAR name[64] = {};
        ULONG instance2[2] = {endpoint.connectorPin, 0};
        if (property(topology, KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, KSPROPERTY_TYPE_GET, instance2, sizeof instance2,
                     name, sizeof name - sizeof(WCHAR)) == 0) {
            endpoint.connectorName = name;
        }
        CloseHandle(topology);
        return;
    }
}

// A render source file: readable, one or two channels, frames in it.
SNDFILE* openSource(const std::string& path, SF_INFO* info, std::string* error)
{
    SNDFILE* file = simdev::openAudioForReading(path, info, error);
    if (file != nullptr && info->channels > 2) {
        *error = path + ": " + std::to_string(info->channels) + " channels; a speaker stream plays one or two";
        sf_close(file);
        return nullptr;
    }
    return file;
}

}  // namespace

std::string checkWavSource(const std::string& path)
{
    SF_INFO info{};
    std::string error;
    if (SNDFILE* file = openSource(path, &info, &error)) sf_close(file);
    return error;
}

std::vector<Endpoint> enumerateEndpoints()
{
    std::vector<Endpoint> endpoints;
    auto render = interfacePaths(KSCATEGORY_RENDER);
    auto capture = interfacePaths(KSCATEGORY_CAPTURE);
    auto tail = [](const std::string& p) { return p.substr(p.rfind('\\')); };
    for (const auto& path : interfacePaths(KSCATEGORY_REALTIME)) {
        bool isRender = false;
        bool isCapture = false;
        for (const auto& r : render) isRender |= samePath(tail(r), tail(path));
        for (const auto& c : capture) isCapture |= samePath(tail(c), tail(path));
        if (!isRender && !isCapture) continue;
        HANDLE wave = openPath(path);
        if (wave == INVALID_HANDLE_VALUE) continue;
        ULONG pins = 0;
        pinValue(wave, KSPROPERTY_PIN_CTYPES, 0, &pins);
        for (ULONG pin = 0; pin < pins; ++pin) {
            KSPIN_COMMUNICATION communication{};
            KSPIN_DATAFLOW flow{};
            if (pinValue(wave, KSPROPERTY_PIN_COMMUNICATION, pin, &communication) &&
                pinValue(wave, KSPROPERTY_PIN_DATAFLOW, pin, &flow) && communication == KSPIN_COMMUNICATION_SINK) {
                Endpoint endpoint;
                endpoint.wavePath = path;
                endpoint.pin = pin;
                endpoint.capture = flow == KSPIN_DATAFLOW_OUT;
                findTopology(wave, pins, endpoint);
                endpoints.push_back(endpoint);
            }
        }
        CloseHandle(wave);
    }
    return endpoints;
}

// ---------------------------------------------------------------------------
// Engine.
// ---------------------------------------------------------------------------
struct ListenerState {
    pnp::InterfaceListener listener{&KSCATEGORY_REALTIME};
    std::atomic<bool> stopping{false};
    Thread* thread = nullptr;
};

Engine::Engine() : m_process(createProcess("audio engine")), m_listener(std::make_unique<ListenerState>())
{
    m_sleepHook = power::addSleepHook([this](bool sleeping) { sleep(sleeping); });
    m_listener->thread = createThread(
        [this] {
            ScopedProcess inside(m_process);
            listen();
        },
        "audio engine device listener");
}

Engine::~Engine()
{
    power::removeSleepHook(m_sleepHook);
    m_listener->stopping = true;
    m_listener->listener.deliver({pnp::InterfaceEvent::Arrival, KSCATEGORY_REALTIME, std::string()});
    KeWaitForSingleObject(threadObject(m_listener->thread), Executive, KernelMode, FALSE, nullptr);
    releaseThread(m_listener->thread);
    terminateProcess(m_process);
}

// The listener thread: the removal of a wave filter's interface closes its streams.
void Engine::listen()
{
    for (;;) {
        auto event = m_listener->listener.wait(UINT32_MAX);
        if (m_listener->stopping) {
            return;
        }
        if (!event || event->kind != pnp::InterfaceEvent::Removal) {
            continue;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        for (Stream* stream : m_streams) {
            if (samePath(stream->m_endpoint.wavePath, event->path)) {
                SetEvent(stream->m_removed);
            }
        }
    }
}

void Engine::sleep(bool sleeping)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (Stream* stream : m_streams) {
        if (sleeping && stream->m_running) {
            stream->m_sleepPaused = true;
            stream->pause();
        } else if (!sleeping && stream->m_sleepPaused) {
            stream->m_sleepPaused = false;
            stream->run();
        }
    }
}

std::vector<Endpoint> Engine::endpoints()
{
    ScopedProcess inside(m_process);
    return enumerateEndpoints();
}

std::unique_ptr<Stream> Engine::play(const Endpoint& endpoint, const StreamConfig& config, OpenError* error)
{
    ScopedProcess inside(m_process);
    std::unique_ptr<Stream> stream(new Stream());
    stream->m_process = m_process;
    stream->m_engine = this;
    if (!stream->open(endpoint, config)) {
        stream->close();
        if (error != nullptr) {
            *error = stream->m_openError;
            if (error->kind == OpenError::Kind::None) *error = {OpenError::Kind::Stream, "the stream did not open"};
        }
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_streams.push_back(stream.get());
    return stream;
}

// ---------------------------------------------------------------------------
// Stream.
// ---------------------------------------------------------------------------
Stream::~Stream()
{
    if (m_engine != nullptr) {
        std::lock_guard<std::mutex> guard(m_engine->m_lock);
        auto& streams = m_engine->m_streams;
        streams.erase(std::remove(streams.begin(), streams.end(), this), streams.end());
    }
    ScopedProcess inside(m_process);
    close();
}

StreamCounters Stream::counters() const
{
    StreamCounters c;
    c.glitches = m_counts[kGlitches];
    c.missedNotifications = m_counts[kMissed];
    c.refusedWritePackets = m_counts[kRefused];
    c.skippedPackets = m_counts[kSkipped];
    c.overtaken = m_counts[kOvertaken];
    c.framesWritten = m_counts[kFrames];
    c.formatChanges = m_counts[kFormatChanges];
    return c;
}

DWORD Stream::setState(KSSTATE state)
{
    return property(m_pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET, nullptr, 0, &state,
                    sizeof state);
}

bool Stream::pause()
{
    ScopedProcess inside(m_process);
    std::lock_guard<std::mutex> guard(m_serve);
    m_running = false;
    return m_pin != nullptr && setState(KSSTATE_PAUSE) == 0;
}

bool Stream::run()
{
    ScopedProcess inside(m_process);
    std::lock_guard<std::mutex> guard(m_serve);
    if (m_stopped && m_pin != nullptr) {
        return start();  // the driver starts its positions and packets from 0 again
    }
    bool ok = m_pin != nullptr && setState(KSSTATE_RUN) == 0;
    m_lastActivity = now();
    m_running = ok;
    return ok;
}

bool Stream::stop()
{
    ScopedProcess inside(m_process);
    std::lock_guard<std::mutex> guard(m_serve);
    m_running = false;
    if (m_pin == nullptr || setState(KSSTATE_STOP) != 0) {
        return false;
    }
    m_stopped = true;
    return true;
}

std::vector<uint8_t> Stream::captured() const
{
    std::lock_guard<std::mutex> guard(m_capturedLock);
    return m_captured;
}

std::string Stream::sinkError() const
{
    std::lock_guard<std::mutex> guard(m_capturedLock);
    return m_sinkError;
}

void Stream::finish()
{
    ScopedProcess inside(m_process);
    close();
}

// Capture: the frames go to the sink file as they are read (its samples as
// left-justified 32-bit words, which libsndfile cuts to the file's 16 or 24
// bits exactly), else into memory.
void Stream::readBytes(const uint8_t* from, uint64_t bytes)
{
    const uint64_t frames = bytes / frameBytes();
    m_counts[kFrames] += frames;
    std::lock_guard<std::mutex> guard(m_capturedLock);
    if (m_config.wavSink.empty()) {
        m_captured.insert(m_captured.end(), from, from + bytes);
        return;
    }
    if (m_sink == nullptr || !m_sinkError.empty()) return;
    std::vector<int32_t> samples(frames * 2);
    if (frameBytes() == 8) {
        std::memcpy(samples.data(), from, samples.size() * 4);
    } else {
        for (size_t i = 0; i < samples.size(); ++i) {
            int16_t sample;
            std::memcpy(&sample, from + 2 * i, 2);
            samples[i] = int32_t(uint32_t(uint16_t(sample)) << 16);
        }
    }
    if (sf_writef_int(m_sink, samples.data(), (sf_count_t)frames) != (sf_count_t)frames) {
        m_sinkError = m_config.wavSink + ": " + sf_strerror(m_sink);
    }
}

uint32_t Stream::sourceFrame(uint64_t frame) const
{
    if (m_config.toneHz > 0) return toneFrame(tone().sample(frame));
    return rampFrame(frame);
}

simdev::ToneTable& Stream::tone() const
{
    if (m_tone.rate() != m_format.WaveFormatEx.nSamplesPerSec || m_toneHz != m_config.toneHz) {
        m_tone = simdev::ToneTable(m_config.toneHz, m_format.WaveFormatEx.nSamplesPerSec, 16384.0);
        m_toneHz = m_config.toneHz;
    }
    return m_tone;
}

bool Stream::fail(OpenError::Kind kind, std::string text)
{
    m_openError = {kind, std::move(text)};
    return false;
}

// The sink at the format of the pin opened first (a later format change
// does not start another file).
bool Stream::openSink()
{
    SF_INFO info{};
    info.samplerate = (int)m_format.WaveFormatEx.nSamplesPerSec;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | (frameBytes() == 8 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
    SNDFILE* file = sf_open(m_config.wavSink.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        return fail(OpenError::Kind::Sink, m_config.wavSink + ": cannot be written (" + sf_strerror(nullptr) + ")");
    }
    std::lock_guard<std::mutex> guard(m_capturedLock);
    m_sink = file;
    return true;
}

void Stream::closeSink()
{
    std::lock_guard<std::mutex> guard(m_capturedLock);
    if (m_sink == nullptr) return;
    const int closed = sf_close(m_sink);
    if (closed != 0 && m_sinkError.empty()) m_sinkError = m_config.wavSink + ": " + sf_error_number(closed);
    m_sink = nullptr;
}

void Stream::writeFrames(uint8_t* to, uint64_t frames)
{
    const uint32_t size = frameBytes();
    if (m_source != nullptr) {
        // The file, read as it plays (silence after its end), at the
        // stream's precision: its top 24 bits in a 32-bit container (the
        // driver's 24-in-32 format), its top 16 otherwise; mono on both.
        const int channels = m_sourceChannels;
        m_sourceFrames.resize(frames * size_t(channels));
        const sf_count_t read =
            std::max<sf_count_t>(0, sf_readf_int(m_source, m_sourceFrames.data(), (sf_count_t)frames));
        for (uint64_t i = 0; i < frames; ++i) {
            const int32_t* s = i < uint64_t(read) ? &m_sourceFrames[i * size_t(channels)] : nullptr;
            const uint32_t left = s ? uint32_t(s[0]) : 0, right = s ? uint32_t(s[channels - 1]) : 0;
            if (size == 8) {
                const uint32_t wide[2] = {left & 0xFFFFFF00u, right & 0xFFFFFF00u};
                std::memcpy(to + i * 8, wide, 8);
            } else {
                const uint32_t frame = (left >> 16) | (right & 0xFFFF0000u);
                std::memcpy(to + i * 4, &frame, 4);
            }
        }
        m_nextFrame += frames;
        m_counts[kFrames] += frames;
        return;
    }
    auto put = [to, size](uint64_t i, uint32_t frame) {
        if (size == 8) {
            // 32-bit containers: each 16-bit sample in the upper half.
            const uint32_t wide[2] = {frame << 16, frame & 0xFFFF0000u};
            std::memcpy(to + i * 8, wide, 8);
        } else {
            std::memcpy(to + i * 4, &frame, 4);
        }
    };
    if (m_config.wavSource.empty() && m_config.toneHz > 0) {
        // The tone a run at a time rather than a frame at a time.
        tone().run(m_nextFrame, frames, [&put](uint64_t i, int32_t sample) { put(i, toneFrame(sample)); });
        m_nextFrame += frames;
    } else {
        for (uint64_t i = 0; i < frames; ++i) put(i, sourceFrame(m_nextFrame++));
    }
    m_counts[kFrames] += frames;
}

bool Stream::open(const Endpoint& endpoint, const StreamConfig& config)
{
    m_config = config;
    m_endpoint = endpoint;
    m_capture = endpoint.capture;
    if (!config.wavSource.empty()) {
        // Read as it plays, as left-justified 32-bit samples, so no
        // precision of the file is lost before the stream's format is known.
        SF_INFO info{};
        std::string error;
        m_source = openSource(config.wavSource, &info, &error);
        if (m_source == nullptr) return fail(OpenError::Kind::Source, error);
        m_sourceChannels = info.channels;
        m_sourceRate = (uint32_t)info.samplerate;
    }
    m_filter = openPath(endpoint.wavePath);
    if (m_filter == INVALID_HANDLE_VALUE) {
        m_filter = nullptr;
        return false;
    }
    // The format-change event of the streaming pin.
    m_formatChange = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    KSE_PIN change{};
    change.Event = {{{KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, KSEVENT_TYPE_ENABLE}}};
    change.PinId = endpoint.pin;
    m_formatEventData.NotificationType = KSEVENTF_EVENT_HANDLE;
    m_formatEventData.EventHandle.Event = m_formatChange;
    DWORD bytes = 0;
    DeviceIoControl(m_filter, IOCTL_KS_ENABLE_EVENT, &change, sizeof change, &m_formatEventData,
                    sizeof m_formatEventData, &bytes, nullptr);
    m_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_removed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_notify = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!openPin()) {
        return false;
    }
    m_thread = CreateThread(
        nullptr, 0,
        [](LPVOID self) -> DWORD {
            static_cast<Stream*>(self)->loop();
            return 0;
        },
        this, 0, nullptr);
    return true;
}

// Opens the pin at the format given or the one the filter offers now,
// takes its buffer, prefills it (render) and runs it.
bool Stream::openPin(bool running)
{
    const StreamConfig& config = m_config;
    const Endpoint& endpoint = m_endpoint;
    DWORD bytes = 0;
    // The format as sent: a plain wave format, or an extensible one (104
    // bytes) as the data intersection may answer.
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE formatBytes{};
    ULONG formatSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
    if (config.format) {
        m_format = *config.format;
        std::memcpy(&formatBytes, &m_format, sizeof m_format);
    } else {
        // The engine's wish: 16-bit stereo PCM at 44.1 or 48 kHz.
        struct {
            KSMULTIPLE_ITEM header;
            KSDATARANGE_AUDIO range;
        } wish{};
        wish.header = {sizeof wish, 1};
        wish.range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
        wish.range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        wish.range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        wish.range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        wish.range = {wish.range.DataRange, 2, 16, 16, 44100, 48000};
        std::vector<uint8_t> extra(8 + sizeof wish);
        ULONG pin = endpoint.pin;
        std::memcpy(extra.data(), &pin, 4);
        std::memcpy(extra.data() + 8, &wish, sizeof wish);
        DWORD got = 0;
        if (property(m_filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, extra.data(),
                     extra.size(), &formatBytes, sizeof formatBytes, &got) != 0 ||
            got < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) {
            return false;
        }
        std::memcpy(&m_format, &formatBytes, sizeof m_format);
        formatSize = got >= sizeof formatBytes && m_format.WaveFormatEx.wFormatTag == WAVE_FORMAT_EXTENSIBLE
                         ? (ULONG)sizeof formatBytes
                         : (ULONG)sizeof(KSDATAFORMAT_WAVEFORMATEX);
    }
    if (m_format.WaveFormatEx.nChannels != 2 ||
        (m_format.WaveFormatEx.nBlockAlign != 4 && m_format.WaveFormatEx.nBlockAlign != 8)) {
        return false;  // the sources are stereo, in 16- or 32-bit containers
    }
    if (m_source != nullptr && m_sourceRate != m_format.WaveFormatEx.nSamplesPerSec) {
        return fail(OpenError::Kind::Source,
                    m_config.wavSource + ": " + std::to_string(m_sourceRate) + " Hz; the stream runs at " +
                        std::to_string(m_format.WaveFormatEx.nSamplesPerSec) + " Hz (the engine does not resample)");
    }
    KSPIN_CONNECT connect{};
    KSMULTIPLE_ITEM list{};
    KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE mode{};
    connect.Interface = {{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}}};
    connect.Medium = {{{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0}}};
    connect.PinId = endpoint.pin;
    connect.Priority = {KSPRIORITY_NORMAL, 1};
    formatBytes.DataFormat.FormatSize = formatSize;
    formatBytes.DataFormat.Flags = config.signalProcessingMode ? KSDATAFORMAT_ATTRIBUTES : 0;
    // Connect request, format, and the attribute list at the format's size
    // padded to 8 bytes.
    const size_t listAt = sizeof connect + ((formatSize + 7) & ~size_t(7));
    std::vector<uint8_t> bytesOut(listAt + sizeof list + sizeof mode, 0);
    std::memcpy(bytesOut.data(), &connect, sizeof connect);
    std::memcpy(bytesOut.data() + sizeof connect, &formatBytes, formatSize);
    if (config.signalProcessingMode) {
        list = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE), 1};
        mode.AttributeHeader = {sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE), 0,
                                KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
        mode.SignalProcessingMode = AUDIO_SIGNALPROCESSINGMODE_RAW;
        std::memcpy(bytesOut.data() + listAt, &list, sizeof list);
        std::memcpy(bytesOut.data() + listAt + sizeof list, &mode, sizeof mode);
    }
    if (KsCreatePin(m_filter, reinterpret_cast<PKSPIN_CONNECT>(bytesOut.data()), GENERIC_READ | GENERIC_WRITE,
                    &m_pin) != 0) {
        m_pin = nullptr;
        return false;
    }
    uint32_t rate = m_format.WaveFormatEx.nSamplesPerSec;
    m_periodBytes = rate * config.periodMs / 1000 * frameBytes();
    m_aheadBytes = std::max(2 * m_periodBytes, rate * kTimerAheadMinMs / 1000 * frameBytes());
    KSRTAUDIO_BUFFER buffer{};
    if (config.mode == Mode::Event) {
        KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION p{};
        p.Property = {{{KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION, KSPROPERTY_TYPE_GET}}};
        p.RequestedBufferSize = 2 * m_periodBytes;
        p.NotificationCount = 2;
        if (!DeviceIoControl(m_pin, IOCTL_KS_PROPERTY, &p, sizeof p, &buffer, sizeof buffer, &bytes, nullptr)) {
            return false;
        }
        KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY e{};
        e.Property = {{{KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT, KSPROPERTY_TYPE_GET}}};
        e.NotificationEvent = m_notify;
        if (!DeviceIoControl(m_pin, IOCTL_KS_PROPERTY, &e, sizeof e, nullptr, 0, &bytes, nullptr)) {
            return false;
        }
    } else {
        KSRTAUDIO_BUFFER_PROPERTY p{};
        p.Property = {{{KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER, KSPROPERTY_TYPE_GET}}};
        const uint32_t periodMs = std::max<uint32_t>(1, config.periodMs);
        const uint32_t periods = std::max<uint32_t>(3, (kTimerBufferMinMs + periodMs - 1) / periodMs);
        p.RequestedBufferSize = periods * m_periodBytes;
        if (!DeviceIoControl(m_pin, IOCTL_KS_PROPERTY, &p, sizeof p, &buffer, sizeof buffer, &bytes, nullptr)) {
            return false;
        }
    }
    m_buffer = static_cast<uint8_t*>(buffer.BufferAddress);
    m_bufferBytes = buffer.ActualBufferSize;
    if (m_capture && !m_config.wavSink.empty() && m_sink == nullptr && !openSink()) {
        return false;
    }
    if (!running) {
        m_stopped = true;  // a later run() primes and starts it
        return true;
    }
    return start();
}

// Primes the buffer of a stopped pin and runs it. Prefill: the whole buffer
// in event mode (both packets, the first one announced), two periods in
// timer mode.
bool Stream::start()
{
    const StreamConfig& config = m_config;
    // Render: the packet count seen last. Capture: the packet read last;
    // none yet, so the next one expected is packet 0.
    m_lastPacket = m_capture ? UINT64_MAX : 0;
    m_played = m_written = 0;
    m_lastOffset = 0;
    m_stopped = false;
    if (m_capture) {
        // Nothing to prefill: the engine reads what the device writes.
    } else if (config.mode == Mode::Event) {
        writeFrames(m_buffer, m_bufferBytes / frameBytes());
        KSRTAUDIO_SETWRITEPACKET_INFO info{0, 0, 0};
        property(m_pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_SETWRITEPACKET, KSPROPERTY_TYPE_SET, nullptr, 0, &info,
                 sizeof info);
    } else {
        writeFrames(m_buffer, m_aheadBytes / frameBytes());
        m_written = m_aheadBytes;
    }
    if (setState(KSSTATE_RUN) != 0) {
        m_stopped = true;
        return false;
    }
    m_lastActivity = now();
    m_running = true;
    return true;
}

void Stream::closePin()
{
    if (m_pin != nullptr) {
        m_running = false;
        setState(KSSTATE_STOP);
        CloseHandle(m_pin);  // the buffer and the notification event registration go with it
        m_pin = nullptr;
        m_buffer = nullptr;
    }
}

void Stream::loop()
{
    const DWORD period = m_config.periodMs;
    for (;;) {
        DWORD which;
        if (m_config.mode == Mode::Event) {
            HANDLE waits[4] = {m_stop, m_removed, m_formatChange, m_notify};
            which = WaitForMultipleObjects(4, waits, FALSE, 2 * period + 1);
        } else {
            HANDLE waits[3] = {m_stop, m_removed, m_formatChange};
            which = WaitForMultipleObjects(3, waits, FALSE, std::min<DWORD>(period, kTimerReadMaxMs));
        }
        if (which == WAIT_OBJECT_0) return;
        // The buffer and its counters are the loop's, except while pause(),
        // run() or stop() change the stream's state from another thread.
        std::lock_guard<std::mutex> guard(m_serve);
        if (which == WAIT_OBJECT_0 + 1) {
            // The filter is going away: let go of every handle so it can be removed.
            m_removedSeen = true;
            closePin();
            if (m_filter != nullptr) {
                DWORD bytes = 0;
                DeviceIoControl(m_filter, IOCTL_KS_DISABLE_EVENT, &m_formatEventData, sizeof m_formatEventData, nullptr,
                                0, &bytes, nullptr);
                CloseHandle(m_filter);
                m_filter = nullptr;
            }
            return;
        }
        if (which == WAIT_OBJECT_0 + 2) {
            // The filter's formats changed: the pin is opened again at what
            // it offers now (and left stopped when it was).
            m_counts[kFormatChanges]++;
            const bool stopped = m_stopped;
            closePin();
            if (!openPin(!stopped)) {
                closePin();
            }
            continue;
        }
        if (m_stopped || m_pin == nullptr) {
            continue;  // positions and packets mean nothing until the next run()
        }
        if (m_config.mode == Mode::Event) {
            if (which == WAIT_TIMEOUT) {
                // Missed: two periods of running time without a notification
                // (a paused stream has none to miss).
                if (m_running && now() - m_lastActivity >= int64_t(2 * period) * 10000) {
                    m_counts[kMissed]++;
                    m_counts[kGlitches]++;
                    m_lastActivity = now();
                }
                continue;
            }
            m_lastActivity = now();
            if (m_capture) {
                captureEvent();
            } else {
                renderEvent();
            }
            continue;
        }
        // A capture position may move a little per query: it is read
        // again while it advances (a few times at most per period).
        for (int query = 0; query < (m_capture ? 8 : 1); ++query) {
            KSAUDIO_POSITION position{};
            if (property(m_pin, KSPROPSETID_Audio, 5 /* position */, KSPROPERTY_TYPE_GET, nullptr, 0, &position,
                         sizeof position) != 0) {
                break;
            }
            uint32_t offset = (uint32_t)position.PlayOffset;
            const uint32_t advanced = (offset + m_bufferBytes - m_lastOffset) % m_bufferBytes;
            m_played += advanced;
            m_lastOffset = offset;
            if (m_capture) {
                captureTimer();
            } else {
                renderTimer();
            }
            if (advanced == 0) break;
        }
    }
}

// One notification of a render stream: the packet after the one now playing
// is written and announced.
void Stream::renderEvent()
{
    ULONG count = 0;
    if (property(m_pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_PACKETCOUNT, KSPROPERTY_TYPE_GET, nullptr, 0, &count,
                 sizeof count) != 0 ||
        count <= m_lastPacket) {
        return;
    }
    if (count > m_lastPacket + 1) {
        m_counts[kSkipped]++;
        m_counts[kGlitches]++;
    }
    m_lastPacket = count;
    uint32_t packet = count + 1;
    uint32_t packetBytes = m_bufferBytes / 2;
    writeFrames(m_buffer + (packet % 2) * packetBytes, packetBytes / frameBytes());
    KSRTAUDIO_SETWRITEPACKET_INFO info{packet, 0, 0};
    if (property(m_pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_SETWRITEPACKET, KSPROPERTY_TYPE_SET, nullptr, 0, &info,
                 sizeof info) != 0) {
        m_counts[kRefused]++;
        m_counts[kGlitches]++;
    }
}

// One notification of a capture stream: the packet just completed is read.
void Stream::captureEvent()
{
    KSRTAUDIO_GETREADPACKET_INFO info{};
    if (property(m_pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_GETREADPACKET, KSPROPERTY_TYPE_GET, nullptr, 0, &info,
                 sizeof info) != 0) {
        return;
    }
    uint64_t packet = info.PacketNumber;
    uint64_t expected = m_lastPacket + 1;
    if (packet != expected) {
        m_counts[kSkipped]++;
        m_counts[kGlitches]++;
    }
    m_lastPacket = packet;
    uint32_t packetBytes = m_bufferBytes / 2;
    readBytes(m_buffer + (packet % 2) * packetBytes, packetBytes);
}

// Timer mode, render: keep two periods (at least 10 ms) written ahead of the position.
void Stream::renderTimer()
{
    if (m_played > m_written) {
        m_counts[kOvertaken]++;
        m_counts[kGlitches]++;
        m_written = m_played;  // start again at the position
    }
    while (m_written < m_played + m_aheadBytes) {
        uint32_t at = (uint32_t)(m_written % m_bufferBytes);
        uint32_t chunk = (uint32_t)std::min<uint64_t>(m_bufferBytes - at, m_played + m_aheadBytes - m_written);
        writeFrames(m_buffer + at, chunk / frameBytes());
        m_written += chunk;
    }
}

// Timer mode, capture: read up to the position; a position that laps what
// was not read yet is a glitch.
void Stream::captureTimer()
{
    if (m_played - m_written > m_bufferBytes) {
        m_counts[kOvertaken]++;
        m_counts[kGlitches]++;
        m_written = m_played - m_bufferBytes;
    }
    while (m_written < m_played) {
        uint32_t at = (uint32_t)(m_written % m_bufferBytes);
        uint32_t chunk = (uint32_t)std::min<uint64_t>(m_bufferBytes - at, m_played - m_written);
        readBytes(m_buffer + at, chunk);
        m_written += chunk;
    }
}

void Stream::close()
{
    if (m_thread != nullptr) {
        SetEvent(m_stop);
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
        m_thread = nullptr;
    }
    closePin();
    closeSink();
    if (m_source != nullptr) {
        sf_close(m_source);
        m_source = nullptr;
    }
    if (m_filter != nullptr) {
        DWORD bytes = 0;
        if (m_formatChange != nullptr) {
            DeviceIoControl(m_filter, IOCTL_KS_DISABLE_EVENT, &m_formatEventData, sizeof m_formatEventData, nullptr, 0,
                            &bytes, nullptr);
        }
        CloseHandle(m_filter);
        m_filter = nullptr;
    }
    for (HANDLE* h : {&m_notify, &m_stop, &m_formatChange, &m_removed}) {
        if (*h != nullptr) {
            CloseHandle(*h);
            *h = nullptr;
        }
    }
}

}  // namespace audio
}  // namespace sim
