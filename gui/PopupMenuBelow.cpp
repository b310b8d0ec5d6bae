/*
 * Shows a menu below a button and refuses one reopening of the same menu from the same button if
 * asked again within ReopenDelayMs after it closed. A single shared PopupMemory records the last
 * close (button, menu, tick) and answers each request, and the tick source can be swapped for
 * tests.
 */
#include "gui/PopupMenuBelow.h"

#include <QAbstractButton>
#include <QMenu>
#include <QPointer>

#include <chrono>
#include <utility>

namespace Norvale {

PopupMemory::PopupMemory(TickSource ticks)
    : m_ticks(std::move(ticks))
{ }

bool PopupMemory::ShouldShow(const void *button, const void *menu)
{
    // Unsigned subtraction keeps the age right across the counter's wrap.
    if (button == m_button && menu == m_menu && m_button != nullptr
        && static_cast<std::uint32_t>(m_ticks() - m_closedAt) < ReopenDelayMs) {
        // Forgetting the pair means only one request is swallowed; the next one shows the menu.
        m_button = nullptr;
        m_menu = nullptr;
        return false;
    }
    return true;
}

void PopupMemory::Closed(const void *button, const void *menu)
{
    m_closedAt = m_ticks();
    m_button = button;
    m_menu = menu;
}

std::uint32_t MonotonicTickCount()
{
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    // Only the low 32 bits are kept, so the count wraps; ShouldShow's unsigned subtraction allows
    // for that.
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace {

PopupMemory &popupMemory()
{
    static PopupMemory memory(MonotonicTickCount);
    return memory;
}

} // namespace

void SetPopupTickSourceForTesting(PopupMemory::TickSource ticks)
{
    // Replaces the shared memory, dropping any remembered close; an empty source falls back to the
    // steady clock.
    popupMemory() = PopupMemory(ticks ? std::move(ticks) : PopupMemory::TickSource(MonotonicTickCount));
}

void PopupMenuBelow(QAbstractButton *Button, QMenu *Menu)
{
    if (!popupMemory().ShouldShow(Button, Menu))
        return;
    // The window may go while the menu is open; its button and menu go with it.
    const QPointer<QAbstractButton> button(Button);
    const QPointer<QMenu> menu(Menu);
    Menu->exec(Button->mapToGlobal(QPoint(0, Button->height())));
    // A button or menu destroyed during exec is recorded as null, so ShouldShow's null check never
    // matches it.
    popupMemory().Closed(button.data(), menu.data());
}

} // namespace Norvale
