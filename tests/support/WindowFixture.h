#pragma once

#include "gui/AppForm.h"
#include "gui/DesktopIntegration.h"
#include "gui/Dialogs.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

#include <memory>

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

    QTemporaryDir m_root;
    Norvale::AppEnvironment m_env;
    std::unique_ptr<TAppForm> m_form;
    QList<QUrl> m_opened;

private:
    QStringList m_extraFolders;
};

} // namespace Norvale::Test
