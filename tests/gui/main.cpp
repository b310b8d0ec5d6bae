#include "gui/Dialogs.h"
#include "gui/ErrorBox.h"

#include <gtest/gtest.h>

// Widget tests need an application object; every message box is answered without a person.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    Norvale::Application app(argc, argv);
    Norvale::MessageBox::setTestMode(true);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
