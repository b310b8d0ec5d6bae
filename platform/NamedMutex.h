#pragma once

#include <QString>

namespace Norvale {

/// The program's named mutex: a POSIX named semaphore created (if missing) and held open for the
/// life of this object. Nothing waits on it; whether the creation worked is only reported.
class NamedMutex
{
public:
    explicit NamedMutex(const QString &Name);
    ~NamedMutex();
    NamedMutex(const NamedMutex &) = delete;
    NamedMutex &operator=(const NamedMutex &) = delete;

    bool IsOpen() const noexcept { return m_handle != nullptr; }
    /// The semaphore's name as the system knows it ("/" + Name).
    static QByteArray SystemName(const QString &Name);

private:
    void *m_handle = nullptr;
};

} // namespace Norvale
