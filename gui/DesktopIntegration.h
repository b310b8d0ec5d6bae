#pragma once

#include <QIcon>
#include <QObject>
#include <QString>

#include <optional>

class QSystemTrayIcon;
class QWidget;

namespace Norvale {

/// Icons of the window and its menus: the desktop's icon theme first, our own drawn artwork
/// (resources/icons) when the theme has none. Names are the ones the layout refers to.
namespace Icons {
QIcon icon(const QString &name);
/// Our own artwork only, never the theme's (the tray icon is the program's own).
QIcon ownIcon(const QString &name);
} // namespace Icons

/// The notification-area icon. The window never touches QSystemTrayIcon itself; it only learns
/// of a left click, and asks whether a tray exists at all (some desktops have none).
class TrayIcon final : public QObject
{
    Q_OBJECT

public:
    TrayIcon(const QIcon &icon, const QString &toolTip, QObject *parent = nullptr);
    ~TrayIcon() override;

    void setVisible(bool visible);
    bool isVisible() const;
    QString toolTip() const;
    /// A balloon from the icon, for notices when the desktop has no notification service.
    void showMessage(const QString &title, const QString &text);

    /// True when the desktop offers a notification area to hide into.
    static bool isAvailable();
    /// Overrides what isAvailable() reports (std::nullopt: ask the desktop again).
    static void setAvailableForTesting(std::optional<bool> available);

Q_SIGNALS:
    /// A left click (press and release on the icon).
    void clicked();

private:
    QSystemTrayIcon *m_icon = nullptr;
};

/// Keeps a top-level window off the taskbar. On X11 this asks the window manager for
/// _NET_WM_STATE_SKIP_TASKBAR; on other platforms it does nothing.
namespace Taskbar {
/// Mapped: the window is on screen (the request goes through the window manager); otherwise the
/// property is set for the window manager to read when the window is mapped.
void skipTaskbar(QWidget *window, bool mapped);
} // namespace Taskbar

} // namespace Norvale
