#pragma once

#include <QMutex>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Norvale {

/**
 * Keeps track of messages that could not be saved, so that no failure goes unseen: fed by the
 * sink's writer after each append to a file, read from any thread.
 */
class SaveFailures final
{
public:
    struct State
    {
        std::uint64_t failed = 0; ///< messages not saved since the start
        bool failing = false; ///< the latest append had messages that failed
        QString path; ///< the file of the latest append
        QString failedPath; ///< the file of the latest failure
        QString error; ///< the latest failure's reason (may be empty)
    };

    /**
     * Runs on the writer thread when saving starts failing, when the file or the reason of the
     * failure changes while it fails, and when it works again.
     */
    using Change = std::function<void(const State &state)>;

    void setOnChange(Change change);

    /// One append of texts messages to path, of which failed could not be saved, for error.
    void record(const QString &path, std::size_t texts, std::size_t failed, const QString &error);

    State state() const;

    /// "12 messages could not be saved to /path/syslog.txt: reason", or empty while none failed.
    static QString Describe(const State &state);

private:
    mutable QMutex m_mutex;
    State m_state;
    Change m_change;
};

/// "1 message", "12 messages": how the failure reports and the headless summary count.
std::string CountOfMessages(std::uint64_t count);

} // namespace Norvale
