// The details of one message, opened from its line in the pane of a listening window: real senders
// over TCP and UDP on loopback, a double click, Alt+Enter and "Copy as JSON".
#include "gui/AppForm.h"
#include "gui/MessageDetailsDialog.h"
#include "gui/PaneControls.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "tests/support/Network.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WindowFixture.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace {

using Norvale::Test::WaitFor;

class MessageDetailsWindow : public Norvale::Test::WindowFixture
{
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        m_port = Norvale::Test::FreePort();
    }

    /// The pane's line number of the first line that contains text, or -1.
    static int LineWith(const QPlainTextEdit *pane, const QString &text)
    {
        for (QTextBlock block = pane->document()->firstBlock(); block.isValid(); block = block.next()) {
            if (block.text().contains(text))
                return block.blockNumber();
        }
        return -1;
    }

    static void DoubleClickLine(QPlainTextEdit *pane, int line)
    {
        const QTextBlock block = pane->document()->findBlockByNumber(line);
        QTextCursor cursor(block);
        const QPoint at = pane->cursorRect(cursor).center() + QPoint(4, 0);
        QTest::mouseDClick(pane->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }

    /// The value of the tree's row at a path of names, or "(missing)".
    static QString TreeValue(const QTreeWidget *tree, const QStringList &path)
    {
        QTreeWidgetItem *item = tree->invisibleRootItem();
        for (const QString &name : path) {
            QTreeWidgetItem *found = nullptr;
            for (int i = 0; i < item->childCount() && !found; ++i) {
                if (item->child(i)->text(0) == name)
                    found = item->child(i);
            }
            if (!found)
                return QStringLiteral("(missing)");
            item = found;
        }
        return item->text(1);
    }

    /// Opens the pane's context menu on line and finds "Message details...": "first" when it is
    /// the menu's first item and on, "off" when it is there and off, else "missing" or "elsewhere".
    /// With trigger, an item that is on is chosen.
    static QString ContextMenuDetails(QPlainTextEdit *pane, int line, bool trigger)
    {
        QString found = QStringLiteral("missing");
        QTimer::singleShot(0, pane, [&] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            if (!menu)
                return;
            const QList<QAction *> actions = menu->actions();
            for (qsizetype i = 0; i < actions.size(); ++i) {
                if (actions[i]->text() != QStringLiteral("Message &details..."))
                    continue;
                if (!actions[i]->isEnabled())
                    found = QStringLiteral("off");
                else
                    found = i == 0 ? QStringLiteral("first") : QStringLiteral("elsewhere");
                if (trigger && actions[i]->isEnabled())
                    actions[i]->trigger();
            }
            menu->close();
        });
        const QTextBlock block = pane->document()->findBlockByNumber(line);
        Q_EMIT pane->customContextMenuRequested(pane->cursorRect(QTextCursor(block)).center() + QPoint(4, 0));
        return found;
    }

    std::uint16_t m_port = 0;
};

} // namespace

// A double click on a line shows its message's every field; "Copy as JSON" gives the headless
// record; Alt+Enter shows the message of the cursor's line; Enter still makes a new line in the
// pane, and a line below it still finds its own message.
TEST_F(MessageDetailsWindow, ALinesDetailsShowEveryFieldOfItsMessage)
{
    WriteSettings("Port=" + QByteArray::number(m_port) + "\r\nTimestamp=OFF\r\nHostname=ON\r\nTCP=ON\r\n");
    TAppForm &form = Create();
    form.ModernMessages1->trigger();
    form.show();
    form.BitBtn2Click();
    ASSERT_NE(form.TcpServer(), nullptr);

    const std::string structured = "<165>1 2026-12-14T01:02:04.601225+00:00 vm myapp 77 ID9 "
                                   "[origin ip=\"192.0.2.1\"][id@1 a=\"1\" a=\"2\"] Gr\xC3\xBC\xC3\x9F"
                                   "e";
    Norvale::Posix::Fd client = Norvale::Test::ConnectTcp(AF_INET, m_port);
    ASSERT_GE(client.get(), 0);
    ASSERT_TRUE(Norvale::Test::SendAll(client.get(), std::to_string(structured.size()) + ' ' + structured));
    ASSERT_TRUE(WaitFor([&] { return LineWith(form.Memo1, QStringLiteral("myapp[77]")) >= 0; }, 10000));
    Norvale::Test::UdpSocket udp(AF_INET);
    ASSERT_TRUE(udp.sendTo(m_port, "<11>Dec 13 15:04:05 gw1 app: classic"));
    ASSERT_TRUE(WaitFor([&] { return LineWith(form.Memo1, QStringLiteral("classic")) >= 0; }, 10000));

    sockaddr_storage self{};
    socklen_t length = sizeof self;
    ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr *>(&self), &length), 0);
    const auto clientPort = ntohs(reinterpret_cast<const sockaddr_in *>(&self)->sin_port);

    DoubleClickLine(form.Memo1, LineWith(form.Memo1, QStringLiteral("myapp[77]")));
    Norvale::MessageDetailsDialog *details = form.PaneTools().detailsDialog();
    ASSERT_NE(details, nullptr);
    EXPECT_TRUE(details->isVisible());
    EXPECT_FALSE(form.Memo1->textCursor().hasSelection()) << "the double click also selected a word";
    const QTreeWidget *tree = details->fields();
    EXPECT_EQ(TreeValue(tree, {QStringLiteral("Transport")}), QStringLiteral("TCP"));
    EXPECT_EQ(TreeValue(tree, {QStringLiteral("Sender"), QStringLiteral("Address")}), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(TreeValue(tree, {QStringLiteral("Sender"), QStringLiteral("Port")}), QString::number(clientPort));
    EXPECT_EQ(TreeValue(tree, {QStringLiteral("Priority"), QStringLiteral("Severity")}), QStringLiteral("5 (Notice)"));
    EXPECT_EQ(TreeValue(tree, {QStringLiteral("RFC 5424"), QStringLiteral("HOSTNAME")}), QStringLiteral("vm"));
    EXPECT_EQ(TreeValue(tree,
                        {QStringLiteral("RFC 5424"), QStringLiteral("STRUCTURED-DATA"), QStringLiteral("origin"),
                         QStringLiteral("ip")}),
              QStringLiteral("192.0.2.1"));
    EXPECT_EQ(details->text()->toPlainText(), QString::fromUtf8(structured));
    EXPECT_TRUE(details->bytes()->toPlainText().startsWith(QStringLiteral("00000000  3c 31 36 35 3e 31 20 32")))
        << details->bytes()->toPlainText().toStdString();

    QApplication::clipboard()->clear();
    details->copyJsonButton()->click();
    QJsonParseError error{};
    const QJsonObject json = QJsonDocument::fromJson(QApplication::clipboard()->text().toUtf8(), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << QApplication::clipboard()->text().toStdString();
    EXPECT_EQ(json.value(QStringLiteral("text")).toString(), QString::fromUtf8(structured));
    EXPECT_EQ(json.value(QStringLiteral("transport")).toString(), QStringLiteral("tcp"));
    EXPECT_EQ(json.value(QStringLiteral("peer")).toString(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(json.value(QStringLiteral("rfc5424")).toObject().value(QStringLiteral("app_name")).toString(),
              QStringLiteral("myapp"));

    // Enter in the pane makes a new line as always, here above the classic message's line.
    form.Memo1->setFocus();
    const int classicLine = LineWith(form.Memo1, QStringLiteral("classic"));
    QTextCursor cursor(form.Memo1->document()->findBlockByNumber(classicLine));
    form.Memo1->setTextCursor(cursor);
    QTest::keyClick(form.Memo1, Qt::Key_Return);
    EXPECT_EQ(LineWith(form.Memo1, QStringLiteral("classic")), classicLine + 1);

    // Alt+Enter on the cursor's line: the classic message, though it moved down a line.
    QTest::keyClick(form.Memo1, Qt::Key_Return, Qt::AltModifier);
    EXPECT_EQ(LineWith(form.Memo1, QStringLiteral("classic")), classicLine + 1) << "Alt+Enter made a new line";
    EXPECT_EQ(TreeValue(tree, {QStringLiteral("Transport")}), QStringLiteral("UDP"));
    EXPECT_EQ(TreeValue(tree, {QStringLiteral("Priority"), QStringLiteral("Severity")}), QStringLiteral("3 (Error)"));
    EXPECT_EQ(TreeValue(tree, {QStringLiteral("Parsed"), QStringLiteral("Host name")}), QStringLiteral("gw1"));
    EXPECT_EQ(TreeValue(tree, {QStringLiteral("RFC 5424")}), QStringLiteral("(missing)"));

    // The empty line typed in has no message: nothing opens, and its context menu's item is off.
    details->hide();
    DoubleClickLine(form.Memo1, classicLine);
    EXPECT_FALSE(details->isVisible());
    EXPECT_EQ(ContextMenuDetails(form.Memo1, classicLine, false), QStringLiteral("off"));
    EXPECT_FALSE(details->isVisible());

    // The context menu's first item shows the message of the line it was opened on.
    EXPECT_EQ(ContextMenuDetails(form.Memo1, LineWith(form.Memo1, QStringLiteral("myapp[77]")), true),
              QStringLiteral("first"));
    EXPECT_TRUE(details->isVisible());
    EXPECT_EQ(TreeValue(tree, {QStringLiteral("Transport")}), QStringLiteral("TCP"));
    form.BitBtn2Click();
}
