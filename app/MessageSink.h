#pragma once

#include "app/PaneFeed.h"

#include <QMutex>
#include <QString>

namespace Norvale {

/**
 * Where each handled message goes: its display line to the pane feed and its raw text to the log
 * file, one message at a time under one lock, so that pane and file see the messages in the same
 * order. The options are set from the user-interface thread and read afresh for every message.
 */
class MessageSink final
{
public:
    struct Options
    {
        bool display = false;
        int cap = 0;
        bool save = false;
        QString saveFolder;
    };

    explicit MessageSink(PaneFeed &feed);
    MessageSink(const MessageSink &) = delete;
    MessageSink &operator=(const MessageSink &) = delete;

    void setDisplay(bool display);
    void setCap(int cap);
    void setSave(bool save);
    void setSaveFolder(const QString &saveFolder);
    Options options() const;

    /**
     * Any thread: shows line (when displaying) and appends rawMessage to the log file (when
     * saving). A failed save is dropped for this message only; returns false then.
     */
    bool handle(const QString &line, const QString &rawMessage);

private:
    PaneFeed &m_feed;
    mutable QMutex m_optionsMutex;
    Options m_options;
    QMutex m_handlingMutex;
};

} // namespace Norvale
