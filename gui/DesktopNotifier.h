#pragma once

#include "gui/AlertThrottle.h"

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QDBusPendingCallWatcher;

namespace Norvale {

/// Where the notices of rules go: the desktop's, or a test's.
class Notifier
{
public:
    virtual ~Notifier() = default;
    /// On the user-interface thread; must not wait.
    virtual void show(const AlertThrottle::Notice &notice) = 0;
};

/// What a notification says: the rule's name, and "<host> <severity keyword>: <first line>" with
/// "and N more" below it when the notice stands for other matches too.
struct NotificationText
{
    QString summary;
    QString body;
};
NotificationText DescribeNotice(const AlertThrottle::Notice &notice);

/**
 * Shows notices through the desktop's notification service (org.freedesktop.Notifications on the
 * session bus). Calls are asynchronous: the user-interface thread never waits for the bus. Where
 * no service answers (no bus, no service, an error), the notice goes to the fallback instead,
 * normally the tray icon's balloon, and the service is asked again for the next one.
 */
class DesktopNotifier final : public QObject, public Notifier
{
    Q_OBJECT

public:
    static constexpr const char *Service = "org.freedesktop.Notifications";
    static constexpr const char *Path = "/org/freedesktop/Notifications";

    using Fallback = std::function<void(const QString &summary, const QString &body)>;

    /// On the session bus, which is first connected when there is something to show.
    explicit DesktopNotifier(Fallback fallback, QObject *parent = nullptr);
    DesktopNotifier(Fallback fallback, QDBusConnection bus, QObject *parent = nullptr);

    void show(const AlertThrottle::Notice &notice) override;

Q_SIGNALS:
    /// A notice reached the service (true) or the fallback (false).
    void delivered(bool byService);

private:
    struct Pending
    {
        NotificationText text;
        bool urgent = false;
    };
    void askCapabilities();
    void notify(const Pending &pending);
    void fallBack(const Pending &pending);
    QDBusConnection &bus();

    Fallback m_fallback;
    std::optional<QDBusConnection> m_bus;
    std::optional<bool> m_markup; // whether the service reads the body as markup; unknown until asked
    bool m_asking = false;
    QList<Pending> m_waiting; // for the service's capabilities
};

} // namespace Norvale
