#include <gtest/gtest.h>

#include "case_registry.hpp"
#include "failure_report.hpp"
#include "interrupt_listener.hpp"
#include "interruption.hpp"

int main(int argc, char** argv) {
    install_interrupt_handlers();
    testing::InitGoogleTest(&argc, argv);
    install_failure_printer();
    register_cases();
    end_after_interrupted_case();
    return RUN_ALL_TESTS();
}
