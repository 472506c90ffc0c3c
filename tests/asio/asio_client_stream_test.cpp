// The ASIO driver's streaming core over the control client library and the
// control driver on a simulated device, without COM: the streaming thread
// waits on the completion port bound to the clock device, the device's
// input ramp reaches the host's input halves and the host's output ramp
// reaches the device's recorded outputs, without a lost or repeated frame.
#include <gtest/gtest.h>

#include <vector>

#include "ClientDevice.h"
#include "ClientFixture.h"

namespace kolvivu::test {
namespace {

using asio::AsioStream;
using asio::ClientDevice;
using asio::ErrorText;

struct RampHost {
    ASIOBufferInfo* infos = nullptr;
    int32_t channels = 0;
    int32_t size = 0;
    uint32_t next = 1;  // 0 would look like silence
    std::vector<int32_t> input0, input1;
    std::vector<int32_t> halves;
    std::vector<uint64_t> positions;
    AsioStream* stream = nullptr;
};
RampHost* g_ramp = nullptr;

void rampSwitch(int32_t half, ASIOBool)
{
    RampHost& h = *g_ramp;
    h.halves.push_back(half);
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    h.stream->getSamplePosition(&position, &stamp);
    h.positions.push_back((uint64_t(position.hi) << 32) | position.lo);
    for (int32_t i = 0; i < h.channels; ++i) {
        auto* samples = static_cast<int32_t*>(h.infos[i].buffers[half]);
        if (h.infos[i].isInput) {
            auto& rec = h.infos[i].channelNum == 0 ? h.input0 : h.input1;
            rec.insert(rec.end(), samples, samples + h.size);
        } else {
            for (int32_t f = 0; f < h.size; ++f) samples[f] = static_cast<int32_t>(((h.next + f) & 0x7FFFFF) << 8);
        }
    }
    h.next += h.size;
}
int32_t rampMessage(int32_t, int32_t, void*, double*) { return 0; }
ASIOCallbacks g_rampCallbacks = {rampSwitch, nullptr, rampMessage, nullptr};

using AsioClientStream = ClientMachine;

TEST_F(AsioClientStream, BitExactBothWaysThroughTheControlDriver)
{
    plugDevices(1);
    host->device().setInputSource(simdev::InputSource::ramp());
    host->device().setRecordOutput(true);
    ASSERT_EQ(openHardware(), 1);
    {
        ClientDevice device;
        std::atomic<int32_t> driverBufferFrames{int32_t(getHardwareBufferFrames())};
        ErrorText errorText;
        AsioStream stream(device, driverBufferFrames, errorText);
        stream.setChannelCounts(6, 6);
        stream.setSampleRate(getCurrentSampleRate());

        RampHost ramp;
        ramp.stream = &stream;
        g_ramp = &ramp;
        std::vector<ASIOBufferInfo> infos = {
            {ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        ramp.infos = infos.data();
        ramp.channels = 4;
        ramp.size = 256;
        ASSERT_EQ(stream.createBuffers(infos.data(), 4, 256, &g_rampCallbacks), ASE_OK);
        ASSERT_EQ(stream.notifyBlockCount(), 100);
        ASSERT_EQ(stream.start(), ASE_OK);
        for (int ms = 0; ms < 600; ++ms) {
            run(1);
            sim::settle();
        }
        // What the device played while the host streamed.
        const size_t playedWhileStreaming = host->device().outputSamples().size();
        ASSERT_EQ(stream.stop(), ASE_OK);
        sim::settle();
        ASSERT_EQ(stream.disposeBuffers(), ASE_OK);
        g_ramp = nullptr;

        // About one switch per 256 frames at 48000 Hz.
        ASSERT_GE(ramp.halves.size(), 600u * 48 / 256 - 4);
        ASSERT_LE(ramp.halves.size(), 600u * 48 / 256 + 1);
        for (size_t s = 0; s < ramp.halves.size(); ++s) {
            ASSERT_EQ(ramp.halves[s], int32_t(s % 2));
            ASSERT_EQ(ramp.positions[s], 256u * (s + 1));
        }

        // Inputs: the device's frame counter and its complement, one step
        // per frame after the first full buffer.
        ASSERT_EQ(ramp.input0.size(), ramp.halves.size() * 256);
        for (size_t f = 256; f + 1 < ramp.input0.size(); ++f) {
            ASSERT_EQ(((uint32_t(ramp.input0[f + 1]) >> 8) - (uint32_t(ramp.input0[f]) >> 8)) & 0xFFFFFF, 1u) << f;
            ASSERT_EQ(uint32_t(ramp.input0[f] ^ ramp.input1[f]), 0xFFFFFF00u) << f;
        }

        // Outputs 1/2: the host's ramp, unchanged in its 24 bits, from its
        // first sample on.
        std::vector<int32_t> played = host->device().outputSamples();
        played.resize(playedWhileStreaming);
        size_t first = 0;
        while (first < played.size() && played[first] == 0) first += 4;
        ASSERT_LT(first + 4 * 4096, played.size()) << "the ramp reached the device";
        size_t frames = 0;
        for (size_t at = first; at + 4 <= played.size() && played[at] != 0; at += 4, ++frames) {
            ASSERT_EQ(played[at], int32_t(1 + frames)) << "frame " << frames;
            ASSERT_EQ(played[at + 1], int32_t(1 + frames)) << "frame " << frames;
        }
        // Everything the host wrote but its last two halves (still in the
        // double buffer) and what was still on its way at the stop: at most
        // the output latency (2 x 256 + 48 x 4 USB buffers) and one buffer.
        EXPECT_GE(frames + 704 + 256, (ramp.halves.size() - 2) * 256);
    }
}

}  // namespace
}  // namespace kolvivu::test
