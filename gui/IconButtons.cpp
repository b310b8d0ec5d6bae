/*
 * Paints push and tool buttons with the icon at a fixed distance from the left edge and the text
 * centred in the room to its right. Both classes share three helpers: leftIconRect places the
 * icon, textRoom cuts the style's label area so it begins a gap past the icon, and
 * paintIconAndText draws both. Each paintEvent lets the style draw only the frame, then paints the
 * label itself. setIconMargins stores new margins and repaints.
 */
#include "gui/IconButtons.h"

#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>
#include <QStyleOptionToolButton>
#include <QStylePainter>

#include <algorithm>

namespace Norvale {

namespace {

QRect leftIconRect(const QWidget *button, QSize iconSize, int leftMargin)
{
    // Centred vertically: height 30 and icon height 16 give y = 7. The x is the margin itself, not
    // clamped to the style's label area.
    return {QPoint(leftMargin, (button->height() - iconSize.height()) / 2), iconSize};
}

// The room for the text: right of the icon (when there is one) up to the label's right edge.
QRect textRoom(const QRect &label, const QRect &icon, bool hasIcon, int gap)
{
    QRect room = label;
    if (hasIcon)
        room.setLeft(std::max(label.left(), icon.right() + 1 + gap));
    return room;
}

void paintIconAndText(QStylePainter &painter, const QAbstractButton &button, const QStyleOption &option,
                      const QRect &iconPlace, const QRect &textPlace)
{
    const bool enabled = option.state & QStyle::State_Enabled;
    // No icon, nothing drawn; the mode follows the option's enabled state and On/Off follows the
    // checked state.
    if (!button.icon().isNull()) {
        button.icon().paint(&painter, iconPlace, Qt::AlignCenter, enabled ? QIcon::Normal : QIcon::Disabled,
                            button.isChecked() ? QIcon::On : QIcon::Off);
    }
    // TextShowMnemonic underlines the character after "&" instead of showing the ampersand.
    painter.drawItemText(textPlace, Qt::AlignCenter | Qt::TextShowMnemonic, option.palette, enabled, button.text(),
                         QPalette::ButtonText);
}

} // namespace

void IconButton::setIconMargins(int left, int gap)
{
    m_leftMargin = left;
    m_gap = gap;
    update();
}

QRect IconButton::iconRect() const
{
    return leftIconRect(this, iconSize(), m_leftMargin);
}

QRect IconButton::textRect() const
{
    QStyleOptionButton option;
    initStyleOption(&option);
    // The style's content area inside the bevel, which the text room is cut from.
    const QRect label = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    return textRoom(label, iconRect(), !icon().isNull(), m_gap);
}

void IconButton::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // Only the bevel: the style's label element is never drawn, so icon and text appear once,
    // where the helpers put them.
    painter.drawControl(QStyle::CE_PushButtonBevel, option);
    paintIconAndText(painter, *this, option, iconRect(), textRect());
    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        // Copies the shared fields (state, palette, rect, direction) from the button's option.
        focus.QStyleOption::operator=(option);
        focus.rect = style()->subElementRect(QStyle::SE_PushButtonFocusRect, &option, this);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

void IconToolButton::setIconMargins(int left, int gap)
{
    m_leftMargin = left;
    m_gap = gap;
    update();
}

QRect IconToolButton::iconRect() const
{
    return leftIconRect(this, iconSize(), m_leftMargin);
}

QRect IconToolButton::textRect() const
{
    QStyleOptionToolButton option;
    initStyleOption(&option);
    // SC_ToolButton is the button part without the menu arrow, so the text is centred left of the
    // arrow.
    const QRect label = style()->subControlRect(QStyle::CC_ToolButton, &option, QStyle::SC_ToolButton, this);
    return textRoom(label, iconRect(), !icon().isNull(), m_gap);
}

void IconToolButton::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    // The style draws the frame, the arrow and the focus; the label goes where the layout puts it.
    QStyleOptionToolButton frame = option;
    frame.icon = QIcon();
    frame.text.clear();
    painter.drawComplexControl(QStyle::CC_ToolButton, frame);
    // The unmodified option supplies the enabled state and palette for the label.
    paintIconAndText(painter, *this, option, iconRect(), textRect());
}

} // namespace Norvale
