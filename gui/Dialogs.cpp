/*
 * Routes message boxes, URL opening and the folder picker through process-wide state that tests
 * can take over. Each piece keeps a function-local static that is made on first use and shared by
 * every caller. In test mode, message boxes record themselves and take queued answers. URL opening
 * goes to a replaceable function when one is set, and the folder picker returns a preset answer
 * once. Without test settings, each call shows the real Qt dialog or hands the address to
 * QDesktopServices.
 */
#include "gui/Dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>

namespace Norvale {

namespace {

struct MessageBoxState
{
    bool testMode = false;
    // Used by the next box alone; while empty, the first offered button answers.
    std::optional<QMessageBox::StandardButton> nextAnswer;
    QList<MessageBox::Shown> shown;
};

MessageBoxState &messageBoxState()
{
    static MessageBoxState state;
    return state;
}

// Walks the single-bit flag values from FirstButton upward and returns the lowest one set. For Ok
// | Cancel that is Ok, whose bit is lower; an empty set yields NoButton.
QMessageBox::StandardButton firstButton(QMessageBox::StandardButtons buttons)
{
    for (unsigned bit = QMessageBox::FirstButton; bit <= QMessageBox::LastButton; bit <<= 1) {
        if (buttons.testFlag(static_cast<QMessageBox::StandardButton>(bit)))
            return static_cast<QMessageBox::StandardButton>(bit);
    }
    return QMessageBox::NoButton;
}

} // namespace

QMessageBox::StandardButton MessageBox::show(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                             const QString &text, QMessageBox::StandardButtons buttons)
{
    MessageBoxState &state = messageBoxState();
    if (state.testMode) {
        // The caller's text is recorded, not displayText's form of it, so tests compare against
        // what was passed in.
        state.shown.append({icon, title, text});
        const auto answer = state.nextAnswer.value_or(firstButton(buttons));
        // Cleared so that a set answer serves one box only.
        state.nextAnswer.reset();
        return answer;
    }
    QMessageBox box(icon, title, displayText(text), buttons, parent);
    // Some texts come from the network; none of them is markup.
    box.setTextFormat(Qt::PlainText);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QString MessageBox::displayText(const QString &text)
{
    // Some texts break their lines with carriage returns alone; a label without word wrap draws
    // those as blanks.
    QString shown = text;
    // The pair is replaced first, or "\r\n" would turn into two line feeds: "a\r\nb\rc" becomes
    // "a\nb\nc".
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(u'\r', u'\n');
    return shown;
}

void MessageBox::setTestMode(bool on)
{
    messageBoxState().testMode = on;
}

bool MessageBox::testMode()
{
    return messageBoxState().testMode;
}

void MessageBox::setNextAnswer(QMessageBox::StandardButton answer)
{
    messageBoxState().nextAnswer = answer;
}

const QList<MessageBox::Shown> &MessageBox::shown()
{
    return messageBoxState().shown;
}

void MessageBox::clearShown()
{
    messageBoxState().shown.clear();
}

namespace Desktop {

namespace {
// An empty function means no test opener, so passing an empty one to setOpenUrlForTesting brings
// QDesktopServices back.
std::function<bool(const QUrl &)> &urlOpener()
{
    static std::function<bool(const QUrl &)> opener;
    return opener;
}
} // namespace

bool openUrl(const QUrl &url)
{
    if (urlOpener())
        return urlOpener()(url);
    return QDesktopServices::openUrl(url);
}

void setOpenUrlForTesting(std::function<bool(const QUrl &)> opener)
{
    urlOpener() = std::move(opener);
}

} // namespace Desktop

namespace {
struct FolderDialogState
{
    // Kept apart from answer because std::nullopt is itself a valid preset, the cancelled dialog.
    bool answerSet = false;
    std::optional<QString> answer;
    QString lastStart;
};

FolderDialogState &folderDialogState()
{
    static FolderDialogState state;
    return state;
}
} // namespace

std::optional<QString> FolderDialog::getExistingDirectory(QWidget *parent, const QString &title,
                                                          const QString &startFolder, const QString &acceptLabel)
{
    FolderDialogState &state = folderDialogState();
    // Recorded before the preset is checked, so tests see the start folder whether or not a dialog
    // is shown.
    state.lastStart = startFolder;
    if (state.answerSet) {
        state.answerSet = false;
        // Flag and answer are both cleared, so a preset serves exactly one call.
        return std::exchange(state.answer, std::nullopt);
    }
    // Qt's own dialog, because only it lets the OK button be relabelled.
    QFileDialog dialog(parent, title, startFolder);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (!acceptLabel.isEmpty())
        dialog.setLabelText(QFileDialog::Accept, acceptLabel);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList folders = dialog.selectedFiles();
    // An accepted dialog with no path in it is still treated as cancelled.
    if (folders.isEmpty() || folders.first().isEmpty())
        return std::nullopt;
    return folders.first();
}

void FolderDialog::setNextAnswer(std::optional<QString> folder)
{
    folderDialogState().answerSet = true;
    folderDialogState().answer = std::move(folder);
}

void FolderDialog::clearNextAnswer()
{
    folderDialogState().answerSet = false;
    folderDialogState().answer.reset();
}

QString FolderDialog::lastStartFolder()
{
    return folderDialogState().lastStart;
}

} // namespace Norvale
