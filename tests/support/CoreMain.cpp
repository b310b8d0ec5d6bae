#include <QCoreApplication>

#include <gtest/gtest.h>

// Tests of code that posts events or runs timers need an application object, but no widgets.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
