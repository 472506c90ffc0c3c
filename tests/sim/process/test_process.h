/*++
Module: test_process.h
    Helpers shared by the process contract tests: wide strings, the debug
    output's lines, and the machine put back between tests.
--*/
#pragma once

#include <gtest/gtest.h>

#include <objbase.h>
#include <windows.h>

#include <sim/machine.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <sim/user.h>

#include <string>

namespace simtest {

inline std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

inline size_t occurrences(const std::string& line)
{
    std::string out = sim::debugOutput();
    size_t count = 0;
    for (size_t at = out.find(line + "\n"); at != std::string::npos; at = out.find(line + "\n", at + 1)) {
        ++count;
    }
    return count;
}

// A fresh machine, registry and file table for each test.
class MachineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetMachine();
        sim::registry::reset();
        sim::unregisterAllFiles();
        sim::clearShellLaunches();
        sim::resetAvrt();
    }
    void TearDown() override
    {
        sim::settle();
        sim::resetMachine();
        sim::registry::reset();
        sim::unregisterAllFiles();
    }
};

}  // namespace simtest
