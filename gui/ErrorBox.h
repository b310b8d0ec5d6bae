#pragma once

#include <QApplication>
#include <QString>

#include <exception>
#include <utility>

class QWidget;

namespace Norvale {

/// The application title: the title of the standard error box and the tray icon's tooltip.
QString applicationTitle();
void setApplicationTitle(const QString &title);

/// The text of the standard error box for an error message: "." is added when the message's last
/// character sorts after ".", so a message ending in "!" or ")" is left as it is.
QString errorBoxText(const QString &message);

/// The readable message of any error that reaches the user.
QString exceptionMessage(const std::exception &error);

/// Shows the standard error box: application title, error icon, OK button.
void showErrorBox(const QString &message, QWidget *parent = nullptr);

/// Runs a handler; an error it raises ends it and is shown in the standard error box.
template <typename Fn>
void runGuarded(Fn &&fn, QWidget *parent = nullptr)
{
    try {
        std::forward<Fn>(fn)();
    } catch (const std::exception &error) {
        showErrorBox(exceptionMessage(error), parent);
    }
}

/// The application object: an error that no handler caught while an event was delivered on the
/// user-interface thread is shown in the standard error box, and the program goes on.
class Application final : public QApplication
{
public:
    Application(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};

} // namespace Norvale
