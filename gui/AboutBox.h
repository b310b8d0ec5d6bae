#pragma once

#include "gui/MatrixRain.h"

#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QRegion>

class QAction;
class QFrame;
class QMenu;
class QPushButton;
class QTimer;

namespace Norvale {

/// A label that takes its own clicks (so they start no drag of the window) and reports them.
class LinkLabel final : public QLabel
{
    Q_OBJECT

public:
    using QLabel::QLabel;

Q_SIGNALS:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
};

} // namespace Norvale

/// The modal About window: product name and version over falling characters, the maker's logo
/// and links. It frees itself when closed.
class TAboutBox final : public QDialog
{
    Q_OBJECT

public:
    /// license.txt is looked for in exeFolder, then in exeFolder/../share/doc/norvale/ (an installed
    /// program); random feeds the animation (a fresh seed when empty).
    explicit TAboutBox(const QString &exeFolder, QWidget *parent = nullptr, Norvale::MatrixRain::Random random = {});
    ~TAboutBox() override;

    // Controls, under their design names.
    QFrame *Panel1 = nullptr;
    QLabel *Image2 = nullptr;
    QFrame *Bevel1 = nullptr;
    QLabel *Image1 = nullptr;
    QLabel *Label2 = nullptr;
    QPushButton *BitBtn1 = nullptr;
    QPushButton *BitBtn2 = nullptr;
    Norvale::LinkLabel *Label5 = nullptr;
    QTimer *tmTimer = nullptr;
    QMenu *PopupMenu1 = nullptr;
    QAction *Credits1 = nullptr;
    QAction *Howtouninstall1 = nullptr;
    QAction *LicensePrivacyPolicy1 = nullptr;

    bool dragging = false;
    int dx = 0;
    int dy = 0;

    // Handlers.
    void FormCreate();
    void FormResize();
    void FormAfterMonitorDpiChanged();
    void FormMouseDown(Qt::MouseButton button, const QPoint &screenPoint);
    void FormMouseMove(const QPoint &screenPoint);
    void FormMouseUp();
    void tmTimerTimer();
    void BitBtn1Click();
    void BitBtn2Click();
    void BitBtn1KeyDown(int key);
    void BitBtn2KeyDown(int key);
    void Label5Click();
    void Credits1Click();
    void Howtouninstall1Click();
    void LicensePrivacyPolicy1Click();

    /// Renders the logo at the size that fits the window's present screen.
    void HighDPIImageYukle();

    /// What the animation has drawn; the paint event shows it.
    const QImage &Canvas() const { return m_canvas; }
    Norvale::MatrixRain &Matrix() { return m_matrix; }
    int BitmapWidth() const { return bitmapWidth; }
    int BitmapHeight() const { return bitmapHeight; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void CreateControls();
    void StartMatrix();
    void SetupMatrix();
    void StepMatrix();

    QString m_exeFolder;
    Norvale::MatrixRain m_matrix;
    QImage m_canvas;
    // What the ticks asked to have shown; a paint beyond it is a repaint from outside.
    QRegion m_requested;
    int bitmapWidth = 0;
    int bitmapHeight = 0;
    qreal m_logoRatio = 0;
    bool m_screenWatched = false;
};

/// The About window while one is open, else null.
extern TAboutBox *AboutBox;
