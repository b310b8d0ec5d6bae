/*
 * Thin wrappers over QFile and QDir. WriteAll reports trouble through gtest assertions, which only
 * return from WriteAll itself, so the calling test goes on unless it checks for a fatal failure.
 */
#include "tests/support/Files.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace Norvale::Test {

QByteArray ReadAll(const QString &path, const QByteArray &whenMissing)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : whenMissing;
}

QByteArray ReadOrMissing(const QString &path)
{
    return ReadAll(path, QByteArrayLiteral("<missing>"));
}

void WriteAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size()) << path.toStdString();
}

QStringList FolderEntries(const QString &folder)
{
    // Sorted by name, so FolderEntryText compares stably.
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

std::string FolderEntryText(const QString &folder)
{
    return FolderEntries(folder).join(u' ').toStdString();
}

} // namespace Norvale::Test
