// The simulated machine in stepped mode with the audio interface plugged in
// and all three streams running (the tests' own USB driver): how many virtual
// seconds it runs per wall-clock second. The counter "virtual_s_per_s" is the
// figure; each iteration advances one virtual second.
#include <benchmark/benchmark.h>

#include <sim/machine.h>
#include <sim/usb.h>

#include <memory>

#include "AudioDevice.h"
#include "UsbTestDriver.h"

namespace {

void BM_StreamingVirtualSeconds(benchmark::State& state)
{
    const auto rate = static_cast<uint32_t>(state.range(0));
    sim::resetMachine();
    auto device = std::make_shared<simdev::AudioDevice>();
    device->setRecordOutput(false);
    PDEVICE_OBJECT pdo = sim::usb::plugDevice(device);
    usbtest::TestDriver drv{};
    drv.pdo = pdo;
    if (pdo == nullptr || !NT_SUCCESS(drv.bringUp(rate))) {
        state.SkipWithError("device did not come up");
        return;
    }
    usbtest::Streams streams(drv, rate);
    streams.startAll();
    for (auto _ : state) sim::advance(8000);
    state.counters["virtual_s_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    streams.stop();
    sim::usb::unplugDevice(pdo);
    sim::settle();
}
BENCHMARK(BM_StreamingVirtualSeconds)->Arg(48000)->Arg(192000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
