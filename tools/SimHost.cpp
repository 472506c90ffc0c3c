/*++
Module: SimHost.cpp
    The machine set-up shared by the front end, the tests and the fuzzer.
--*/
#include "SimHost.h"

#include <AudioDevice.h>
#include <Descriptors.h>
#include <sim/pnp.h>
#include <sim/usb.h>

namespace kolvivu {

SimHost::SimHost(std::string driverPath)
    : m_driverPath(std::move(driverPath)), m_device(std::make_shared<simdev::AudioDevice>())
{
    sim::pnp::installDriver(simdev::HARDWARE_ID, m_driverPath);
}

SimHost::~SimHost()
{
    unplug();
    sim::pnp::uninstallAllDrivers();
}

bool SimHost::plug()
{
    if (!m_pdo) m_pdo = sim::usb::plugDevice(m_device);
    return m_pdo && sim::pnp::deviceState(m_pdo) == sim::pnp::DeviceState::Started;
}

void SimHost::unplug()
{
    if (!m_pdo) return;
    sim::usb::unplugDevice(m_pdo);
    m_pdo = nullptr;
}

}  // namespace kolvivu
