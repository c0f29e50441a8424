#include <gtest/gtest.h>

#include "case_registry.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    register_cases();
    return RUN_ALL_TESTS();
}
