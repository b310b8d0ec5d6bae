/*
 * Turns a throttled rule alert into a desktop notification over D-Bus, or hands it to a fallback
 * callback when the bus or the service fails. show builds the text with DescribeNotice. It sends
 * at once when the service's markup capability is already known; otherwise it queues the notice
 * and asks for the capabilities once, and the answer flushes the queue. The queue and the cached
 * capability are shared by show, askCapabilities and notify. A failed Notify clears the cache, so
 * the next notice asks again. Each notice ends in delivered(true) or, through fallBack,
 * delivered(false).
 */
#include "gui/DesktopNotifier.h"

#include "gui/ErrorBox.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace Norvale {

namespace {

// A notification is a glance, not the message: the pane and the file have the whole text.
constexpr qsizetype MostTextCharacters = 200;

// Indexed by syslog severity 0 to 7, so severity 3 reads "err"; DescribeNotice checks the range
// before indexing.
const char *const SeverityKeywords[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};

// Cuts at the first newline, then at an earlier carriage return, so "abc\r\ndef" gives "abc"; a
// longer first line becomes its first 199 characters plus an ellipsis, 200 in all.
QString FirstLine(const QString &text)
{
    qsizetype end = text.indexOf(QLatin1Char('\n'));
    if (end < 0)
        end = text.size();
    const qsizetype cr = text.left(end).indexOf(QLatin1Char('\r'));
    if (cr >= 0)
        end = cr;
    if (end > MostTextCharacters)
        return text.left(MostTextCharacters - 1) + QChar(0x2026);
    return text.left(end);
}

} // namespace

NotificationText DescribeNotice(const AlertThrottle::Notice &notice)
{
    const RuleAlert &alert = notice.alert;
    NotificationText text;
    // Unnamed rules are shown by their position counted from one: rule index 0 reads "Rule 1".
    text.summary = alert.ruleName.isEmpty() ? QStringLiteral("Rule %1").arg(alert.rule + 1) : alert.ruleName;
    QString source = alert.host;
    // Example: host "web1", severity 3 and text "disk full\nmore" give the body "web1 err: disk
    // full"; with no host and an out-of-range severity the body is just the first line.
    if (alert.severity >= 0 && alert.severity < 8) {
        if (!source.isEmpty())
            source += QLatin1Char(' ');
        source += QLatin1String(SeverityKeywords[alert.severity]);
    }
    text.body = source.isEmpty() ? FirstLine(alert.text) : source + QStringLiteral(": ") + FirstLine(alert.text);
    // more counts the alerts folded into this notice; 2 appends a second line, "and 2 more".
    if (notice.more > 0)
        text.body += QStringLiteral("\nand %1 more").arg(notice.more);
    return text;
}

DesktopNotifier::DesktopNotifier(Fallback fallback, QObject *parent)
    : QObject(parent)
    , m_fallback(std::move(fallback))
{ }

DesktopNotifier::DesktopNotifier(Fallback fallback, QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , m_fallback(std::move(fallback))
    , m_bus(std::move(bus))
{ }

QDBusConnection &DesktopNotifier::bus()
{
    // A window with no rule that notifies never touches the bus.
    if (!m_bus)
        m_bus = QDBusConnection::sessionBus();
    return *m_bus;
}

void DesktopNotifier::show(const AlertThrottle::Notice &notice)
{
    // Severities 0 to 2 (emerg, alert, crit) are marked urgent.
    Pending pending{DescribeNotice(notice), notice.alert.severity >= 0 && notice.alert.severity <= 2};
    // With no bus connection the notice goes straight to the fallback, and the service is never
    // asked.
    if (!bus().isConnected()) {
        fallBack(pending);
        return;
    }
    // Tests whether the capability is known, not its value: a cached false still sends at once,
    // only without escaping.
    if (m_markup) {
        notify(pending);
        return;
    }
    // Whether "<" in a message must be escaped depends on the service; it is asked once.
    m_waiting.append(std::move(pending));
    askCapabilities();
}

void DesktopNotifier::askCapabilities()
{
    // Only one GetCapabilities call is in flight; notices that arrive meanwhile just join
    // m_waiting and are sent when it answers.
    if (m_asking)
        return;
    m_asking = true;
    const QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(Service), QLatin1String(Path),
                                                             QLatin1String(Service), QStringLiteral("GetCapabilities"));
    auto *watcher = new QDBusPendingCallWatcher(bus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        m_asking = false;
        const QDBusPendingReply<QStringList> reply = *finished;
        // Takes and empties the queue in one step, so this reply handles each waiting notice
        // exactly once.
        const QList<Pending> waiting = std::exchange(m_waiting, {});
        // On error m_markup stays unknown, so the next show asks the service again.
        if (reply.isError()) {
            for (const Pending &pending : waiting)
                fallBack(pending);
            return;
        }
        m_markup = reply.value().contains(QStringLiteral("body-markup"));
        for (const Pending &pending : waiting)
            notify(pending);
    });
}

void DesktopNotifier::notify(const Pending &pending)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(Service), QLatin1String(Path),
                                                       QLatin1String(Service), QStringLiteral("Notify"));
    QVariantMap hints;
    // In the notification hint scheme, urgency 2 is critical and 1 is normal.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(pending.urgent ? 2 : 1));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("example.kelmora.Norvale"));
    // Escaping only when the service renders markup keeps "<" and "&" in log text literal instead
    // of being read as tags.
    const QString body = m_markup.value_or(false) ? pending.text.body.toHtmlEscaped() : pending.text.body;
    // Notify's arguments in order: application name, replaces id 0 for a new notification, no
    // icon, summary, body, no actions, the hints, and -1 for the server's default timeout.
    call << applicationTitle() << uint(0) << QString() << pending.text.summary << body << QStringList() << hints
         << int(-1);
    auto *watcher = new QDBusPendingCallWatcher(bus().asyncCall(call), this);
    // pending is captured by value, so the fallback still has its text when the reply arrives
    // later.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, pending](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        if (finished->isError()) {
            // The service went away or never was: ask again before the next one.
            m_markup.reset();
            fallBack(pending);
            return;
        }
        Q_EMIT delivered(true);
    });
}

void DesktopNotifier::fallBack(const Pending &pending)
{
    // With no fallback set the notice is dropped, yet delivered(false) is still emitted.
    if (m_fallback)
        m_fallback(pending.text.summary, pending.text.body);
    Q_EMIT delivered(false);
}

} // namespace Norvale
