// The machine with the control driver running on the simulated device and
// the test upper driver loaded on its child.
#pragma once

#include <gtest/gtest.h>

#include <AudioDevice.h>
#include <Descriptors.h>
#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/pool.h>
#include <sim/registry.h>
#include <sim/usb.h>

#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

#include "ControlObject.h"
#include "Driver.h"
#include "LinkDispatch.h"
#include "UpperDriverApi.h"
#include "UsbEngine.h"
#include "../common/ChildStackFixture.h"

namespace kolvivu::test {

// Pool tag of the upper driver's stream.
inline const char* const UPPER_TAGS[] = {"UpTs"};

// Bytes of the live pool allocation that starts at address (0 if none).
inline size_t poolBytesAt(const void* address)
{
    for (const sim::PoolAllocation& a : sim::poolOutstanding()) {
        if (a.address == address) return a.size;
    }
    return 0;
}

class LinkFixture : public ChildStackFixture {
protected:
    void SetUp() override
    {
        startMachine(LINK_UPPER_DRIVER);
        plug();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(bindUpper());
    }

    void TearDown() override
    {
        stopMachine();
        if (upperImage != nullptr) dlclose(upperImage);
        expectClean(UPPER_TAGS);
    }

    // The upper driver's table, from the image the machine loaded.
    bool bindUpper()
    {
        if (upperImage == nullptr) upperImage = dlopen(LINK_UPPER_DRIVER, RTLD_NOW | RTLD_NOLOAD);
        if (upperImage == nullptr) return false;
        auto entry = reinterpret_cast<UpperDriverApiEntry>(dlsym(upperImage, "upperDriverApi"));
        upper = entry != nullptr ? entry() : nullptr;
        return upper != nullptr;
    }

    UsbEngine* engine() const { return parent->control->engine; }

    // One child Plug and Play request through the top of the child's stack.
    NTSTATUS childPnp(UCHAR minor, ULONG_PTR* information, void (*fill)(IO_STACK_LOCATION&) = nullptr)
    {
        IO_STACK_LOCATION s{};
        s.MajorFunction = IRP_MJ_PNP;
        s.MinorFunction = minor;
        if (fill) fill(s);
        return sim::pnp::sendPnpRequest(child, s, information);
    }

    NTSTATUS queryInterface(const GUID& type, USHORT size, USHORT version, void* buffer)
    {
        IO_STACK_LOCATION s{};
        s.MajorFunction = IRP_MJ_PNP;
        s.MinorFunction = IRP_MN_QUERY_INTERFACE;
        s.Parameters.QueryInterface.InterfaceType = &type;
        s.Parameters.QueryInterface.Size = size;
        s.Parameters.QueryInterface.Version = version;
        s.Parameters.QueryInterface.Interface = static_cast<PINTERFACE>(buffer);
        return sim::pnp::sendPnpRequest(child, s);
    }

    void call(ULONG code, LinkMessage* message) { upper->call(code, message); }

    void* upperImage = nullptr;
    UpperDriverApi* upper = nullptr;
};

}  // namespace kolvivu::test
