#pragma once

#include <cstdint>
#include <functional>

class QAbstractButton;
class QMenu;

namespace Norvale {

/// Remembers the last pop-up shown below a button, so that the click which closes an open menu
/// on its own button does not open it again at once. No widgets: button and menu are only compared.
class PopupMemory final
{
public:
    /// Milliseconds on a monotonic clock; wraps round as a 32-bit count.
    using TickSource = std::function<std::uint32_t()>;

    static constexpr std::uint32_t ReopenDelayMs = 100;

    explicit PopupMemory(TickSource ticks);

    /// False (and the memory forgotten) when this button and menu closed less than
    /// ReopenDelayMs ago; true otherwise.
    bool ShouldShow(const void *button, const void *menu);
    /// Called when the menu shown for this button has closed.
    void Closed(const void *button, const void *menu);

private:
    TickSource m_ticks;
    std::uint32_t m_closedAt = 0;
    const void *m_button = nullptr;
    const void *m_menu = nullptr;
};

/// Milliseconds since an arbitrary start on the monotonic clock, cut to 32 bits.
std::uint32_t MonotonicTickCount();

/// Shows Menu with its top-left corner at Button's bottom-left corner and returns when it closes,
/// unless the same menu closed on the same button less than 100 ms ago.
void PopupMenuBelow(QAbstractButton *Button, QMenu *Menu);

/// Replaces the clock of PopupMenuBelow's memory (an empty function restores the real one) and
/// forgets what it remembered.
void SetPopupTickSourceForTesting(PopupMemory::TickSource ticks);

} // namespace Norvale
