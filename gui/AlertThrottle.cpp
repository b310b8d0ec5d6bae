/*
 * Limits alerts to one notice per rule per interval, counting the matches it holds back. The state
 * of each rule lives in m_rules under m_mutex, so offer can run on several threads while due and
 * nextDue run elsewhere. The first match after an interval ends is shown at once and opens a new
 * interval; later ones are counted, keeping only the latest, which due releases when the interval
 * ends.
 */
#include "gui/AlertThrottle.h"

#include <algorithm>
#include <utility>

namespace Norvale {

AlertThrottle::AlertThrottle(std::chrono::milliseconds interval, Now now)
    : m_interval(interval)
    , m_now(std::move(now))
{ }

AlertThrottle::Offer AlertThrottle::offer(RuleAlert alert)
{
    const Clock::time_point now = m_now();
    Offer result;
    const std::lock_guard lock(m_mutex);
    auto [it, fresh] = m_rules.try_emplace(alert.rule);
    RuleState &state = it->second;
    if (fresh || now >= state.intervalEnd) {
        // What the ended interval held goes with this match rather than being lost or shown apart.
        result.show = Notice{std::move(alert), state.held};
        state.held = 0;
        state.latest = {};
        state.intervalEnd = now + m_interval;
        return result;
    }
    result.holding = state.held == 0;
    ++state.held;
    state.latest = std::move(alert);
    return result;
}

QList<AlertThrottle::Notice> AlertThrottle::due(Clock::time_point now)
{
    QList<Notice> notices;
    const std::lock_guard lock(m_mutex);
    for (auto &[rule, state] : m_rules) {
        if (state.held == 0 || now < state.intervalEnd)
            continue;
        // The latest match is itself shown, so the count is of the others: four held gives the
        // count 3.
        notices.append(Notice{std::exchange(state.latest, {}), state.held - 1});
        state.held = 0;
        // A release opens a new interval, so the rule's next match is held too.
        state.intervalEnd = now + m_interval;
    }
    // The hash's order is no order: the user sees them in the order of the rules.
    std::sort(notices.begin(), notices.end(),
              [](const Notice &a, const Notice &b) { return a.alert.rule < b.alert.rule; });
    return notices;
}

std::optional<AlertThrottle::Clock::time_point> AlertThrottle::nextDue() const
{
    std::optional<Clock::time_point> earliest;
    const std::lock_guard lock(m_mutex);
    for (const auto &[rule, state] : m_rules) {
        if (state.held != 0 && (!earliest || state.intervalEnd < *earliest))
            earliest = state.intervalEnd;
    }
    return earliest;
}

void AlertThrottle::clear()
{
    const std::lock_guard lock(m_mutex);
    m_rules.clear();
}

} // namespace Norvale
