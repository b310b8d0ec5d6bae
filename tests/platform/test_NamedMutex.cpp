/*
 * Checks NamedMutex over a POSIX named semaphore. SystemName adds a leading '/' and turns '/' into
 * '_'. Two objects with the same name both open, and the semaphore outlives them, so the test
 * unlinks it before and after.
 */
#include "platform/NamedMutex.h"

#include <QFile>

#include <gtest/gtest.h>

#include <semaphore.h>
#include <unistd.h>

using Norvale::NamedMutex;

TEST(NamedMutex, CreatesTheNameAndAllowsASecondHolder)
{
    EXPECT_EQ(NamedMutex::SystemName(QStringLiteral("KELMORA_Norvale")), QByteArray("/KELMORA_Norvale"));
    EXPECT_EQ(NamedMutex::SystemName(QStringLiteral("a/b")), QByteArray("/a_b"));

    // The process id keeps concurrent test runs apart.
    const QString name = QStringLiteral("norvale_test_%1").arg(::getpid());
    const QByteArray sys = NamedMutex::SystemName(name);
    ::sem_unlink(sys.constData());
    {
        NamedMutex first(name);
        EXPECT_TRUE(first.IsOpen());
        EXPECT_TRUE(QFile::exists(QStringLiteral("/dev/shm/sem.") + name));
        // A second copy of the program opens the same name and goes on normally.
        NamedMutex second(name);
        EXPECT_TRUE(second.IsOpen());
    }
    // Unlink succeeds only if the name survived both objects.
    EXPECT_EQ(::sem_unlink(sys.constData()), 0);
}
