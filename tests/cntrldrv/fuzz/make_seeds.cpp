// Writes the fuzzing target's seed inputs into the directory given as the
// first argument: one file per client session that the driver serves (the
// handshake, the panel's commands, the ASIO road with rings and pended
// waits), so the fuzzer starts from sequences that get past the first checks.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSteps.h"
#include "SharedRing.h"

using namespace kolvivu;
using namespace kolvivu::fuzz;

namespace {

// Session keeps steps in order and writes them in the layout the target reads: two selector bytes,
// then the message bytes, with no separator between steps.
class Session {
public:
    // Zeroing the whole message leaves every field the caller does not set at zero in the seed.
    // The returned reference is valid only until the next step call, because push_back may
    // reallocate the vector.
    ControlMessage& step(uint32_t group, uint32_t command, uint8_t sel = 0, uint8_t sel2 = 0)
    {
        m_steps.push_back({sel, sel2, {}});
        ControlMessage& m = m_steps.back().message;
        std::memset(&m, 0, sizeof m);
        m.group = group;
        m.command = command;
        return m;
    }

    bool write(const std::string& path) const
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return false;
        bool ok = true;
        for (const Step& s : m_steps) {
            // Once one fwrite fails, the && chain skips all later writes. The file is still
            // closed, and a failed fclose also makes the result false.
            ok = ok && std::fwrite(&s.sel, 1, 1, f) == 1 && std::fwrite(&s.sel2, 1, 1, f) == 1 &&
                 std::fwrite(&s.message, sizeof s.message, 1, f) == 1;
        }
        return std::fclose(f) == 0 && ok;
    }

private:
    // write sends these fields one at a time, so any padding between the selectors and the message
    // never reaches the file.
    struct Step {
        uint8_t sel, sel2;
        ControlMessage message;
    };
    std::vector<Step> m_steps;
};

// None of these steps carries an address, so none needs a selector.
Session handshake()
{
    Session s;
    ControlMessage& id = s.step(CONTROL_GROUP_DEVICE, DEVICE_IDENTIFY);
    id.flag = IDENTIFY_REQUEST_0;
    id.identify1 = IDENTIFY_REQUEST_1;
    s.step(CONTROL_GROUP_DEVICE, DEVICE_GET_CHANNEL_COUNTS);
    s.step(CONTROL_GROUP_DEVICE, DEVICE_QUERY_11);
    s.step(CONTROL_GROUP_DEVICE, DEVICE_QUERY_14);
    s.step(CONTROL_GROUP_DEVICE, DEVICE_RESERVED_4);
    return s;
}

Session panel()
{
    Session s;
    s.step(CONTROL_GROUP_PANEL, PANEL_GET_SETTINGS, SEL_SETTINGS);
    s.step(CONTROL_GROUP_PANEL, PANEL_SET_SETTINGS, SEL_SETTINGS | SEL_RUN);
    s.step(CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK).flag = 1;
    s.step(CONTROL_GROUP_PANEL, PANEL_SET_REMOVAL_EVENT, SEL_EVENT);
    s.step(CONTROL_GROUP_PANEL, PANEL_SET_RATE_EVENT, SEL_EVENT);
    s.step(CONTROL_GROUP_PANEL, PANEL_SET_BUFFER_FRAMES, SEL_RUN).bufferFrames = 128;
    s.step(CONTROL_GROUP_PANEL, PANEL_GET_BUFFER_FRAMES);
    s.step(CONTROL_GROUP_PANEL, PANEL_QUERY_CLIENT_ACTIVE).clientSlot = 9;
    s.step(CONTROL_GROUP_PANEL, PANEL_STORE_SETTINGS, SEL_SETTINGS);
    s.step(CONTROL_GROUP_PANEL, PANEL_STOP_STREAMING, SEL_RUN);
    // SEL2_KEY puts the mapping handle from the earlier map reply into clientKey.
    s.step(CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK, 0, SEL2_KEY);
    return s;
}

// Bits 4-6 of RING_256 hold 4, so the target writes headers for 16 << 4 = 256 samples, matching
// SAMPLES. The target writes a header only when it fits within the ring memory.
Session asio()
{
    constexpr uint32_t SAMPLES = 256;
    constexpr uint32_t RING = RING_OFFSET_HEADER_BYTES + SAMPLES * 4;
    constexpr uint8_t RING_256 = SEL2_RING_HEADER | (4 << 4);  // 16 << 4 samples
    Session s;
    s.step(CONTROL_GROUP_ASIO, ASIO_MAP_STATUS_BLOCK).flag = 1;
    s.step(CONTROL_GROUP_ASIO, ASIO_SET_EVENT, SEL_EVENT).eventSelector = 1;
    // SEL_RESULT lets the target learn the ring memory's address from the result variable. Without
    // it the target keeps ringMemory at 0 and ignores SEL_RING on the attach steps.
    s.step(CONTROL_GROUP_ASIO, ASIO_ALLOC_RING_MEMORY, SEL_RESULT, SEL2_KEY).ringMemoryBytes = 2 * RING;
    for (uint32_t direction = 0; direction < 2; ++direction) {
        ControlMessage& a = s.step(CONTROL_GROUP_ASIO, ASIO_ATTACH_RING, SEL_RING, SEL2_KEY | RING_256);
        a.direction = direction;
        // The target masks this to 18 bits and adds the ring memory base, so direction 1's ring
        // starts right after direction 0's.
        a.ringAddress = direction * RING;
        a.attach = 1;
    }
    s.step(CONTROL_GROUP_ASIO, ASIO_ENABLE_CHANNELS).channelMask = 0x10001;
    ControlMessage& start = s.step(CONTROL_GROUP_ASIO, ASIO_START_STOP);
    start.outputMask = 1;
    start.inputMask = 1;
    start.enable = 1;
    s.step(CONTROL_GROUP_ASIO, ASIO_WAIT_PERIOD, SEL_NOTIFY);
    s.step(CONTROL_GROUP_ASIO, ASIO_WAIT_PERIOD, SEL_NOTIFY | SEL_RUN);
    s.step(CONTROL_GROUP_ASIO, ASIO_WAIT_RELEASE, SEL_NOTIFY | SEL_RUN);
    s.step(CONTROL_GROUP_ASIO, ASIO_QUERY_BUSY);
    s.step(CONTROL_GROUP_ASIO, ASIO_RESET_POSITION).enable = 1;
    s.step(CONTROL_GROUP_ASIO, ASIO_START_STOP, SEL_RUN);
    s.step(CONTROL_GROUP_ASIO, ASIO_SET_SAMPLE_RATE, SEL_RUN).sampleRate = 96000;
    s.step(CONTROL_GROUP_ASIO, ASIO_ATTACH_RING, 0, SEL2_KEY);
    // A successful alloc with zero ringMemoryBytes makes the target forget its ring memory.
    s.step(CONTROL_GROUP_ASIO, ASIO_ALLOC_RING_MEMORY, 0, SEL2_KEY);
    return s;
}

}  // namespace

// Exits with 2 on wrong usage. Exits with 1 once any file fails, since && skips the remaining
// sessions.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const bool ok =
        handshake().write(dir + "/handshake") && panel().write(dir + "/panel") && asio().write(dir + "/asio");
    if (!ok) std::perror(dir.c_str());
    return ok ? 0 : 1;
}
