// wovctl's console control handler: which console events stop a command.
// Ctrl-C itself is tested as a user meets it (wovctl_interrupt_test.sh); Wine
// cannot generate Ctrl-Break (GenerateConsoleCtrlEvent refuses it), so the
// handler is called here as the system would call it.
#include <windows.h>

#include <gtest/gtest.h>

#include "interrupt.h"

using orv::wovctl::ConsoleInterrupt;

TEST(ConsoleInterrupt, CtrlCAndCtrlBreakStopTheCommandAndOtherEventsAreLeftToTheSystem)
{
    for (const DWORD type : {static_cast<DWORD>(CTRL_C_EVENT), static_cast<DWORD>(CTRL_BREAK_EVENT)}) {
        SCOPED_TRACE(testing::Message() << "event " << type);
        ConsoleInterrupt interrupt;
        ASSERT_TRUE(interrupt.Event());
        EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(interrupt.Event(), 0));
        EXPECT_TRUE(ConsoleInterrupt::Handler(type)) << "handled: the process is not ended";
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(interrupt.Event(), 0));
    }
    ConsoleInterrupt interrupt;
    for (const DWORD type : {static_cast<DWORD>(CTRL_LOGOFF_EVENT), static_cast<DWORD>(CTRL_SHUTDOWN_EVENT)}) {
        EXPECT_FALSE(ConsoleInterrupt::Handler(type)) << "event " << type;
        EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(interrupt.Event(), 0)) << "event " << type;
    }
    // A closing console ends the process once the handler returns: it returns
    // when the command says it has written what it had.
    interrupt.Finished();
    EXPECT_TRUE(ConsoleInterrupt::Handler(CTRL_CLOSE_EVENT));
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(interrupt.Event(), 0));
}
