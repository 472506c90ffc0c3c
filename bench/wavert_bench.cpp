// Per-period cost of the WaveRT stream's data path: one UpdatePosition move
// of 10 ms between the cyclic buffer and the ring, unsplit and split at the
// buffer's end, render and capture, at 48 and 192 kHz, for the 24-in-32 path
// and the 16-bit path. Beside each, in the same run and interleaved with it,
// the plain work on the same bytes: one copy (24-in-32) or a loop that widens
// or narrows the same samples (16-bit). Medians of the repetitions; the
// ratios (plain time / data path time: the data path's speed as a fraction
// of the plain work's) are printed last.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "WaveRtStream.h"

// The stream's neighbours: nothing on the data path calls them except the
// period callback's ETW event, which the bench does not reach.
void StreamMiniportAddRef(WaveRtMiniport*) {}
void StreamMiniportRelease(WaveRtMiniport*) {}
NTSTATUS StreamMiniportAddStream(WaveRtMiniport*, ULONG, WaveRtStream*) { return STATUS_SUCCESS; }
void StreamMiniportRemoveStream(WaveRtMiniport*, ULONG, WaveRtStream*) {}
NTSTATUS StreamMiniportUpdateDrmRights(WaveRtMiniport*) { return STATUS_SUCCESS; }
void StreamMiniportLink(WaveRtMiniport*, PLINK_MESSAGE_DISPATCH* d, PVOID* c)
{
    *d = nullptr;
    *c = nullptr;
}
void StreamDeviceLink(WaveRtMiniport*, PLINK_MESSAGE_DISPATCH* d, PVOID* c)
{
    *d = nullptr;
    *c = nullptr;
}
NTSTATUS StreamWriteEtwEvent(WaveRtMiniport*, ULONG, ULONGLONG, ULONGLONG, ULONGLONG, ULONGLONG)
{
    return STATUS_SUCCESS;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 31;
constexpr int kMovesPerRepetition = 200;

// Bytes that start on a page, as the driver's cyclic buffer (mapped pages)
// and its ring memory (a pool block of many pages) do: the data path and the
// plain work then copy between equally aligned addresses.
class PageBytes {
public:
    void assign(size_t n, UCHAR value)
    {
        m_bytes.reset(static_cast<UCHAR*>(std::aligned_alloc(kPage, (n + kPage - 1) / kPage * kPage)));
        m_size = n;
        std::memset(m_bytes.get(), value, n);
    }
    UCHAR* data() { return m_bytes.get(); }
    size_t size() const { return m_size; }

private:
    static constexpr size_t kPage = 4096;
    struct Free {
        void operator()(UCHAR* p) const { std::free(p); }
    };
    std::unique_ptr<UCHAR[], Free> m_bytes;
    size_t m_size = 0;
};

struct Case {
    ULONG rate;
    bool capture;
    bool split;
    USHORT bits;
};

// A stream with its ring and a buffer of two and a half periods, moving one
// 10-ms period per call.
class Bench {
public:
    explicit Bench(const Case& c) : m_case(c)
    {
        m_stream = new (NonPagedPoolNx, WAVERT_STREAM_TAG) WaveRtStream(nullptr);
        m_stream->AddRef();
        WaveRtStream& s = *m_stream;
        m_format.wFormatTag = 1;
        m_format.nChannels = 2;
        m_format.nSamplesPerSec = c.rate;
        m_format.wBitsPerSample = c.bits;
        m_format.nBlockAlign = USHORT(2 * c.bits / 8);
        m_format.nAvgBytesPerSec = c.rate * m_format.nBlockAlign;
        s.format = &m_format;
        s.capture = c.capture;
        s.channels = 2;
        s.bytesPerFrame = m_format.nBlockAlign;
        s.avgBytesPerSec = m_format.nAvgBytesPerSec;
        ChooseCopyRoutines(c.bits, 2, &s.captureCopy, &s.renderCopy);
        m_frames = c.rate / 100;
        m_bytes = m_frames * s.bytesPerFrame;
        m_buffer.assign(m_bytes * 5 / 2, 0x5A);
        s.buffer = m_buffer.data();
        s.bufferBytes = ULONG(m_buffer.size());
        s.notificationCount = 1;
        m_ringData.assign(size_t(WAVERT_RING_FRAMES) * 8, 0);
        ringInit(&s.ring, 8, WAVERT_RING_FRAMES, m_ringData.data(), 2, c.bits / 8u, 1);
        s.ringData = m_ringData.data();
        SetPeriodChunkParameters(&s, m_frames);
        s.state = KSSTATE_RUN;
        // The plain work reads a buffer of the same size and writes through a
        // region the size of the ring, as the data path does.
        m_plainIn.assign(m_buffer.size(), 0x33);
        m_plainOut.assign(m_ringData.size(), 0);
    }
    ~Bench()
    {
        m_stream->ringData = nullptr;
        m_stream->format = nullptr;
        m_stream->Release();
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // ns per move of the data path.
    double dataPath()
    {
        WaveRtStream& s = *m_stream;
        const ULONGLONG at = m_case.split ? s.bufferBytes - m_bytes / 2 : 0;
        KIRQL irql;
        KeAcquireSpinLock(&s.lock, &irql);
        const auto start = Clock::now();
        for (int i = 0; i < kMovesPerRepetition; ++i) {
            s.bytesMoved = at;
            // The control driver's side: room for a render move, frames for a capture move.
            if (m_case.capture) {
                ringAdvanceWrite(&s.ring, m_frames);
            } else {
                ringAdvanceRead(&s.ring, ringReadable(&s.ring));
            }
            UpdatePosition(&s, WAVERT_MOVE_PERIOD);
        }
        const auto end = Clock::now();
        KeReleaseSpinLock(&s.lock, irql);
        return std::chrono::duration<double, std::nano>(end - start).count() / kMovesPerRepetition;
    }

    // ns per plain pass over the same bytes.
    double plain()
    {
        const size_t ringBytes = size_t(m_frames) * 8;  // one move's frames in ring form
        const auto start = Clock::now();
        for (int i = 0; i < kMovesPerRepetition; ++i) {
            if (m_plainAt + ringBytes > m_plainOut.size()) m_plainAt = 0;
            UCHAR* ring = m_plainOut.data() + m_plainAt;
            if (m_case.bits == 32 && m_case.capture) {
                std::memcpy(m_plainIn.data(), ring, m_bytes);
            } else if (m_case.bits == 32) {
                std::memcpy(ring, m_plainIn.data(), m_bytes);
            } else if (m_case.capture) {
                // Narrowing: the upper halves of 32-bit samples into 16-bit samples.
                const auto* from = reinterpret_cast<const uint32_t*>(ring);
                auto* to = reinterpret_cast<uint16_t*>(m_plainIn.data());
                for (ULONG k = 0; k < 2 * m_frames; ++k) to[k] = uint16_t(from[k] >> 16);
            } else {
                // Widening: 16-bit samples into the upper halves of 32-bit samples.
                const auto* from = reinterpret_cast<const uint16_t*>(m_plainIn.data());
                auto* to = reinterpret_cast<uint32_t*>(ring);
                for (ULONG k = 0; k < 2 * m_frames; ++k) to[k] = uint32_t(from[k]) << 16;
            }
            m_plainAt += ringBytes;
            asm volatile("" : : "r"(ring) : "memory");
        }
        const auto end = Clock::now();
        return std::chrono::duration<double, std::nano>(end - start).count() / kMovesPerRepetition;
    }

private:
    Case m_case;
    WaveRtStream* m_stream = nullptr;
    WAVEFORMATEX m_format{};
    ULONG m_frames = 0;
    ULONG m_bytes = 0;
    PageBytes m_buffer;
    PageBytes m_ringData;
    PageBytes m_plainIn;
    PageBytes m_plainOut;
    size_t m_plainAt = 0;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main()
{
    std::vector<Case> cases;
    for (USHORT bits : {USHORT(32), USHORT(16)}) {
        for (ULONG rate : {48000u, 192000u}) {
            for (bool capture : {false, true}) {
                for (bool split : {false, true}) cases.push_back({rate, capture, split, bits});
            }
        }
    }
    std::vector<std::string> ratios;
    double worst32 = 1e9;
    double worst16 = 1e9;
    std::printf("%-34s %12s %12s\n", "case (one 10-ms move)", "path ns", "plain ns");
    for (const Case& c : cases) {
        Bench bench(c);
        std::vector<double> path;
        std::vector<double> plain;
        bench.dataPath();
        bench.plain();
        for (int r = 0; r < kRepetitions; ++r) {
            path.push_back(bench.dataPath());
            plain.push_back(bench.plain());
        }
        const double p = median(path);
        const double q = median(plain);
        char name[64];
        std::snprintf(name, sizeof name, "%s %s %6u Hz %s", c.bits == 32 ? "24-in-32" : "16-bit  ",
                      c.capture ? "capture" : "render ", c.rate, c.split ? "split  " : "unsplit");
        std::printf("%-34s %12.0f %12.0f\n", name, p, q);
        char line[96];
        std::snprintf(line, sizeof line, "%-34s %.2f", name, q / p);
        ratios.push_back(line);
        (c.bits == 32 ? worst32 : worst16) = std::min(c.bits == 32 ? worst32 : worst16, q / p);
    }
    std::printf("\nspeed of the data path as a fraction of the plain work (goal: 24-in-32 >= 0.8, 16-bit >= 0.5)\n");
    for (const std::string& line : ratios) std::printf("%s\n", line.c_str());
    std::printf("lowest: 24-in-32 %.2f, 16-bit %.2f\n", worst32, worst16);
    return 0;
}
