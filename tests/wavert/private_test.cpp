// The private interface: announcements raise the format-change events on
// the filters' pins, everything else with the code completes with success
// and raises nothing, wrong lengths are refused, and every other request on
// one of its handles is answered by the driver (the port class library never
// sees such a handle).
#include "WaveRtFixture.h"

#include <atomic>
#include <cstring>

namespace kolvivu::wavert::test {
namespace {

class Private : public WaveRtFixture {
protected:
    void SetUp() override
    {
        WaveRtFixture::SetUp();
        event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
    }
    void TearDown() override
    {
        for (HANDLE h : {filter, handle}) {
            if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
        if (event != nullptr) CloseHandle(event);
        WaveRtFixture::TearDown();
    }

    // Subscribes the auto-reset event to the format-change event of a wave filter's pin.
    void subscribe(const char* waveName, ULONG pin)
    {
        std::optional<sim::audio::Endpoint> e = endpoint(waveName);
        ASSERT_TRUE(e.has_value());
        filter = CreateFileA(e->wavePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(filter, INVALID_HANDLE_VALUE);
        KSE_PIN enable{};
        enable.Event.Set = KSEVENTSETID_PinCapsChange;
        enable.Event.Id = KSEVENT_PINCAPS_FORMATCHANGE;
        enable.Event.Flags = KSEVENT_TYPE_ENABLE;
        enable.PinId = pin;
        data.NotificationType = KSEVENTF_EVENT_HANDLE;
        data.EventHandle.Event = event;
        DWORD bytes = 0;
        ASSERT_TRUE(DeviceIoControl(filter, IOCTL_KS_ENABLE_EVENT, &enable, sizeof enable, &data, sizeof data, &bytes,
                                    nullptr));
    }
    bool raised() { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

    HANDLE event = nullptr;
    HANDLE filter = INVALID_HANDLE_VALUE;
    HANDLE handle = INVALID_HANDLE_VALUE;
    KSEVENTDATA data{};
};

TEST_F(Private, AnnouncementsRaiseTheEventsOtherInputsDoNot)
{
    subscribe("WaveSpeaker2", 0);
    handle = openPrivate();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);

    struct Row {
        const char* name;
        uint32_t group;
        uint32_t command;
        DWORD bytes;
        DWORD error;
        bool raises;
    };
    const Row rows[] = {
        {"begin", CONTROL_GROUP_DEVICE, DEVICE_RATE_CHANGE_BEGIN, 136, 0, true},
        {"end", CONTROL_GROUP_DEVICE, DEVICE_RATE_CHANGE_END, 136, 0, true},
        {"other command", CONTROL_GROUP_DEVICE, 14, 136, 0, false},
        {"other group", 2, DEVICE_RATE_CHANGE_BEGIN, 136, 0, false},
        {"group 0", 0, 0, 136, 0, false},
        {"all ones", 0xFFFFFFFFu, 0xFFFFFFFFu, 136, 0, false},
        {"no input", CONTROL_GROUP_DEVICE, DEVICE_RATE_CHANGE_BEGIN, 0, ERROR_INVALID_PARAMETER, false},
        {"one byte short", CONTROL_GROUP_DEVICE, DEVICE_RATE_CHANGE_BEGIN, 135, ERROR_INVALID_PARAMETER, false},
        {"one byte long", CONTROL_GROUP_DEVICE, DEVICE_RATE_CHANGE_END, 137, ERROR_INVALID_PARAMETER, false},
        {"far too long", CONTROL_GROUP_DEVICE, DEVICE_RATE_CHANGE_END, 4096, ERROR_INVALID_PARAMETER, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(notify(handle, row.group, row.command, row.bytes), row.error);
        EXPECT_EQ(raised(), row.raises);
    }
    // The same announcement on a filter handle of the device is served too.
    EXPECT_EQ(notify(filter, CONTROL_GROUP_DEVICE, DEVICE_RATE_CHANGE_END), 0u);
    EXPECT_TRUE(raised());
}

// One announcement reaches both pins of every filter: a capture filter's
// streaming pin (pin 1) hears it as a render filter's (pin 0) does.
TEST_F(Private, AnAnnouncementReachesPinOneOfACaptureFilterToo)
{
    subscribe("WaveMic3", 1);
    handle = openPrivate();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(raised());
    EXPECT_EQ(notify(handle, CONTROL_GROUP_DEVICE, DEVICE_RATE_CHANGE_BEGIN), 0u);
    EXPECT_TRUE(raised());
    // Disabled again: nothing more arrives.
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(filter, IOCTL_KS_DISABLE_EVENT, &data, sizeof data, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(notify(handle, CONTROL_GROUP_DEVICE, DEVICE_RATE_CHANGE_END), 0u);
    EXPECT_FALSE(raised());
}

TEST_F(Private, TheReferenceStringMatchesInAnyCase)
{
    std::string path = privatePath();
    ASSERT_FALSE(path.empty());
    const std::string reference = "ZELKOLVIVUPortClassRefName";
    std::string lower = reference;
    for (char& c : lower) c = (char)std::tolower((unsigned char)c);
    std::string upper = reference;
    for (char& c : upper) c = (char)std::toupper((unsigned char)c);
    for (const std::string& name : {lower, upper}) {
        std::string other = path.substr(0, path.size() - reference.size()) + name;
        handle = CreateFileA(other.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(notify(handle, CONTROL_GROUP_DEVICE, 14), 0u);
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    // A name no filter carries goes to the library, which refuses it.
    std::string unknown = path.substr(0, path.size() - reference.size()) + "NoSuchFilter";
    EXPECT_EQ(CreateFileA(unknown.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
}

// Every other request on a private handle: answered by the driver, never a
// bug check of the library; closing works, also with other handles open.
TEST_F(Private, OtherRequestsOnAPrivateHandleAreRefusedAndClosingSucceeds)
{
    handle = openPrivate();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    const DWORD codes[] = {IOCTL_KS_PROPERTY, IOCTL_KS_ENABLE_EVENT, IOCTL_KS_DISABLE_EVENT, IOCTL_CONTROL_MESSAGE, 0,
                           0xFFFFFFFFu};
    for (DWORD code : codes) {
        SCOPED_TRACE(code);
        uint8_t in[136] = {};
        uint8_t out[64] = {};
        DWORD bytes = 0;
        EXPECT_FALSE(DeviceIoControl(handle, code, in, sizeof in, out, sizeof out, &bytes, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
    }
    // A pin created relative to a private handle is refused by the driver.
    HANDLE pin = nullptr;
    uint8_t request[sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT_WAVEFORMATEX)] = {};
    EXPECT_FALSE(NT_SUCCESS(sim::pc::createPinRaw(handle, request, sizeof request, &pin)));

    HANDLE second = openPrivate();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(handle));
    handle = INVALID_HANDLE_VALUE;
    EXPECT_EQ(notify(second, CONTROL_GROUP_DEVICE, DEVICE_RATE_CHANGE_BEGIN), 0u);
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_EQ(sim::pnp::openHandleCount(child), 0u);
}

// Before the first start and after a stop there is no adapter: the
// announcement succeeds and raises nothing. Announcements racing the stop
// in real time never walk a cache being emptied.
TEST_F(Private, AnnouncementsWithoutAnAdapterAndAcrossStopsInRealTime)
{
    handle = openPrivate();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // The handle keeps the device from stopping: the private handle counts as
    // an open handle of the device, so close it for the stop.
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    ASSERT_EQ(sim::pnp::queryStopDevice(child), STATUS_SUCCESS);
    ASSERT_EQ(sim::pnp::startDevice(child), STATUS_SUCCESS);

    std::atomic<int> failures{0};
    sim::Thread* announcer = sim::createThread(
        [&] {
            for (int i = 0; i < 300; ++i) {
                HANDLE h = openPrivate();
                if (h == INVALID_HANDLE_VALUE) continue;  // the interface is disabled while stopped
                if (notify(h, CONTROL_GROUP_DEVICE, DEVICE_RATE_CHANGE_BEGIN) != 0) failures++;
                CloseHandle(h);
            }
        },
        "announcer");
    for (int round = 0; round < 20; ++round) {
        if (NT_SUCCESS(sim::pnp::queryStopDevice(child))) {
            ASSERT_EQ(sim::pnp::startDevice(child), STATUS_SUCCESS);
        }
    }
    KeWaitForSingleObject(sim::threadObject(announcer), Executive, KernelMode, FALSE, nullptr);
    sim::releaseThread(announcer);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(linkCount(), 1);
}

}  // namespace
}  // namespace kolvivu::wavert::test
