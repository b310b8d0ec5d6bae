#pragma once

#include <QList>
#include <QMessageBox>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QWidget;

namespace Norvale {

/// Every message box of the program goes through here, so tests can answer boxes without a
/// person and see what would have been shown.
class MessageBox final
{
public:
    struct Shown
    {
        QMessageBox::Icon icon;
        QString title;
        QString text;
    };

    /// Shows a modal box, its text as plain text, and returns the button pressed. In test mode nothing is shown: the
    /// box is recorded and answered with the next answer set, else with the first button offered.
    static QMessageBox::StandardButton show(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                            const QString &text,
                                            QMessageBox::StandardButtons buttons = QMessageBox::Ok);

    /// The text as the box shows it: a carriage return, alone or before a line feed, becomes a line
    /// feed, the one line break that every style's label honours.
    static QString displayText(const QString &text);

    static void setTestMode(bool on);
    static bool testMode();
    static void setNextAnswer(QMessageBox::StandardButton answer);
    static const QList<Shown> &shown();
    static void clearShown();
};

/// Opens folders and web addresses with the desktop's default handler. Tests replace the opener
/// to see the address instead of starting a browser.
namespace Desktop {

bool openUrl(const QUrl &url);
void setOpenUrlForTesting(std::function<bool(const QUrl &)> opener);

} // namespace Desktop

/// The folder picker, answerable by tests (std::nullopt stands for a cancelled dialog).
class FolderDialog final
{
public:
    /// Shows a modal folder picker that starts in startFolder, with nothing typed, so that
    /// confirming at once picks startFolder itself. Only existing folders can be confirmed.
    /// acceptLabel, when given, replaces the caption of the OK button.
    static std::optional<QString> getExistingDirectory(QWidget *parent, const QString &title,
                                                       const QString &startFolder,
                                                       const QString &acceptLabel = QString());
    /// The next call returns this answer without showing a dialog.
    static void setNextAnswer(std::optional<QString> folder);
    static void clearNextAnswer();
    /// The start folder of the last call, shown or answered.
    static QString lastStartFolder();
};

} // namespace Norvale
