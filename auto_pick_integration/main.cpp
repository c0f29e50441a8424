#include <gtest/gtest.h>

#include "case_registry.hpp"
#include "interrupt_listener.hpp"
#include "interruption.hpp"

int main(int argc, char** argv) {
    install_interrupt_handlers();
    testing::InitGoogleTest(&argc, argv);
    register_cases();
    end_after_interrupted_case();
    return RUN_ALL_TESTS();
}
