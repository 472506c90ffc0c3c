// The simulated machine in stepped mode with the audio interface plugged in
// and all three streams running (the tests' own USB driver): how many virtual
// seconds it runs per wall-clock second. The counter "virtual_s_per_s" is the
// figure; each iteration advances one virtual second.
#include <benchmark/benchmark.h>

#include <sim/machine.h>

#include "AudioDevice.h"
#include "SimHost.h"
#include "UsbTestDriver.h"

namespace {

void BM_StreamingVirtualSeconds(benchmark::State& state)
{
    const auto rate = static_cast<uint32_t>(state.range(0));
    sim::resetMachine();
    kolvivu::SimHost host("");  // no driver: the bench drives the port itself
    host.sharedDevice()->setRecordOutput(false);
    host.plug();
    usbtest::TestDriver drv{};
    drv.pdo = host.pdo();
    if (drv.pdo == nullptr || !NT_SUCCESS(drv.bringUp(rate))) {
        state.SkipWithError("device did not come up");
        return;
    }
    usbtest::Streams streams(drv, rate);
    streams.startAll();
    for (auto _ : state) sim::advance(8000);
    state.counters["virtual_s_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    streams.stop();
    host.unplug();
    sim::settle();
}
BENCHMARK(BM_StreamingVirtualSeconds)->Arg(48000)->Arg(192000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
