// Test entry for the engine and the serial component: a QCoreApplication so
// that timers and the serial worker thread have an event loop to talk to.
#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
