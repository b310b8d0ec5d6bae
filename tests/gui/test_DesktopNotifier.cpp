// Notices of rules: their texts, the relay from listener threads, and the call to a notification
// service on a private bus of the test's own.
#include "gui/AlertRelay.h"
#include "gui/DesktopNotifier.h"
#include "gui/ErrorBox.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

#include <chrono>
#include <thread>
#include <vector>

namespace {

using Norvale::AlertThrottle;
using Norvale::DesktopNotifier;
using Norvale::RuleAlert;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

AlertThrottle::Notice Notice(const QString &name, const QString &host, int severity, const QString &text,
                             std::uint64_t more = 0, qsizetype rule = 0)
{
    RuleAlert alert;
    alert.rule = rule;
    alert.ruleName = name;
    alert.host = host;
    alert.severity = severity;
    alert.text = text;
    return {alert, more};
}

// The cases expect the summary to be the rule's name, or "Rule N" with N one above the index when
// the name is empty (index 2 gives "Rule 3"). The body is host, severity word, colon and the
// text's first line, with "\nand N more" when `more` is above 0. An empty host or a severity of -1
// drops that part.
TEST(DesktopNotifier, TextsNameTheRuleTheHostTheSeverityAndWhatWasHeld)
{
    struct Case
    {
        AlertThrottle::Notice notice;
        QString summary;
        QString body;
    };
    // 300 characters of text become 199 of them plus one ellipsis, U+2026, so the text part of the
    // body ends at 200 characters.
    const QString longText(300, QLatin1Char('x'));
    const Case cases[] = {
        {Notice(u"Errors"_s, u"db1"_s, 3, u"disk full"_s), u"Errors"_s, u"db1 err: disk full"_s},
        {Notice(u"Errors"_s, u"db1"_s, 0, u"panic"_s, 1), u"Errors"_s, u"db1 emerg: panic\nand 1 more"_s},
        {Notice(u"Switches"_s, u"sw-2"_s, 7, u"link up"_s, 9998), u"Switches"_s,
         u"sw-2 debug: link up\nand 9998 more"_s},
        {Notice(u"Any"_s, u""_s, 4, u"no host"_s), u"Any"_s, u"warning: no host"_s},
        {Notice(u"Any"_s, u"gw"_s, -1, u"unknown severity"_s), u"Any"_s, u"gw: unknown severity"_s},
        {Notice(u"Any"_s, u""_s, -1, u"bare"_s), u"Any"_s, u"bare"_s},
        {Notice(u""_s, u"gw"_s, 6, u"unnamed"_s, 0, 2), u"Rule 3"_s, u"gw info: unnamed"_s},
        {Notice(u"Lines"_s, u"gw"_s, 5, u"first\nsecond"_s), u"Lines"_s, u"gw notice: first"_s},
        {Notice(u"Lines"_s, u"gw"_s, 5, u"first\r\nsecond"_s), u"Lines"_s, u"gw notice: first"_s},
        {Notice(u"Long"_s, u"gw"_s, 5, longText), u"Long"_s,
         u"gw notice: "_s + QString(199, QLatin1Char('x')) + QChar(0x2026)},
    };
    for (const Case &c : cases) {
        // Several cases share a summary, so the trace names the case by its text.
        SCOPED_TRACE(c.notice.alert.text.toStdString());
        const Norvale::NotificationText text = Norvale::DescribeNotice(c.notice);
        EXPECT_EQ(text.summary, c.summary);
        EXPECT_EQ(text.body, c.body);
    }
}

/// A notifier that keeps what it is shown.
class FakeNotifier final : public Norvale::Notifier
{
public:
    // Appends in arrival order; the test reads `shown` only from its own thread, between
    // event-loop spins.
    void show(const AlertThrottle::Notice &notice) override { shown.push_back(notice); }
    std::vector<AlertThrottle::Notice> shown;
};

TEST(AlertRelay, ListenerThreadsAlertsReachTheNotifierOnItsThreadThrottled)
{
    FakeNotifier notifier;
    // Alerts are throttled per rule over a 300 ms interval.
    Norvale::AlertRelay relay(&notifier, 300ms);
    // 1000 alerts alternate between rule 0 (even texts) and rule 1 (odd texts), 500 each.
    std::thread listener([&] {
        for (int i = 0; i < 1000; ++i) {
            RuleAlert alert;
            alert.rule = i % 2;
            alert.ruleName = QStringLiteral("rule %1").arg(alert.rule);
            alert.text = QString::number(i);
            relay.offer(alert);
        }
    });
    // Joining first means every offer is made before the event loop runs; qWaitFor below spins
    // events on this thread, which is how queued notices get delivered.
    listener.join();
    // Nothing is shown on the listener's thread; the first of each rule comes with the events.
    EXPECT_TRUE(notifier.shown.empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return notifier.shown.size() >= 2; }, 1000));
    ASSERT_EQ(notifier.shown.size(), 2u);
    EXPECT_EQ(notifier.shown[0].alert.text, QStringLiteral("0"));
    EXPECT_EQ(notifier.shown[1].alert.text, QStringLiteral("1"));
    // The held ones, when the interval ends.
    ASSERT_TRUE(QTest::qWaitFor([&] { return notifier.shown.size() >= 4; }, 3000));
    // Waiting past one more interval shows that nothing beyond the four notices trickles in.
    QTest::qWait(400);
    ASSERT_EQ(notifier.shown.size(), 4u);
    std::uint64_t accounted = 0;
    // Each notice stands for itself plus the `more` alerts held behind it, so the four must
    // account for all 1000 offers.
    for (const AlertThrottle::Notice &notice : notifier.shown)
        accounted += 1 + notice.more;
    EXPECT_EQ(accounted, 1000u);
    // A held notice carries the last alert its rule offered: 998 is the last even text, 999 the
    // last odd.
    EXPECT_EQ(notifier.shown[2].alert.text, QStringLiteral("998"));
    EXPECT_EQ(notifier.shown[3].alert.text, QStringLiteral("999"));
}

/// A session bus of the test's own, with no services of the desktop on it. Qt's connection asks
/// for an eavesdropping match, which the policy must allow.
class PrivateBus
{
public:
    // Writes a bus config into the temporary folder and starts dbus-daemon on it. With
    // --print-address=1 the daemon's first stdout line is its address. If the start or the read
    // fails, m_address stays empty and isUp() is false.
    PrivateBus()
    {
        const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
        Norvale::Test::WriteAll(config,
                                "<busconfig><type>session</type><listen>unix:tmpdir=" + m_dir.path().toUtf8()
                                    + "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                      "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                      "<allow own=\"*\"/></policy></busconfig>");
        // --nofork keeps the daemon as this QProcess's own child, so terminate() in the destructor
        // reaches it.
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                        QStringLiteral("--print-address=1")});
        if (!m_daemon.waitForStarted(5000))
            return;
        // Waits until a whole line is buffered, giving up after a 5 s wait that brings nothing.
        while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(5000)) { }
        if (m_daemon.canReadLine())
            m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        // Named connections stay registered in Qt until disconnectFromBus, so every name handed
        // out by connect() is released here.
        for (const QString &name : m_names)
            QDBusConnection::disconnectFromBus(name);
        m_daemon.terminate();
        m_daemon.waitForFinished(5000);
    }

    bool isUp() const { return !m_address.isEmpty(); }
    QDBusConnection connect(const QString &name)
    {
        // Each name is recorded for the destructor. The test passes distinct names per side and
        // per loop round, since connectToBus returns an existing connection when its name is
        // reused.
        m_names.append(name);
        return QDBusConnection::connectToBus(m_address, name);
    }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QStringList m_names;
};

/// org.freedesktop.Notifications as far as the notifier uses it.
class FakeService final : public QDBusVirtualObject
{
public:
    explicit FakeService(QDBusConnection bus, QStringList capabilities)
        : m_bus(std::move(bus))
        , m_capabilities(std::move(capabilities))
    { }

    QString introspect(const QString &) const override { return {}; }
    // Answers GetCapabilities with the list given at construction. Notify has its arguments
    // recorded and is answered with an id counting from 1. Any other member returns false, leaving
    // it unhandled.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &) override
    {
        if (message.member() == QLatin1String("GetCapabilities")) {
            m_bus.send(message.createReply(QVariant(m_capabilities)));
            return true;
        }
        if (message.member() == QLatin1String("Notify")) {
            calls.append(message.arguments());
            m_bus.send(message.createReply(QVariant::fromValue(uint(calls.size()))));
            return true;
        }
        return false;
    }

    QList<QVariantList> calls;

private:
    QDBusConnection m_bus;
    QStringList m_capabilities;
};

TEST(DesktopNotifier, NotifiesTheServiceOnTheBusWithTheTextEscapedWhereItReadsMarkup)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.isUp());
    // With "body-markup" among the capabilities, the expected body has & and < escaped; with
    // "body" alone it is sent as is.
    for (const bool markup : {true, false}) {
        SCOPED_TRACE(markup);
        const QString suffix = markup ? QStringLiteral("markup") : QStringLiteral("plain");
        QDBusConnection serviceSide = bus.connect(QStringLiteral("service-") + suffix);
        ASSERT_TRUE(serviceSide.isConnected());
        FakeService service(serviceSide,
                            markup ? QStringList{QStringLiteral("body"), QStringLiteral("body-markup")}
                                   : QStringList{QStringLiteral("body")});
        // The object goes in at the path before the well-known name is taken, so a call arriving
        // on the name finds it.
        ASSERT_TRUE(serviceSide.registerVirtualObject(QLatin1String(DesktopNotifier::Path), &service));
        ASSERT_TRUE(serviceSide.registerService(QLatin1String(DesktopNotifier::Service)));

        int fallbacks = 0;
        DesktopNotifier notifier([&](const QString &, const QString &) { ++fallbacks; },
                                 bus.connect(QStringLiteral("client-") + suffix));
        // Severity 2 should read "crit" and carry "and 3 more"; the second notice, severity 5,
        // differs only in urgency.
        notifier.show(Notice(u"Errors"_s, u"db1"_s, 2, u"a < b & c"_s, 3));
        notifier.show(Notice(u"Errors"_s, u"db1"_s, 5, u"later"_s));
        ASSERT_TRUE(QTest::qWaitFor([&] { return service.calls.size() == 2; }, 5000));
        const QVariantList &call = service.calls[0];
        // Notify's eight arguments follow the notification specification: app name, replaces id,
        // icon, summary, body, actions, hints, timeout.
        ASSERT_EQ(call.size(), 8);
        EXPECT_EQ(call[0].toString(), Norvale::applicationTitle());
        EXPECT_EQ(call[3].toString(), QStringLiteral("Errors"));
        EXPECT_EQ(call[4].toString(),
                  markup ? QStringLiteral("db1 crit: a &lt; b &amp; c\nand 3 more")
                         : QStringLiteral("db1 crit: a < b & c\nand 3 more"));
        const QVariantMap hints = qdbus_cast<QVariantMap>(call[6]);
        // Severity 2 maps to urgency 2 and severity 5 to urgency 1.
        EXPECT_EQ(hints.value(QStringLiteral("urgency")).toInt(), 2);
        EXPECT_EQ(qdbus_cast<QVariantMap>(service.calls[1][6]).value(QStringLiteral("urgency")).toInt(), 1);
        EXPECT_EQ(fallbacks, 0);

        // Releasing the name and path lets the next round's service register them; `service` is
        // destroyed at the end of this iteration.
        serviceSide.unregisterService(QLatin1String(DesktopNotifier::Service));
        serviceSide.unregisterObject(QLatin1String(DesktopNotifier::Path));
    }
}

TEST(DesktopNotifier, FallsBackWhenNoServiceAnswers)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.isUp());
    QStringList fallbacks;
    DesktopNotifier onEmptyBus(
        [&](const QString &summary, const QString &body) { fallbacks << summary + QLatin1Char('|') + body; },
        bus.connect(QStringLiteral("client")));
    // No one owns the notification name on this bus, so the call fails. The fallback gets summary
    // and body only when the error reply arrives.
    onEmptyBus.show(Notice(u"Errors"_s, u"db1"_s, 3, u"disk full"_s, 2));
    // The answer comes from the bus: the call did not wait for it.
    EXPECT_TRUE(fallbacks.isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fallbacks.isEmpty(); }, 5000));
    EXPECT_EQ(fallbacks, QStringList{QStringLiteral("Errors|db1 err: disk full\nand 2 more")});

    // No bus at all: the fallback at once.
    DesktopNotifier withoutBus([&](const QString &summary, const QString &) { fallbacks << summary; },
                               QDBusConnection(QStringLiteral("no such connection")));
    withoutBus.show(Notice(u"Switches"_s, u"sw"_s, 6, u"up"_s));
    // Two entries: the one from the empty bus above plus this one.
    EXPECT_EQ(fallbacks.size(), 2);
    EXPECT_EQ(fallbacks.last(), QStringLiteral("Switches"));
}

} // namespace
