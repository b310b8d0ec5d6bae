#pragma once

#include "services/Feedback.h"

#include <QDialog>
#include <QFrame>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace Norvale {

/// One of the two "like"/"dislike" panels: a face on the left and a caption, drawn with their own
/// colours so that the chosen one stands out.
class ChoicePanel final : public QFrame
{
    Q_OBJECT

public:
    explicit ChoicePanel(QWidget *parent = nullptr);

    QLabel *Image = nullptr;

    QString caption() const;
    void setCaption(const QString &caption);
    /// Chosen: highlight colours and a lowered bevel; otherwise button face and a raised bevel.
    void setChosen(bool chosen);
    bool isChosen() const { return m_chosen; }

private:
    QLabel *m_caption = nullptr;
    bool m_chosen = false;
};

} // namespace Norvale

/// The feedback window: a like/dislike choice, a free text and an optional e-mail address, sent to
/// the maker's feedback endpoint. Frees itself when closed.
class TFeedbackForm final : public QDialog
{
    Q_OBJECT

public:
    static constexpr int MemoMaxLength = 10000;
    static constexpr int EmailMaxLength = 100;

    explicit TFeedbackForm(QWidget *parent = nullptr);
    ~TFeedbackForm() override;

    // Controls, under their design names.
    QWidget *Panel3 = nullptr;
    Norvale::ChoicePanel *Panel4 = nullptr;
    QLabel *Image1 = nullptr;
    Norvale::ChoicePanel *Panel5 = nullptr;
    QLabel *Image2 = nullptr;
    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QPlainTextEdit *Memo1 = nullptr;
    QWidget *Panel1 = nullptr;
    QLabel *Label3 = nullptr;
    QLineEdit *Edit1 = nullptr;
    QWidget *Panel2 = nullptr;
    QPushButton *BitBtn1 = nullptr;

    Norvale::Feedback::Choice choice() const { return m_choice; }
    /// The memo's text exactly as typed, lines separated by "\n". Unlike toPlainText(), a no-break
    /// space stays one and a line separator (U+2028) stays a character of the text.
    QString MemoText() const;
    /// True while a post is on its way; the window then takes no input and cannot be closed.
    bool isSending() const { return m_sending; }

    // Handlers.
    void FormCreate();
    void FormClose(QCloseEvent &event);
    void Image1Click();
    void Image2Click();
    void BitBtn1Click();
    /// Escape closes the window without sending; true when the key was taken.
    bool Memo1KeyDown(const QKeyEvent &event);
    bool Edit1KeyDown(const QKeyEvent &event);
    bool BitBtn1KeyDown(const QKeyEvent &event);

    void reject() override;

    /// Tests hear the beep of "nothing to send" through this instead of the speaker.
    static void setBeepForTesting(std::function<void()> beep);

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void CreateControls();
    void SetChoice(Norvale::Feedback::Choice choice);
    /// Runs the post on a worker thread while this thread keeps serving events with the user's
    /// input held off, so the window repaints but cannot be changed or closed meanwhile.
    bool PostWhileBusy(const QStringList &fields);
    void KeepMemoWithinLimit();
    static std::function<void()> &BeepHook();

    Norvale::Feedback::Choice m_choice = Norvale::Feedback::Choice::None;
    bool m_sending = false;
};

/// The feedback window that is open, if any.
extern QPointer<TFeedbackForm> FeedbackForm;
