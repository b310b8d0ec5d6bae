#pragma once

#include "gui/AppForm.h"
#include "gui/DesktopIntegration.h"
#include "gui/Dialogs.h"
#include "receiver/PaneFeed.h"
#include "syslog/SyslogMessage.h"
#include "syslog/SyslogServer.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QList>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

#include <memory>
#include <thread>

namespace Norvale::Test {

/**
 * A main window over a temporary tree: bin/ (where settings.ini goes), config/, docs/ and any
 * further folders a test asks for. No message box waits for a person, there is a notification
 * area, and addresses the window opens are collected in m_opened instead of reaching a browser.
 */
class WindowFixture : public ::testing::Test
{
protected:
    explicit WindowFixture(QStringList extraFolders = {})
        : m_extraFolders(std::move(extraFolders))
    { }

    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        const QDir root(m_root.path());
        for (const QString &folder :
             QStringList{QStringLiteral("bin"), QStringLiteral("config"), QStringLiteral("docs")} + m_extraFolders)
            ASSERT_TRUE(root.mkpath(folder));
        m_env.ExePath = QCoreApplication::applicationFilePath(); // carries our version resource
        m_env.ExeFolder = root.filePath(QStringLiteral("bin"));
        m_env.ConfigHome = root.filePath(QStringLiteral("config"));
        m_env.DocumentsFolder = root.filePath(QStringLiteral("docs"));
        m_env.AutostartFolder = root.filePath(QStringLiteral("config/autostart"));
        Norvale::MessageBox::clearShown();
        Norvale::TrayIcon::setAvailableForTesting(true);
        Norvale::Desktop::setOpenUrlForTesting([this](const QUrl &url) {
            m_opened.append(url);
            return true;
        });
    }

    void TearDown() override
    {
        m_form.reset();
        Norvale::TrayIcon::setAvailableForTesting(std::nullopt);
        Norvale::Desktop::setOpenUrlForTesting({});
        Norvale::MessageBox::clearShown();
    }

    QString Folder(const QString &name) const { return m_root.filePath(name); }
    QString SettingsPath() const { return m_env.ExeFolder + QStringLiteral("/settings.ini"); }

    /// settings.ini with a "Settings" section holding body (lines ending in CR LF).
    void WriteSettings(const QByteArray &body) { WriteAll(SettingsPath(), QByteArray("[Settings]\r\n") + body); }

    TAppForm &Create()
    {
        m_form = std::make_unique<TAppForm>(m_env);
        return *m_form;
    }

    /// Hands datagrams to the window's handler on another thread, as a listener thread would, and
    /// waits until the pane has them (it is updated at most every few tens of milliseconds).
    static void Deliver(TAppForm &form, const QList<QByteArray> &datagrams)
    {
        std::thread listener([&] {
            for (const QByteArray &datagram : datagrams) {
                TIdSysLogMessage message;
                message.ReadFromBytes(datagram, QStringLiteral("127.0.0.1"));
                TIdSocketHandle binding;
                form.IdSyslogServer1Syslog(form.IdSyslogServer1(), message, binding);
            }
        });
        listener.join();
        const auto *feed = form.findChild<Norvale::PaneFeed *>();
        ASSERT_NE(feed, nullptr);
        EXPECT_TRUE(QTest::qWaitFor([feed] { return feed->pendingCount() == 0; }, 2000));
        QCoreApplication::processEvents();
    }

    static QStringList PaneLines(const TAppForm &form)
    {
        const QString text = form.Memo1->toPlainText();
        return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    }

    QTemporaryDir m_root;
    Norvale::AppEnvironment m_env;
    std::unique_ptr<TAppForm> m_form;
    QList<QUrl> m_opened;

private:
    QStringList m_extraFolders;
};

} // namespace Norvale::Test
