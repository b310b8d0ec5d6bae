#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

class QFrame;
class QLabel;
class QPropertyAnimation;
class QTimer;
class QToolButton;

/// The small self-closing window that announces another version of the program.
class TNewVer final : public QWidget
{
    Q_OBJECT

public:
    /// Creates the window hidden; it opens itself about 1 ms later (TimerStart).
    /// mainWindow gets the input focus back once the notice is shown (it may be null).
    TNewVer(const QString &productName, const QString &announcedVersion, const QString &downloadUrl,
            QWidget *mainWindow = nullptr);
    ~TNewVer() override;

    QFrame *Panel1 = nullptr;
    QLabel *Image1 = nullptr;
    QFrame *Panel2 = nullptr;
    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QFrame *Panel3 = nullptr;
    QToolButton *Button1 = nullptr;
    QTimer *TimerStart = nullptr;
    QTimer *TimerClose = nullptr;
    QTimer *TimerLink = nullptr;

    /// Ticks left until the window closes itself; never reset.
    qint64 CloseCountdown = 11;
    bool dragging = false;
    int dx = 0;
    int dy = 0;

    void FormCreate();
    void TimerStartTimer();
    void TimerCloseTimer();
    void TimerLinkTimer();
    void Label2Click();
    void Button1Click();
    void FormMouseDown(QWidget *control, Qt::MouseButton button, QPoint position);
    void FormMouseMove(QWidget *control, QPoint position);
    void FormMouseUp();

    /// The link's colour for a pointer at globalPosition: highlight over the link, else window text.
    void UpdateLinkColour(QPoint globalPosition);
    /// Where a notice of the given size opens: 5 pixels in from the right and top edges of the
    /// screen area given (the primary screen's available area, which need not start at 0,0).
    static QPoint NoticePosition(const QRect &screenArea, QSize noticeSize);
    /// The address the link opens: the download address when it is an http or https one (encoded
    /// as a browser would when it holds blanks or other characters an address may not), else the
    /// maker's site. Anything else from the network (file:, a local path) never reaches the opener.
    static QString LinkTarget(const QString &downloadUrl);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void CreateControls();
    /// Grows from (or shrinks to) the window's centre over 100 ms.
    void Animate(bool grow);

    QString m_productName;
    QString m_announcedVersion;
    QString m_downloadUrl;
    QWidget *m_mainWindow = nullptr;
    QPropertyAnimation *m_animation = nullptr;
    bool m_linkPressed = false;
};

/// The program's single update notice, owned by the application; null until one was created.
extern TNewVer *NewVer;
