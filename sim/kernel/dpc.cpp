/*++
Module: dpc.cpp (simulated platform, kernel)
    KeFlushQueuedDpcs over the bus thread: the machine's completions and its
    microframe service run there, in FIFO order, as DPCs would on a real
    machine, so flushing means waiting for a marker queued behind them.
--*/
#include "internal.h"

#include <wdm/ke.h>

namespace {

struct FlushMarker {
    KEVENT done;
};

}  // namespace

extern "C" void KeFlushQueuedDpcs(void)
{
    using namespace sim::detail;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        sim::bugCheck("KeFlushQueuedDpcs at IRQL " + std::to_string(KeGetCurrentIrql()) +
                      ": only PASSIVE_LEVEL callers may wait for the DPC queues");
        return;
    }
    Machine& m = machine();
    {
        std::lock_guard<std::mutex> lock(m.lock);
        if (!m.busBusy && m.busQueue.empty()) {
            return;  // nothing queued and nothing running: also true between steps
        }
    }
    // The bus thread runs its queue in order, so the marker runs after all
    // the work queued before it and after the item now running.
    // Shared: the bus thread may still be leaving KeSetEvent when the waiter
    // returns.
    auto marker = std::make_shared<FlushMarker>();
    KeInitializeEvent(&marker->done, NotificationEvent, FALSE);
    sim::queueBusWork([marker] { KeSetEvent(&marker->done, IO_NO_INCREMENT, FALSE); });
    KeWaitForSingleObject(&marker->done, Executive, KernelMode, FALSE, nullptr);
}
