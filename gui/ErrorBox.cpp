/*
 * Holds the application title and turns errors into the standard error box, both from guarded
 * handlers and, through Application::notify, from any event delivery that throws.
 */
#include "gui/ErrorBox.h"

#include "core/Exception.h"
#include "gui/Dialogs.h"

namespace Norvale {

namespace {
QString &titleStorage()
{
    static QString title = QStringLiteral("Norvale");
    return title;
}
} // namespace

QString applicationTitle()
{
    return titleStorage();
}

void setApplicationTitle(const QString &title)
{
    titleStorage() = title;
}

QString errorBoxText(const QString &message)
{
    // "Disk full" becomes "Disk full.", while "Done." and "Failed!" stay as they are; an empty
    // message stays empty.
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

QString exceptionMessage(const std::exception &error)
{
    // The program's own Exception supplies its message as text; other errors give what(), read in
    // the local 8-bit encoding.
    if (const auto *own = dynamic_cast<const Exception *>(&error))
        return own->message();
    return QString::fromLocal8Bit(error.what());
}

void showErrorBox(const QString &message, QWidget *parent)
{
    MessageBox::show(parent, QMessageBox::Critical, applicationTitle(), errorBoxText(message), QMessageBox::Ok);
}

Application::Application(int &argc, char **argv)
    : QApplication(argc, argv)
{ }

bool Application::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &error) {
        showErrorBox(exceptionMessage(error));
    }
    // Reached only after a caught error; the event then counts as not handled.
    return false;
}

} // namespace Norvale
