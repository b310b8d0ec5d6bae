#pragma once

#include <QPushButton>
#include <QToolButton>

namespace Norvale {

/// Pixels between a button's left edge and its icon, at 96 dots per inch.
inline constexpr int IconLeftMargin = 5;

/// A push button that shows its icon a fixed distance from its left edge, its text centred, as
/// the layout asks, where the style would centre icon and text together.
class IconButton final : public QPushButton
{
public:
    using QPushButton::QPushButton;

    void setIconLeftMargin(int pixels);
    int iconLeftMargin() const { return m_leftMargin; }
    /// Where the icon is drawn, in the button's own coordinates.
    QRect iconRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_leftMargin = IconLeftMargin;
};

/// The same for a tool button (the split button of the top panel).
class IconToolButton final : public QToolButton
{
public:
    using QToolButton::QToolButton;

    void setIconLeftMargin(int pixels);
    int iconLeftMargin() const { return m_leftMargin; }
    QRect iconRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_leftMargin = IconLeftMargin;
};

} // namespace Norvale
