// The device set against the real control driver on simulated devices and
// against the handshake test driver: enumeration and handshake, selection,
// closing, the settings-derived answers, buffer-size changes and the
// rate-change announcements.
#include <gtest/gtest.h>

#include <sim/enumeration.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ClientFixture.h"
#include "UpperDriverApi.h"

namespace kolvivu::test {
namespace {

HandshakeDeviceAnswers answering(ULONG answer0, ULONG answer1)
{
    HandshakeDeviceAnswers answers = GOOD_ANSWER;
    answers.answer0 = answer0;
    answers.answer1 = answer1;
    return answers;
}

const HandshakeDeviceAnswers WRONG_FIRST = answering(IDENTIFY_ANSWER_0 ^ 1, IDENTIFY_ANSWER_1);
const HandshakeDeviceAnswers WRONG_SECOND = answering(IDENTIFY_ANSWER_0, 0);

using DeviceSetTest = ClientMachine;

struct EnumerationCase {
    const char* name;
    std::vector<HandshakeDeviceAnswers> devices;  // in the order they are added (and enumerated)
    std::vector<size_t> joined;                   // the devices that end up in slots 0, 1, ...
};

// Each case resets the handshake recorder, adds its devices, opens a fresh set and checks three
// things: which devices joined and in which slots, how often each was opened, messaged and cleaned
// up, and that closeAll gives back every handle. It then unplugs the devices so the next case
// starts empty.
TEST_F(DeviceSetTest, EnumerationKeepsTheFirstEightThatAnswerTheHandshake)
{
    const std::vector<HandshakeDeviceAnswers> nine(9, GOOD_ANSWER);
    const EnumerationCase cases[] = {
        {"one interface", {GOOD_ANSWER}, {0}},
        {"three interfaces", {GOOD_ANSWER, GOOD_ANSWER, GOOD_ANSWER}, {0, 1, 2}},
        {"nine interfaces: the ninth is not opened", nine, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"wrong answer words are closed and not counted",
         {WRONG_FIRST, GOOD_ANSWER, WRONG_SECOND, GOOD_ANSWER},
         {1, 3}},
        {"the last interface fails the handshake", {GOOD_ANSWER, GOOD_ANSWER, WRONG_SECOND}, {0, 1}},
        {"none answers", {WRONG_FIRST, WRONG_SECOND}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *handshakeApi() = HandshakeDriverApi{};
        for (const auto& answers : c.devices) addHandshakeDevice(answers);
        // The baseline is taken after the devices appear but before open. The difference then
        // counts only what open keeps: one handle per joined device, none for a device that failed
        // the handshake.
        const size_t handles = sim::handleCount(sim::currentProcess());

        DeviceSet set;
        ASSERT_EQ(set.open(), int32_t(c.joined.size()));
        EXPECT_EQ(set.getCount(), int32_t(c.joined.size()));
        EXPECT_EQ(sim::handleCount(sim::currentProcess()), handles + c.joined.size());
        // The loop runs from -1 through MAX_DEVICES inclusive, so both out-of-range ends must also
        // answer INVALID_HANDLE_VALUE.
        for (int32_t slot = -1; slot <= MAX_DEVICES; ++slot) {
            const bool held = slot >= 0 && slot < int32_t(c.joined.size());
            EXPECT_EQ(set.slotHandle(slot) != INVALID_HANDLE_VALUE, held) << "slot " << slot;
        }
        const HandshakeDriverApi& api = *handshakeApi();
        for (size_t d = 0; d < c.devices.size(); ++d) {
            const bool joined = std::find(c.joined.begin(), c.joined.end(), d) != c.joined.end();
            // Reached while fewer than eight had joined.
            const bool opened = std::count_if(c.joined.begin(), c.joined.end(), [d](size_t j) { return j < d; }) < 8;
            EXPECT_EQ(api.records[d].opens, opened ? 1 : 0) << "device " << d;
            EXPECT_EQ(api.records[d].messages, opened ? 1 : 0) << "device " << d << ": the handshake only";
            // A joined device stays open, and a device never reached was never opened. Only an
            // opened device that failed the handshake is cleaned up, during open itself.
            EXPECT_EQ(api.records[d].cleanups, joined || !opened ? 0 : 1) << "device " << d;
        }

        // Before any select the index stands past the set: a request goes
        // nowhere, not to a closed or foreign handle.
        EXPECT_EQ(set.getBufferFrames(), 0u);
        // At most one message per device means the getBufferFrames call above added nothing to the
        // handshake message.
        for (size_t d = 0; d < c.devices.size(); ++d) EXPECT_LE(api.records[d].messages, 1) << "device " << d;

        // closeAll closes the highest slot first and leaves no handle.
        set.closeAll();
        EXPECT_EQ(set.getCount(), 0);
        EXPECT_EQ(set.slotHandle(0), INVALID_HANDLE_VALUE);
        EXPECT_EQ(sim::handleCount(sim::currentProcess()), handles);
        for (size_t i = 1; i < c.joined.size(); ++i) {
            // A later cleanup carries a larger sequence. So slot i-1 having the larger value means
            // slot i was closed before it.
            EXPECT_GT(api.records[c.joined[i - 1]].cleanupSequence, api.records[c.joined[i]].cleanupSequence)
                << "slot " << i << " must close before slot " << i - 1;
        }
        // Devices are reported missing and the machine is settled so the next case enumerates only
        // its own devices.
        for (PDEVICE_OBJECT pdo : rootDevices) sim::pnp::reportDeviceMissing(pdo);
        rootDevices.clear();
        sim::settle();
    }
}

// Device numbers count back from the last opened slot: with three devices, select(0) reaches slot
// 2 and select(2) reaches slot 0. The numbers 5 and -1 also land on slot 2, while deviceHandle
// answers INVALID_HANDLE_VALUE for them.
TEST_F(DeviceSetTest, SelectCountsDevicesFromTheLastOpened)
{
    for (int i = 0; i < 3; ++i) addHandshakeDevice(GOOD_ANSWER);
    DeviceSet set;
    ASSERT_EQ(set.open(), 3);
    struct {
        int32_t device;
        size_t slot;
    } const cases[] = {{0, 2}, {2, 0}, {1, 1}, {5, 2}, {-1, 2}};
    for (const auto& c : cases) {
        set.select(c.device);
        std::vector<LONG> before;
        // Counts are taken before the request so that only what this one request adds is compared.
        for (size_t d = 0; d < 3; ++d) before.push_back(handshakeApi()->records[d].messages);
        set.getBufferFrames();  // refused by the test driver, but it arrives
        for (size_t d = 0; d < 3; ++d) {
            EXPECT_EQ(handshakeApi()->records[d].messages - before[d], d == c.slot ? 1 : 0)
                << "select(" << c.device << "), device in slot " << d;
        }
        EXPECT_EQ(set.deviceHandle(c.device),
                  c.device >= 0 && c.device < 3 ? set.slotHandle(int32_t(c.slot)) : INVALID_HANDLE_VALUE);
    }
    set.closeAll();

    // With no device the index stays 0 and nothing is sent.
    set.select(0);
    // After closeAll no slot holds a handle, so the request fails with ERROR_INVALID_HANDLE
    // instead of reaching a device.
    EXPECT_FALSE(set.setBufferFrames(64, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(DeviceSetTest, SecondOpenDoesNotEnumerateAgain)
{
    plugDevices(1);
    DeviceSet set;
    ASSERT_EQ(set.open(), 1);
    set.select(0);
    // 256 frames is the buffer size the simulated control device reports before any change.
    EXPECT_EQ(set.getBufferFrames(), 256u);
    addHandshakeDevice(GOOD_ANSWER);
    EXPECT_EQ(set.open(), 1);
    // records[0] is the handshake device added just above. Zero opens shows that the second open
    // kept the set it had and did not enumerate again.
    EXPECT_EQ(handshakeApi()->records[0].opens, 0);
    // Only an explicit enumeration looks again (after closing what it held).
    set.closeAll();
    EXPECT_EQ(set.open(), 2);
    set.closeAll();
}

TEST_F(DeviceSetTest, AsioRequestsGoToTheSelectedDeviceOnly)
{
    plugDevices(1);
    DeviceSet set;
    ASSERT_EQ(set.open(), 1);
    NotifyBlock block;
    std::memset(&block, 0, sizeof block);

    // Before a select the index names no slot: nothing is sent.
    EXPECT_EQ(set.submitNotifyBlock(&block, ASIO_WAIT_PERIOD), NOTIFY_NO_DEVICE);
    EXPECT_EQ(set.queryAsioBusy(), 0u);
    uint64_t key = 0, address = 0;
    set.mapAsioStatusBlock(1, &key, &address);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(sim::userViewCount(sim::currentProcess()), 0u);

    set.select(0);
    set.mapAsioStatusBlock(1, &key, &address);
    ASSERT_NE(address, 0u);
    EXPECT_NE(key, 0u);
    // The key and the address are separate words. The key is what later requests quote as
    // clientKey.
    EXPECT_NE(key, address) << "an opaque key, never the address";
    EXPECT_EQ(fromWireAddress<StatusBlock>(address)->bufferFrames, 256u);
    EXPECT_EQ(set.submitNotifyBlock(&block, ASIO_WAIT_PERIOD), DWORD(ERROR_IO_PENDING));
    // The pended wait is cancelled so none is left outstanding. Waiting on it then reports
    // ERROR_OPERATION_ABORTED.
    EXPECT_TRUE(CancelIoEx(set.slotHandle(0), &block.overlapped));
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(set.slotHandle(0), &block.overlapped, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));

    // A refused mapping (another handle holds it) leaves the caller's values.
    DeviceSet second;
    ASSERT_EQ(second.open(), 1);
    second.select(0);
    // The sentinels 7 and 9 show that a refused mapping writes neither output.
    uint64_t otherKey = 7, otherAddress = 9;
    second.mapAsioStatusBlock(1, &otherKey, &otherAddress);
    EXPECT_EQ(otherKey, 7u);
    EXPECT_EQ(otherAddress, 9u);
    second.closeAll();

    // Flag 0 releases the mapping, which brings the process's user views back to zero.
    set.mapAsioStatusBlock(0, &key, &address);
    EXPECT_EQ(sim::userViewCount(sim::currentProcess()), 0u);
    set.closeAll();
}

TEST_F(DeviceSetTest, FailingDetailFetchEndsTheEnumeration)
{
    for (int i = 0; i < 3; ++i) addHandshakeDevice(GOOD_ANSWER);
    // The detail fetch fails for the interface at index 1. Enumeration stops there, keeping only
    // device 0, and devices 1 and 2 are never opened.
    sim::failInterfaceDetail(1);
    DeviceSet set;
    EXPECT_EQ(set.open(), 1);
    EXPECT_EQ(handshakeApi()->records[1].opens, 0);
    EXPECT_EQ(handshakeApi()->records[2].opens, 0);
    set.closeAll();
    EXPECT_EQ(set.open(), 3) << "the fault is spent";
    set.closeAll();
}

TEST_F(DeviceSetTest, SettingsDerivedAnswers)
{
    // Words the control driver never holds come from the handshake driver.
    struct Case {
        const char* name;
        ULONG rate, count;
        bool fail;
        bool rateOk;
        uint32_t usbBuffers;
    } const cases[] = {
        {"count 1", 44100, 1, false, true, 10},   {"count 4", 96000, 4, false, true, 4},
        {"count 10", 48000, 10, false, true, 10}, {"count 11", 48000, 11, false, true, 10},
        {"count 2", 192000, 2, false, true, 2},   {"failed read", 48000, 4, true, false, 10},
    };
    for (const auto& c : cases) {
        HandshakeDeviceAnswers answers = GOOD_ANSWER;
        answers.sampleRate = c.rate;
        answers.bufferCount = c.count;
        answers.failSettings = c.fail;
        addHandshakeDevice(answers);
    }
    DeviceSet set;
    ASSERT_EQ(set.open(), int32_t(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // Slots follow the order devices were added, and device numbers count back from the last
        // slot. So with six devices, device 5 - i is slot i, which holds cases[i].
        set.select(int32_t(std::size(cases) - 1 - i));  // slot i
        EXPECT_EQ(set.getUsbBufferCount(), c.usbBuffers);
        uint32_t rate = 7;
        EXPECT_EQ(set.getSampleRate(&rate), c.rateOk);
        EXPECT_EQ(rate, c.rateOk ? c.rate : 7u);
    }
    set.closeAll();

    // And the control driver's own record.
    for (PDEVICE_OBJECT pdo : rootDevices) sim::pnp::reportDeviceMissing(pdo);
    rootDevices.clear();
    plugDevices(1);
    ASSERT_EQ(set.open(), 1);
    set.select(0);
    uint32_t rate = 0;
    EXPECT_TRUE(set.getSampleRate(&rate));
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(set.getUsbBufferCount(), 4u);
    set.closeAll();
}

// The rate-change recorder reports the device's rate at each announcement.
simdev::AudioDevice* g_observed;
// The driver's recorder calls this at each announcement. It reads the device's rate at that
// moment, so each notice shows whether the rate had changed yet.
ULONG observedRate() { return g_observed->state().sampleRate; }

TEST_F(DeviceSetTest, RateChangeIsAnnouncedBeforeAndConfirmedAfter)
{
    plugDevices(1);
    addRateDevice();
    // g_observed must be set before the observer is installed. The observer is cleared again right
    // after setSampleRate, so later calls never read the pointer.
    g_observed = &host->device();
    rateApi()->observe = &observedRate;
    DeviceSet set;
    ASSERT_EQ(set.open(), 1);
    set.select(0);
    ASSERT_TRUE(set.setSampleRate(48000, 96000));
    rateApi()->observe = nullptr;

    const RateDriverApi& api = *rateApi();
    ASSERT_EQ(api.count, 2);
    EXPECT_EQ(api.notices[0].group, CONTROL_GROUP_DEVICE);
    EXPECT_EQ(api.notices[0].command, DEVICE_RATE_CHANGE_BEGIN);
    EXPECT_EQ(api.notices[0].newRate, 96000u);
    EXPECT_EQ(api.notices[0].oldRate, 48000u);
    EXPECT_EQ(api.notices[0].observed, 48000u) << "announced before the rate was set";
    EXPECT_EQ(api.notices[1].group, CONTROL_GROUP_DEVICE);
    EXPECT_EQ(api.notices[1].command, DEVICE_RATE_CHANGE_END);
    EXPECT_EQ(api.notices[1].newRate, 96000u);
    // Only the BEGIN notice carries the old rate; the END notice has 0 there.
    EXPECT_EQ(api.notices[1].oldRate, 0u);
    EXPECT_EQ(api.notices[1].observed, 96000u) << "confirmed after the rate was set";

    run(20);
    EXPECT_EQ(host->device().state().sampleRate, 96000u);
    uint32_t rate = 0;
    EXPECT_TRUE(set.getSampleRate(&rate));
    EXPECT_EQ(rate, 96000u);
    // With the rate driver present, a direct announcement returns the flag word that driver
    // answered, 0 here.
    EXPECT_EQ(announceRateChange(96000, 44100), 0u) << "the flag word the driver answered";
    set.closeAll();
}

// No rate device is added here. The announcement fails silently, the confirmation prints error 2,
// and the unchanged handle count shows that the failed opens keep no handle.
TEST_F(DeviceSetTest, WithoutTheAudioInterfaceOnlyTheConfirmationComplains)
{
    plugDevices(1);
    DeviceSet set;
    ASSERT_EQ(set.open(), 1);
    set.select(0);
    const size_t handles = sim::handleCount(sim::currentProcess());

    testing::internal::CaptureStdout();
    EXPECT_EQ(announceRateChange(48000, 44100), 0u);
    const std::string announced = testing::internal::GetCapturedStdout();
    EXPECT_EQ(announced, "");

    testing::internal::CaptureStdout();
    EXPECT_EQ(confirmRateChange(44100), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open device. Error 2\n");

    // The rate itself still changes.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(set.setSampleRate(48000, 44100));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open device. Error 2\n");
    EXPECT_EQ(host->device().state().sampleRate, 44100u);
    EXPECT_EQ(sim::handleCount(sim::currentProcess()), handles);
    set.closeAll();
}

TEST_F(DeviceSetTest, BufferSizeChangeWithTheRefuseFlagWaitsForTheAudioDriver)
{
    // The upper driver is installed for the child's instance ID. RTLD_NOLOAD only finds an image
    // already loaded, so the non-null check confirms that plugging the device loaded it.
    sim::pnp::installDriver("ZEL\\KOLVIVU_01", LINK_UPPER_DRIVER);
    plugDevices(1);
    void* image = dlopen(LINK_UPPER_DRIVER, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(image, nullptr);
    UpperDriverApi* upper = reinterpret_cast<UpperDriverApiEntry>(dlsym(image, "upperDriverApi"))();
    DeviceSet set;
    ASSERT_EQ(set.open(), 1);
    set.select(0);

    const UpperStreamSpec playback = {0, 0, 0, 0, 0, 0};
    ASSERT_EQ(upper->openStream(&playback), STATUS_SUCCESS);
    // Flag 1 makes a change wait while a WaveRT channel is enabled, and flag 0 forces it through.
    // After closeStream, flag 1 succeeds, and 16 is refused as below 32 frames.
    EXPECT_FALSE(set.setBufferFrames(128, 1)) << "refused while a WaveRT channel is enabled";
    EXPECT_EQ(set.getBufferFrames(), 256u);
    EXPECT_TRUE(set.setBufferFrames(128, 0));
    EXPECT_EQ(set.getBufferFrames(), 128u);
    upper->closeStream();
    EXPECT_TRUE(set.setBufferFrames(64, 1));
    EXPECT_EQ(set.getBufferFrames(), 64u);
    EXPECT_FALSE(set.setBufferFrames(16, 0)) << "below 32 frames";
    set.closeAll();
    dlclose(image);
}

TEST_F(DeviceSetTest, SeveralSimulatedDevicesRunAtOnce)
{
    plugDevices(3);
    // The two vectors are aligned by port: index i names the same simulated device in both.
    std::vector<PDEVICE_OBJECT> pdos = {host->pdo(), host->extraPdo(0), host->extraPdo(1)};
    std::vector<simdev::AudioDevice*> devices = {&host->device(), &host->extraDevice(0), &host->extraDevice(1)};

    // Each control device's child keeps an instance path of its own, so that
    // what an audio driver registers there never lands on another device.
    std::vector<std::string> children;
    for (PDEVICE_OBJECT pdo : pdos) {
        auto kids = sim::pnp::childDevices(pdo);
        ASSERT_EQ(kids.size(), 1u);
        children.push_back(sim::pnp::deviceInstancePath(kids[0]));
    }
    // Only the first child's path is fixed. The others must merely differ from it and from each
    // other.
    EXPECT_EQ(children[0], "ZEL\\KOLVIVU_01\\0001");
    EXPECT_NE(children[1], children[0]);
    EXPECT_NE(children[2], children[0]);
    EXPECT_NE(children[2], children[1]);

    DeviceSet set;
    ASSERT_EQ(set.open(), 3);
    for (int32_t d = 0; d < 3; ++d) {
        set.select(d);
        // Each device gets its own size: 64, 128 and 192 frames. Reading them back afterwards
        // shows that no request reached another device.
        EXPECT_TRUE(set.setBufferFrames(64 * uint32_t(d + 1), 0));
    }
    for (int32_t d = 0; d < 3; ++d) {
        set.select(d);
        EXPECT_EQ(set.getBufferFrames(), 64 * uint32_t(d + 1)) << "device " << d;
    }
    // After 50 ms, every device has played frames, so all three stream at once.
    run(50);
    for (size_t i = 0; i < devices.size(); ++i) {
        EXPECT_GT(devices[i]->counters().framesPlayed, 0u) << "device in port " << i;
    }
    set.closeAll();
}

}  // namespace
}  // namespace kolvivu::test
