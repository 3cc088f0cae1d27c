// Test entry for the engine and the serial component: the headless host's
// application (a QCoreApplication whose events take the engine lock once it
// is on) so that timers and the serial worker thread have an event loop to
// talk to.
#include "framework/EngineLock.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    TEngineCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
