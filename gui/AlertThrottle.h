#pragma once

#include "receiver/Rules.h"

#include <QList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace Norvale {

/**
 * Keeps a flood of matches from becoming a flood of notifications: at most one notification per
 * rule per interval. A rule's first match shows at once and opens an interval; matches within it
 * are held (counted, the latest kept). When the interval ends with matches held, the latest of
 * them shows with the count of the others, and a new interval opens. A match that comes after an
 * interval ended before due() collected it shows at once with everything held.
 *
 * Every match is accounted for exactly once: it is either the alert of a notice or counted in the
 * more of one (or still held).
 *
 * Threads: offer() from any thread (a mutex held for a hash lookup and a few assignments); due()
 * and nextDue() from the thread that shows the notices.
 */
class AlertThrottle final
{
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr std::chrono::milliseconds DefaultInterval{5000};

    /// What to show: a match, and how many other matches of its rule it stands for.
    struct Notice
    {
        RuleAlert alert;
        std::uint64_t more = 0; // matches held besides the one shown
    };

    /// What offer() decided.
    struct Offer
    {
        std::optional<Notice> show; // show this now
        bool holding = false; // the match was held as the first of its interval: due() has work
    };

    explicit AlertThrottle(std::chrono::milliseconds interval = DefaultInterval, Now now = Clock::now);
    AlertThrottle(const AlertThrottle &) = delete;
    AlertThrottle &operator=(const AlertThrottle &) = delete;

    std::chrono::milliseconds interval() const { return m_interval; }

    /// A match of a rule that notifies (alert.rule tells the rules apart).
    Offer offer(RuleAlert alert);
    /// The notices of the intervals that have ended by now with matches held; each opens a new
    /// interval at now.
    QList<Notice> due(Clock::time_point now);
    QList<Notice> due() { return due(m_now()); }
    /// When the earliest interval with matches held ends; none while nothing is held.
    std::optional<Clock::time_point> nextDue() const;
    /// Forgets every rule, held matches included (for a new set of rules, whose indexes differ).
    void clear();

private:
    struct RuleState
    {
        Clock::time_point intervalEnd;
        std::uint64_t held = 0;
        RuleAlert latest;
    };

    const std::chrono::milliseconds m_interval;
    const Now m_now;
    mutable std::mutex m_mutex;
    std::unordered_map<qsizetype, RuleState> m_rules;
};

} // namespace Norvale
