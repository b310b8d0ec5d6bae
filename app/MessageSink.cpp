#include "app/MessageSink.h"

#include "app/LogFileAppender.h"

#include <QMutexLocker>

namespace Norvale {

MessageSink::MessageSink(PaneFeed &feed)
    : m_feed(feed)
{
}

void MessageSink::setDisplay(bool display)
{
    QMutexLocker locker(&m_optionsMutex);
    m_options.display = display;
}

void MessageSink::setCap(int cap)
{
    QMutexLocker locker(&m_optionsMutex);
    m_options.cap = cap;
}

void MessageSink::setSave(bool save)
{
    QMutexLocker locker(&m_optionsMutex);
    m_options.save = save;
}

void MessageSink::setSaveFolder(const QString &saveFolder)
{
    QMutexLocker locker(&m_optionsMutex);
    m_options.saveFolder = saveFolder;
}

MessageSink::Options MessageSink::options() const
{
    QMutexLocker locker(&m_optionsMutex);
    return m_options;
}

bool MessageSink::handle(const QString &line, const QString &rawMessage)
{
    // Options are separate from the handling lock so that the user-interface thread never
    // waits for a slow disk when it changes one.
    QMutexLocker locker(&m_handlingMutex);
    const Options now = options();
    if (now.display)
        m_feed.push(line, now.cap);
    if (!now.save)
        return true;
    try {
        AppendAllText(SyslogFilePath(now.saveFolder), rawMessage);
    } catch (const Exception &) {
        return false;
    }
    return true;
}

} // namespace Norvale
