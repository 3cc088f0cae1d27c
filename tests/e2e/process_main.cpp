// Test entry for the tests that run the simulator as a separate process: a
// QCoreApplication for QProcess and the bounded waits.
#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
