/*
Module: MainTestSupport.h
    What the main-window tests share: the simulated machine with the panel's
    process on the test's message thread (with or without the device), the
    panel's settings file in the test's private home, the prompts answered
    by the test, the device's record read and written by a second simulated
    process through the client library, and waiting on a condition with a
    deadline while the message loop runs.
*/
#pragma once

#include <gtest/gtest.h>

#include <juce_gui_extra/juce_gui_extra.h>

#include <AudioDevice.h>
#include <sim/process.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "PanelDeviceAccess.h"
#include "PanelHarness.h"
#include "PanelHost.h"
#include "PanelPrompts.h"
#include "SettingsRecord.h"
#include "SimHost.h"

namespace main_test {
// The panel's settings file in the test's private home (the test program's
// main made the home, PanelHarness.h).
inline juce::File settingsFile()
{
    return panel_test::privateFolder().getChildFile("home/.config/Kolv Ivu Panel/Kolv Ivu Panel.settings");
}

// Runs the message loop until the condition holds or the deadline (sized
// for the build) passes.
inline bool waitFor(const std::function<bool()>& condition, int milliseconds = 5000)
{
    const auto end =
        juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(panel_test::deadlineMs(milliseconds));
    while (!condition()) {
        if (juce::Time::getMillisecondCounter() > end) return condition();
        panel_test::pump(10);
    }
    return true;
}

// The machine, booted on the real-time clock, with the panel's process on
// this (the message) thread.
class PanelMachine {
public:
    enum Device { noDevice, withDevice };

    explicit PanelMachine(Device device, std::function<void(kolvivu::SimHost&)> configure = {})
    {
        kolvivu::panel::PanelHostOptions options;
        options.dataDirectory = panel_test::privateFolder().getChildFile("machine").getFullPathName().toStdString();
        options.plugDevice = device == withDevice;
        options.realTime = true;
        options.registerProgram = false;
        options.configure = std::move(configure);
        machine = std::make_unique<kolvivu::panel::PanelMachine>(options);
        machine->attachMessageThread();
    }
    ~PanelMachine()
    {
        machine->detachMessageThread();
        machine.reset();
    }

    kolvivu::SimHost& host() { return machine->host(); }
    simdev::AudioDevice& device() { return machine->host().device(); }

private:
    std::unique_ptr<kolvivu::panel::PanelMachine> machine;
};

// The device's record as another client sees it: a second simulated process
// opens the device through the client library and reads or writes it.
class OtherClient {
public:
    OtherClient() = default;
    ~OtherClient() { close(); }
    // Ends the process; before the machine goes.
    void close()
    {
        if (process != nullptr) sim::terminateProcess(process);
        process = nullptr;
    }

    bool read(SettingsRecord& record)
    {
        sim::ScopedProcess scope(theProcess());
        kolvivu::client::DeviceSet set;
        bool ok = false;
        if (set.open() > 0) {
            set.select(0);
            ok = set.getSettings(reinterpret_cast<kolvivu::client::SettingsBlock*>(&record));
        }
        set.closeAll();
        return ok;
    }
    SettingsRecord read()
    {
        SettingsRecord record{};
        EXPECT_TRUE(read(record)) << "the other client cannot read the record";
        return record;
    }
    void write(const SettingsRecord& record)
    {
        sim::ScopedProcess scope(theProcess());
        kolvivu::client::DeviceSet set;
        if (set.open() > 0) {
            set.select(0);
            set.setSettings(reinterpret_cast<const kolvivu::client::SettingsBlock&>(record));
        }
        set.closeAll();
    }

private:
    // Made on first use, once the machine runs.
    sim::Process* theProcess()
    {
        if (process == nullptr) process = sim::createProcess("other client");
        return process;
    }
    sim::Process* process = nullptr;
};

// The prompts answered by the test: a queue of files (a default File is a
// cancel) and a count of warning boxes.
class AnsweredPrompts : public PanelPrompts {
public:
    AnsweredPrompts() { setPanelPrompts(this); }
    ~AnsweredPrompts() override { setPanelPrompts(nullptr); }

    juce::File chooseFileToSave(const juce::String& title, const juce::File& folder, const juce::String&) override
    {
        return answer(title, folder);
    }
    juce::File chooseFileToOpen(const juce::String& title, const juce::File& folder, const juce::String&) override
    {
        return answer(title, folder);
    }
    void showWarning(const juce::String& title, const juce::String& message) override
    {
        warnings.add(title + ": " + message);
    }

    std::deque<juce::File> files;
    juce::StringArray titles;
    juce::Array<juce::File> folders;
    juce::StringArray warnings;

private:
    juce::File answer(const juce::String& title, const juce::File& folder)
    {
        titles.add(title);
        folders.add(folder);
        if (files.empty()) return {};
        juce::File f = files.front();
        files.pop_front();
        return f;
    }
};
}  // namespace main_test
