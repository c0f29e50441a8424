#include <gtest/gtest.h>

#include "case_registry.hpp"
#include "failure_report.hpp"
#include "interrupt_listener.hpp"
#include "interruption.hpp"

int main(int argc, char** argv) {
    install_interrupt_handlers();
    testing::InitGoogleTest(&argc, argv);
    // End-of-test events reach the listeners in reverse order: the interrupt listener goes in
    // first and the failure printer, which takes the default printer's place, after it, so that
    // an interrupted case's result line is printed before the program ends.
    end_after_interrupted_case();
    install_failure_printer();
    register_cases();
    return RUN_ALL_TESTS();
}
