#include <gtest/gtest.h>

#include "case_registry.hpp"
#include "failure_report.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    install_failure_printer();
    register_cases();
    return RUN_ALL_TESTS();
}
