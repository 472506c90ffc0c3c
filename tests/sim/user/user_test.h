/*++
Module: user_test.h
    What the user-mode contract tests share: a thread known to the machine
    running a lambda, and a fixture that gives each test a fresh machine and
    a simulated process of its own (window classes belong to a process).
--*/
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <sim/machine.h>
#include <sim/process.h>

#include <functional>
#include <memory>
#include <optional>

namespace usertest {

// A Win32 thread of the current simulated process running body.
inline HANDLE startThread(std::function<void()> body)
{
    auto* heap = new std::function<void()>(std::move(body));
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(parameter));
            (*run)();
            return 0;
        },
        heap, 0, nullptr);
    EXPECT_NE(thread, nullptr);
    return thread;
}

// Waits for the thread to end and closes its handle.
inline void join(HANDLE thread)
{
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
}

class UserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetMachine();
        m_process = sim::createProcess(::testing::UnitTest::GetInstance()->current_test_info()->name());
        m_inside.emplace(m_process);
    }
    void TearDown() override
    {
        sim::settle();
        m_inside.reset();
        sim::terminateProcess(m_process);
        sim::resetMachine();
    }

    sim::Process* m_process = nullptr;
    std::optional<sim::ScopedProcess> m_inside;
};

}  // namespace usertest
