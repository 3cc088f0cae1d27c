// Test entry for the tests on a real X server with a window manager
// (with_window_manager.sh under xvfb-run): the real application object on the
// xcb platform.
#include "framework/Application.h"

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "no DISPLAY: run under xvfb-run and with_window_manager.sh\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    TApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
