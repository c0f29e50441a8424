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
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    // End-of-test events reach the listeners in reverse order; ours goes in before the report
    // printer so that the case's result line is printed first.
    testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
    listeners.Append(new InterruptListener);
    if (printer != nullptr) listeners.Append(printer);
}
