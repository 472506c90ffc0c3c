/*++
Module: SimHost.h
    Boots the simulated machine with the control driver installed for the
    simulated audio interface, plugs the device in and takes it out again.
    Shared by the command-line tools, the end-to-end tests' fixtures, the
    benchmarks and the fuzzing targets, so all of them run the driver the
    same way.
--*/
#pragma once

#include <sim/catchup.h>
#include <wdm.h>

#include <memory>
#include <string>
#include <vector>

namespace simdev {
class AudioDevice;
}

namespace kolvivu {

class SimHost {
public:
    // Installs the driver image at driverPath for the device's hardware ID;
    // with an empty path none, for a caller that drives the device's port
    // itself.
    explicit SimHost(std::string driverPath);
    // Pulls the device out if it is still in and uninstalls the driver.
    ~SimHost();
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    // Plugs the device in; returns once the driver has started (or failed).
    // True when the device's stack is running.
    bool plug();
    // Surprise removal; the stack goes once its last handle is closed.
    void unplug();
    bool plugged() const { return m_pdo != nullptr; }

    // Further simulated devices, each in a port of its own and driven by the
    // same driver, so that the machine runs several at once. True when the
    // new device's stack is running. unplug() takes them out too.
    bool plugExtra();
    size_t extraCount() const { return m_extraPdos.size(); }
    simdev::AudioDevice& extraDevice(size_t i) { return *m_extraDevices[i]; }
    PDEVICE_OBJECT extraPdo(size_t i) const { return m_extraPdos[i]; }

    // On the real-time clock the device is first brought up to the wall
    // clock, as hardware looked at from outside would be.
    simdev::AudioDevice& device()
    {
        sim::catchUpClock();
        return *m_device;
    }
    std::shared_ptr<simdev::AudioDevice> sharedDevice() { return m_device; }
    PDEVICE_OBJECT pdo() const { return m_pdo; }

private:
    std::string m_driverPath;
    std::shared_ptr<simdev::AudioDevice> m_device;
    PDEVICE_OBJECT m_pdo = nullptr;
    std::vector<std::shared_ptr<simdev::AudioDevice>> m_extraDevices;
    std::vector<PDEVICE_OBJECT> m_extraPdos;
};

// The folder where the machine keeps its files between runs (registry file,
// the panel's instance socket): $XDG_DATA_HOME/kolvivu, else
// ~/.local/share/kolvivu, else ".kolvivu".
std::string defaultDataDirectory();

}  // namespace kolvivu
