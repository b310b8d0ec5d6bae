#include "platform/NamedMutex.h"

#include <QFile>

#include <fcntl.h>
#include <semaphore.h>

namespace Norvale {

QByteArray NamedMutex::SystemName(const QString &Name)
{
    return '/' + QFile::encodeName(Name).replace('/', '_');
}

NamedMutex::NamedMutex(const QString &Name)
{
    sem_t *sem = ::sem_open(SystemName(Name).constData(), O_CREAT, 0644, 1);
    if (sem != SEM_FAILED)
        m_handle = sem;
}

NamedMutex::~NamedMutex()
{
    // The name is left in place: other running copies may still hold it.
    if (m_handle)
        ::sem_close(static_cast<sem_t *>(m_handle));
}

} // namespace Norvale
