/*
 * Keeps argv[0] for the tool runner before GoogleTest runs the tests.
 */
#include <gtest/gtest.h>

#include "tool_runner.h"

int main(int argc, char** argv) {
    setToolDirectory(argv[0]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
