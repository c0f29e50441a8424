/*
 * Ends the program by a pending interrupt signal when a test's end event arrives, through a
 * listener that GoogleTest owns once appended.
 */
#include "interrupt_listener.hpp"

#include <gtest/gtest.h>

#include "interruption.hpp"

namespace {

class InterruptListener : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo& /*info*/) override {
        if (const int sig = pending_interrupt(); sig != 0) end_by_signal(sig);
    }
};

}  // namespace

void end_after_interrupted_case() {
    testing::UnitTest::GetInstance()->listeners().Append(new InterruptListener);
}
