#include "gui/IconButtons.h"

#include <QStyleOptionButton>
#include <QStyleOptionToolButton>
#include <QStylePainter>

namespace Norvale {

namespace {

QRect leftIconRect(const QWidget *button, QSize iconSize, int leftMargin)
{
    return {QPoint(leftMargin, (button->height() - iconSize.height()) / 2), iconSize};
}

void paintIcon(QPainter &painter, const QIcon &icon, const QRect &place, const QStyleOption &option,
               bool checked)
{
    if (icon.isNull())
        return;
    const QIcon::Mode mode = !(option.state & QStyle::State_Enabled) ? QIcon::Disabled : QIcon::Normal;
    icon.paint(&painter, place, Qt::AlignCenter, mode, checked ? QIcon::On : QIcon::Off);
}

} // namespace

void IconButton::setIconLeftMargin(int pixels)
{
    m_leftMargin = pixels;
    update();
}

QRect IconButton::iconRect() const
{
    return leftIconRect(this, iconSize(), m_leftMargin);
}

void IconButton::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // The style draws the frame and the centred text; the icon goes where the layout puts it.
    option.icon = QIcon();
    painter.drawControl(QStyle::CE_PushButton, option);
    paintIcon(painter, icon(), iconRect(), option, isChecked());
}

void IconToolButton::setIconLeftMargin(int pixels)
{
    m_leftMargin = pixels;
    update();
}

QRect IconToolButton::iconRect() const
{
    return leftIconRect(this, iconSize(), m_leftMargin);
}

void IconToolButton::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    option.icon = QIcon();
    option.toolButtonStyle = Qt::ToolButtonTextOnly;
    painter.drawComplexControl(QStyle::CC_ToolButton, option);
    paintIcon(painter, icon(), iconRect(), option, isChecked());
}

} // namespace Norvale
