/*++
Module: SimHost.cpp
    The machine set-up shared by the tools, the tests, the benchmarks and
    the fuzzers.
--*/
#include "SimHost.h"

#include <AudioDevice.h>
#include <Descriptors.h>
#include <sim/pnp.h>
#include <sim/usb.h>

#include <cstdlib>

namespace kolvivu {

SimHost::SimHost(std::string driverPath)
    : m_driverPath(std::move(driverPath)), m_device(std::make_shared<simdev::AudioDevice>())
{
    // The driver is installed here, before any plug(), so every device this host plugs in later is
    // driven by it.
    if (!m_driverPath.empty()) sim::pnp::installDriver(simdev::HARDWARE_ID, m_driverPath);
}

SimHost::~SimHost()
{
    // The devices are taken out while their driver is still installed.
    unplug();
    sim::pnp::uninstallAllDrivers();
}

bool SimHost::plug()
{
    // A second call reuses the device already plugged in and only reports its state again.
    if (!m_pdo) m_pdo = sim::usb::plugDevice(m_device);
    // When plugDevice gives no device object, m_pdo stays null, so a later call tries again.
    return m_pdo && sim::pnp::deviceState(m_pdo) == sim::pnp::DeviceState::Started;
}

bool SimHost::plugExtra()
{
    auto device = std::make_shared<simdev::AudioDevice>();
    PDEVICE_OBJECT pdo = sim::usb::plugDevice(device);
    // A device kept even when its stack did not start is still taken out by unplug().
    if (!pdo) return false;
    m_extraDevices.push_back(device);
    m_extraPdos.push_back(pdo);
    return sim::pnp::deviceState(pdo) == sim::pnp::DeviceState::Started;
}

void SimHost::unplug()
{
    // Extra devices go newest first, each with its device object, so the two lists stay paired by
    // index.
    while (!m_extraPdos.empty()) {
        sim::usb::unplugDevice(m_extraPdos.back());
        m_extraPdos.pop_back();
        m_extraDevices.pop_back();
    }
    if (!m_pdo) return;
    sim::usb::unplugDevice(m_pdo);
    m_pdo = nullptr;
}

std::string defaultDataDirectory()
{
    // A variable that is set but empty counts as unset.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/kolvivu";
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share/kolvivu";
    return ".kolvivu";
}

}  // namespace kolvivu
