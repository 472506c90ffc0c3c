// Bring-up of the WaveRT audio driver on the control driver's child: the
// banner, the twelve filters in registration order, the six endpoints with
// their physical connections and connectors, the private interface and the
// one link reference; stop and start of the audio device; a refused stop
// with a pin open; a start without the link; pool failures during start.
#include "WaveRtFixture.h"

#include <sim/pnp.h>

#include <dlfcn.h>

#include <functional>

#include "test_ks.h"

namespace kolvivu::wavert::test {
namespace {

using Bringup = WaveRtFixture;

std::vector<std::string> expectedFilters() { return {std::begin(FILTERS_IN_ORDER), std::end(FILTERS_IN_ORDER)}; }

TEST_F(Bringup, ShowsTwelveFiltersSixConnectedEndpointsThePrivateInterfaceAndHoldsOneLink)
{
    const std::string banner = sim::debugOutput();
    EXPECT_NE(banner.find("[KOLV IVU][WaveRT Built version - "), std::string::npos) << banner;
    EXPECT_NE(banner.find("]----------------------------------\n"), std::string::npos);

    EXPECT_EQ(filterNames(), expectedFilters());
    EXPECT_FALSE(privatePath().empty());
    EXPECT_NE(sameNoCase(referenceOf(privatePath()), "ZELKOLVIVUPortClassRefName"), false);
    EXPECT_EQ(linkCount(), 1);

    // Every endpoint reaches its own topology filter through one physical connection.
    struct Row {
        const char* wave;
        const char* topology;
        bool capture;
        const GUID* connector;
    };
    const Row rows[] = {
        {"WaveSpeaker1", "TopologySpeaker1", false, &KSNODETYPE_SPEAKER},
        {"WaveSpeaker2", "TopologySpeaker2", false, &KSNODETYPE_LINE_CONNECTOR},
        {"WaveSpeaker3", "TopologySpeaker3", false, &KSNODETYPE_LINE_CONNECTOR},
        {"WaveMic1", "TopologyMic1", true, &KSNODETYPE_LINE_CONNECTOR},
        {"WaveMic2", "TopologyMic2", true, &KSNODETYPE_LINE_CONNECTOR},
        {"WaveMic3", "TopologyMic3", true, &KSNODETYPE_LINE_CONNECTOR},
    };
    ASSERT_EQ(startEngine().endpoints().size(), 6u);
    std::vector<std::u16string> speakerNames;
    std::vector<std::u16string> micNames;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.wave);
        std::optional<sim::audio::Endpoint> e = endpoint(row.wave);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->capture, row.capture);
        EXPECT_EQ(e->pin, row.capture ? 1u : 0u);
        EXPECT_EQ(referenceOf(e->topologyPath), row.topology);
        EXPECT_EQ(e->topologyPin, row.capture ? 1u : 0u);
        EXPECT_EQ(e->connectorPin, row.capture ? 0u : 1u);
        EXPECT_TRUE(e->connectorCategory == *row.connector);
        EXPECT_FALSE(e->connectorName.empty());
        (row.capture ? micNames : speakerNames).push_back(e->connectorName);
    }
    // Each endpoint of a kind names its connector differently (the topology
    // miniports do not share a descriptor).
    for (auto* names : {&speakerNames, &micNames}) {
        std::sort(names->begin(), names->end());
        EXPECT_EQ(std::unique(names->begin(), names->end()), names->end());
    }
}

TEST_F(Bringup, StopAndStartOfTheAudioDeviceQueriesTheLinkAgainAndHoldsExactlyOne)
{
    ASSERT_EQ(linkCount(), 1);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(sim::pnp::queryStopDevice(child), STATUS_SUCCESS);
        EXPECT_EQ(linkCount(), 0);
        EXPECT_TRUE(filterNames().empty());
        EXPECT_EQ(outstandingOf("KKK1"), 0u);
        EXPECT_EQ(outstandingOf("KKK3"), 0u);
        EXPECT_EQ(outstandingOf("MNWR") + outstandingOf("MNTR"), 0u);
        ASSERT_EQ(sim::pnp::startDevice(child), STATUS_SUCCESS);
        EXPECT_EQ(linkCount(), 1);
        EXPECT_EQ(filterNames(), expectedFilters());
        EXPECT_FALSE(privatePath().empty());
    }
    // The filters work after the restart.
    auto stream = open("WaveSpeaker1", config16());
    ASSERT_NE(stream, nullptr);
    run(200);
    EXPECT_EQ(stream->counters().glitches, 0u);
}

TEST_F(Bringup, QueryStopWithAPinOpenIsRefusedAndKeepsTheLink)
{
    auto stream = open("WaveMic1", config16(sim::audio::Mode::Timer));
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(NT_SUCCESS(sim::pnp::queryStopDevice(child)));
    EXPECT_EQ(sim::pnp::deviceState(child), sim::pnp::DeviceState::Started);
    EXPECT_EQ(linkCount(), 1);
    EXPECT_EQ(filterNames(), expectedFilters());
    stream.reset();
    EXPECT_EQ(sim::pnp::queryStopDevice(child), STATUS_SUCCESS);
    EXPECT_EQ(linkCount(), 0);
}

// Pool failures during the audio device's start, by tag and by count: the
// start fails cleanly and nothing of the driver stays allocated (the
// framework driver object aside, which lives as long as the image); a
// failed device is plugged in again, and then starts.
class StartFailures : public WaveRtFixture {
protected:
    static uint64_t allocationsSoFar()
    {
        uint64_t total = 0;
        for (const sim::PoolTagStats& t : sim::poolTagStats()) total += t.allocations;
        return total;
    }
    // Stops the audio device, injects, starts it again and returns whether it
    // started and what it showed; then puts the device back as it was: a
    // started device is stopped (nothing may stay behind) and started
    // cleanly, a failed one is plugged in again.
    struct Outcome {
        bool started;
        size_t filters;
        LONG links;
    };
    Outcome startWith(const std::function<void()>& inject)
    {
        EXPECT_EQ(sim::pnp::queryStopDevice(child), STATUS_SUCCESS);
        inject();
        Outcome out{NT_SUCCESS(sim::pnp::startDevice(child)), 0, 0};
        sim::poolClearFailures();
        sim::settle();
        out.filters = filterNames().size();
        out.links = linkCount();
        if (out.started) {
            EXPECT_EQ(sim::pnp::queryStopDevice(child), STATUS_SUCCESS);
            EXPECT_EQ(wavertPoolOutstanding(), outstandingOf("SyAu"));
            EXPECT_EQ(linkCount(), 0);
            EXPECT_EQ(sim::pnp::startDevice(child), STATUS_SUCCESS);
        } else {
            EXPECT_EQ(wavertPoolOutstanding(), outstandingOf("SyAu"));
            EXPECT_EQ(linkCount(), 0);
            host->unplug();
            sim::settle();
            EXPECT_EQ(wavertPoolOutstanding(), outstandingOf("SyAu"));
            EXPECT_EQ(sim::pc::livePorts(), 0u);
            plug();
        }
        EXPECT_EQ(filterNames(), expectedFilters());
        EXPECT_EQ(linkCount(), 1);
        return out;
    }
};

TEST_F(StartFailures, ByTag)
{
    // Without microphone topology miniports the wave filters stand alone:
    // the start goes on with nine filters.
    const struct {
        const char* tag;
        bool started;
        size_t filters;
    } rows[] = {{"KKK1", false, 0}, {"KKK3", false, 0}, {"MNWR", false, 0}, {"MNTR", true, 9}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tag);
        const char text[5] = {row.tag[0], row.tag[1], row.tag[2], row.tag[3], 0};
        Outcome out = startWith([&] { sim::poolFailTag(sim::poolTag(text), true); });
        EXPECT_EQ(out.started, row.started);
        if (row.started) {
            EXPECT_EQ(out.filters, row.filters);
        }
    }
}

TEST_F(StartFailures, AtEveryAllocation)
{
    ASSERT_EQ(sim::pnp::queryStopDevice(child), STATUS_SUCCESS);
    const uint64_t before = allocationsSoFar();
    ASSERT_EQ(sim::pnp::startDevice(child), STATUS_SUCCESS);
    const uint64_t perStart = allocationsSoFar() - before;
    ASSERT_GT(perStart, 12u);  // at least the adapter and the twelve cache entries
    size_t failed = 0;
    for (uint64_t n = 1; n <= perStart; ++n) {
        SCOPED_TRACE(n);
        if (!startWith([&] { sim::poolFailNthAllocation(n); }).started) ++failed;
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(failed, 0u);
}

// A parent that does not answer the link query (the stand-in's test bus):
// the start goes on, all twelve filters and the private interface appear,
// and no stream opens.
class NoLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetMachine();
        sim::registry::reset();
        bugChecks = std::make_unique<sim::ScopedBugCheckRecorder>();
        busImage = dlopen(SIMKS_BUS_IMAGE, RTLD_NOW);
        ASSERT_NE(busImage, nullptr);
        sim::pnp::installDriver(SIMKS_BUS_ID, SIMKS_BUS_IMAGE);
        sim::pnp::installDriver(SIMKS_ADAPTER_ID, KOLVIVU_WAVERT_PATH);
        root = sim::pnp::createRootDevice({SIMKS_BUS_ID, "0000", {SIMKS_BUS_ID}, {}, true, true});
        ASSERT_NE(root, nullptr);
    }
    void TearDown() override
    {
        engine.reset();
        if (root != nullptr && sim::pnp::deviceState(root) != sim::pnp::DeviceState::Unknown) {
            sim::pnp::reportDeviceMissing(root);
        }
        sim::settle();
        sim::pnp::uninstallAllDrivers();
        for (const char* tag : WAVERT_TAGS) EXPECT_EQ(outstandingOf(tag), 0u) << "pool tag " << tag;
        EXPECT_EQ(sim::pc::livePorts(), 0u);
        EXPECT_EQ(bugChecks->count(), 0u) << (bugChecks->count() ? bugChecks->messages()[0] : "");
        bugChecks.reset();
        sim::registry::reset();
        if (busImage != nullptr) dlclose(busImage);
    }

    std::unique_ptr<sim::ScopedBugCheckRecorder> bugChecks;
    std::unique_ptr<sim::audio::Engine> engine;
    void* busImage = nullptr;
    PDEVICE_OBJECT root = nullptr;
};

TEST_F(NoLink, StartStillRegistersTwelveFiltersAndNoStreamOpens)
{
    auto children = sim::pnp::childDevices(root);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(sim::pnp::deviceState(children[0]), sim::pnp::DeviceState::Started);
    EXPECT_EQ(filterNames(), expectedFilters());
    EXPECT_FALSE(privatePath().empty());

    engine = std::make_unique<sim::audio::Engine>();
    auto endpoints = engine->endpoints();
    ASSERT_EQ(endpoints.size(), 6u);
    for (const sim::audio::Endpoint& e : endpoints) {
        SCOPED_TRACE(e.wavePath);
        EXPECT_EQ(engine->play(e, {}), nullptr);
    }
}

}  // namespace
}  // namespace kolvivu::wavert::test
