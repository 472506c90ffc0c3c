// Removal and power of the audio device while streams run: surprise
// removal closes the engine's streams, releases the link and leaves no pool
// once the last handle closed; sleep and wake step the audio device to D3
// and back to D0, and the audio continues the source with no repeated or
// foreign samples.
#include "WaveRtFixture.h"

namespace kolvivu::wavert::test {
namespace {

using Removal = WaveRtFixture;

TEST_F(Removal, SurpriseRemovalMidStreamClosesTheStreamsAndReleasesEverything)
{
    auto speaker = open("WaveSpeaker1", config16());
    auto timer = open("WaveSpeaker3", config16(sim::audio::Mode::Timer));
    auto mic = open("WaveMic1", config16(sim::audio::Mode::Timer));
    ASSERT_NE(speaker, nullptr);
    ASSERT_NE(timer, nullptr);
    ASSERT_NE(mic, nullptr);
    run(300);
    // A private handle keeps the audio device (and so the control device)
    // from being removed, so the link count can be read after the streams went.
    HANDLE held = openPrivate();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    host->unplug();
    run(100);
    EXPECT_TRUE(speaker->removed());
    EXPECT_TRUE(timer->removed());
    EXPECT_TRUE(mic->removed());
    EXPECT_EQ(linkCount(), 0);
    EXPECT_EQ(sim::pnp::deviceState(child), sim::pnp::DeviceState::SurpriseRemoved);
    EXPECT_EQ(outstandingOf("MWRS"), 0u);  // every stream and its ring are gone
    // The handle still works: no adapter, nothing raised.
    EXPECT_EQ(notify(held, CONTROL_GROUP_DEVICE, DEVICE_RATE_CHANGE_BEGIN), 0u);
    run(100);

    // The remove request follows the last close.
    EXPECT_TRUE(CloseHandle(held));
    sim::settle();
    EXPECT_EQ(sim::pnp::deviceState(child), sim::pnp::DeviceState::Unknown);
    speaker.reset();
    timer.reset();
    mic.reset();
    host.reset();
    sim::settle();
    EXPECT_EQ(wavertPoolOutstanding(), outstandingOf("SyAu"));
}

// The device's outputs 1/2 carry the engine's 16-bit ramp shifted into the
// upper bits of the 24-bit sample; returns the ramp positions of the frames
// that carry it, in order, and fails on any frame that is neither silence
// nor the ramp.
std::vector<uint32_t> rampPositions(const std::vector<int32_t>& samples, size_t fromFrame)
{
    std::vector<uint32_t> positions;
    for (size_t f = fromFrame; f + 1 <= samples.size() / 4; ++f) {
        const int32_t left = samples[4 * f];
        const int32_t right = samples[4 * f + 1];
        if (left == 0 && right == 0) continue;
        const uint32_t position = (uint32_t)(left >> 8) & 0x7FFF;
        const uint32_t frame = sim::audio::rampFrame(position);
        const int32_t expectLeft = (int32_t)(int16_t)(frame & 0xFFFF) * 256;
        const int32_t expectRight = (int32_t)(int16_t)(frame >> 16) * 256;
        EXPECT_TRUE(left == expectLeft && right == expectRight) << "frame " << f << ": " << left << " " << right;
        if (left != expectLeft || right != expectRight) break;
        positions.push_back(position);
    }
    return positions;
}

using Power = WaveRtFixture;

TEST_F(Power, SleepAndWakeMidStreamContinueTheSource)
{
    auto speaker = open("WaveSpeaker1", config16());
    ASSERT_NE(speaker, nullptr);
    run(500);
    PDEVICE_OBJECT audio = IoGetAttachedDevice(child);
    sim::pc::clearAdapterPowerChanges();
    ASSERT_EQ(sim::power::setSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(sim::power::devicePowerState(audio), PowerDeviceD3);
    run(200);
    ASSERT_EQ(sim::power::setSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(sim::power::devicePowerState(audio), PowerDeviceD0);
    // The adapter was asked and told D3, then D0, and agreed each time.
    const std::vector<sim::pc::AdapterPowerRecord> told = sim::pc::adapterPowerChanges();
    ASSERT_EQ(told.size(), 2u);
    for (size_t i = 0; i < told.size(); ++i) {
        EXPECT_EQ(told[i].device, static_cast<const void*>(audio)) << i;
        EXPECT_EQ(told[i].state, ULONG(i == 0 ? PowerDeviceD3 : PowerDeviceD0)) << i;
        EXPECT_EQ(told[i].queryStatus, STATUS_SUCCESS) << i;
    }
    const size_t wokeAt = host->device().outputSamples().size() / 4;
    run(500);

    const std::vector<int32_t> samples = host->device().outputSamples();
    const std::vector<uint32_t> positions = rampPositions(samples, 0);
    ASSERT_FALSE(HasFailure());
    // No sample repeated, none out of order: each step moves the ramp on
    // (what a pause flushed may be missing).
    for (size_t i = 1; i < positions.size(); ++i) {
        const uint32_t step = (positions[i] - positions[i - 1]) & 0x7FFF;
        ASSERT_TRUE(step >= 1 && step < 0x4000) << "at " << i << ": " << positions[i - 1] << " -> " << positions[i];
    }
    // The audio continues after wake.
    EXPECT_GT(rampPositions(samples, wokeAt).size(), (size_t)deviceRate() / 4);
    EXPECT_EQ(speaker->counters().glitches, 0u);
}

}  // namespace
}  // namespace kolvivu::wavert::test
