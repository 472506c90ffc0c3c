/*++
Module: LinkDispatch.cpp
    MessageDisPatch: the direct calls of the audio driver on the child device,
    which owns the WaveRT client slot. It starts and stops that slot's
    channels, registers its stream rings and period callbacks and answers
    state queries.

    Execution context: the caller's thread at PASSIVE_LEVEL or DISPATCH_LEVEL.
    Channel changes, format and rate requests reach engine operations that
    take the engine's control mutex and wait for the streams; above
    PASSIVE_LEVEL those codes are refused (printed, nothing changed) rather
    than let the engine wait where waiting is not allowed. Ring and callback
    registrations take only spin locks and are served at either level.
--*/
#include "LinkDispatch.h"

#include "ControlObject.h"
#include "UsbEngine.h"

namespace {

// Channels of one client slot in one direction.
inline constexpr ULONG64 LINK_CHANNELS = CLIENT_CHANNELS;

// Calls fn(channel) for channel 2 x pair + i, i from 0 to count - 1, that
// lies among the slot's channels. The arithmetic is 64-bit so that a huge
// pair number cannot wrap round onto a real channel, and the loop ends at
// the last channel whatever the count.
template <class Fn>
void forEachPairChannel(ULONG pair, ULONG count, Fn fn)
{
    const ULONG64 first = 2ull * pair;
    for (ULONG64 channel = first; channel < first + count && channel < LINK_CHANNELS; ++channel) {
        fn(static_cast<ULONG>(channel));
    }
}

bool passiveCallRefused(ULONG code)
{
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) return false;
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "MessageDisPatch %u refused at IRQL %u\n", code,
               static_cast<ULONG>(KeGetCurrentIrql()));
    return true;
}

VOID runChannels(UsbEngine* engine, const LinkWords& w, BOOLEAN enable)
{
    if (w.word0 >= MIX_DIRECTIONS) return;
    forEachPairChannel(w.word1, w.word3,
                       [&](ULONG channel) { setChannelEnabled(engine, CLIENT_SLOT_WAVERT, w.word0, channel, enable); });
}

NTSTATUS setFormat(UsbEngine* engine, const LinkFormatMessage& m)
{
    setFormatSetting(engine, m.formatSetting);
    const ULONG rate = m.word1;
    if (anyChannelEnabled(engine)) {
        if (rate != engineSampleRate(engine)) {
            setRateRefused(engine);
            return STATUS_INVALID_DEVICE_REQUEST;
        }
    } else {
        // A rate the engine refuses (outside the rate table) is the answer.
        NTSTATUS status = setEngineSampleRate(engine, rate, m.formatSelector == 3);
        if (!NT_SUCCESS(status)) return status;
    }
    setWireFormat(engine, m.formatSelector);
    return STATUS_SUCCESS;
}

VOID registerFifo(UsbEngine* engine, const LinkFifoMessage& m)
{
    if (m.word0 >= MIX_DIRECTIONS) return;
    forEachPairChannel(m.word1, m.word3,
                       [&](ULONG channel) { registerFifoRing(engine, CLIENT_SLOT_WAVERT, m.word0, channel, m.ring); });
}

VOID registerPeriodCallback(ControlObject* object, const LinkPeriodMessage& m)
{
    if (m.word0 >= PERIOD_DIRECTIONS || m.word2 >= PERIOD_ENDPOINTS) return;
    PeriodCallbackEntry entry = {m.word1, m.word1, m.periodCallback, m.periodContext};
    UsbEngine* engine = object->engine;
    if (engine == nullptr) {
        // No completion walks the table without an engine.
        object->periodCallbacks[m.word0][m.word2] = entry;
        return;
    }
    // The playback completion walks the table under this lock: once the
    // lock is released a removed callback is never called again.
    KIRQL irql;
    KeAcquireSpinLock(&engine->playbackLock, &irql);
    object->periodCallbacks[m.word0][m.word2] = entry;
    KeReleaseSpinLock(&engine->playbackLock, irql);
}

}  // namespace

extern "C" VOID MessageDisPatch(PVOID context, ULONG code, LinkMessage* message)
{
    auto* object = static_cast<ControlObject*>(context);
    if (object == nullptr || message == nullptr) return;
    UsbEngine* engine = object->engine;

    switch (code) {
    case LINK_SET_BUFFER_SLOT:
    case LINK_SET_CALLBACK_PAIR:
    case LINK_NOP: break;

    case LINK_RUN_CHANNELS:
    case LINK_STOP_CHANNELS:
        if (engine == nullptr || passiveCallRefused(code)) break;
        if (code == LINK_STOP_CHANNELS && message->words.word0 == LINK_RESET_POSITION_DIRECTION) {
            resetPosition(engine, FALSE);
            break;
        }
        runChannels(engine, message->words, code == LINK_RUN_CHANNELS);
        break;

    case LINK_SET_FORMAT:
        if (engine == nullptr) {
            message->format.formatStatus = STATUS_INVALID_DEVICE_STATE;
        } else if (passiveCallRefused(code)) {
            message->format.formatStatus = STATUS_INVALID_DEVICE_REQUEST;
        } else {
            message->format.formatStatus = setFormat(engine, message->format);
        }
        break;

    case LINK_GET_STATE:
        message->words.word1 = 0;
        message->words.word2 = 0;
        message->words.word3 = engine != nullptr ? engineSampleRate(engine) : 0;
        break;

    case LINK_GET_BUFFER_FRAMES: message->words.word0 = engine != nullptr ? getBufferFrames(engine) : 0; break;

    case LINK_QUERY_18: message->words.word2 = 0; break;

    case LINK_GET_CHANNEL_COUNTS:
        message->words.word0 = 4;
        message->words.word1 = 4;
        break;

    case LINK_GET_SAMPLE_BITS:
        message->words.word0 = 32;
        message->words.word1 = 32;
        break;

    case LINK_TAKE_RESET_FLAG: message->words.word0 = InterlockedExchange(&object->resetFlag, 0) != 0 ? 1 : 0; break;

    case LINK_FORCE_SAMPLE_RATE:
        if (engine == nullptr || passiveCallRefused(code)) break;
        setEngineSampleRate(engine, message->words.word0, TRUE);
        break;

    case LINK_REGISTER_FIFO:
        if (engine != nullptr) registerFifo(engine, message->fifo);
        break;

    case LINK_REGISTER_PERIOD_CALLBACK: registerPeriodCallback(object, message->period); break;

    default:
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "No address in MessageDisPatch %i\n",
                   static_cast<int>(code));
        break;
    }
}
