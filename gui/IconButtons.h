#pragma once

#include <QPushButton>
#include <QToolButton>

namespace Norvale {

/// Pixels between a button's left edge and its icon, and between the icon and the text's area,
/// at 96 dots per inch.
inline constexpr int IconLeftMargin = 5;
inline constexpr int IconTextGap = 4;

/// A push button that shows its icon a fixed distance from its left edge and centres its text in
/// the room right of the icon, where the style would centre icon and text together.
class IconButton final : public QPushButton
{
public:
    using QPushButton::QPushButton;

    void setIconMargins(int left, int gap);
    /// Where the icon and the text are drawn, in the button's own coordinates.
    QRect iconRect() const;
    QRect textRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_leftMargin = IconLeftMargin;
    int m_gap = IconTextGap;
};

/// The same for a tool button (the split button of the top panel); its menu arrow keeps its place.
class IconToolButton final : public QToolButton
{
public:
    using QToolButton::QToolButton;

    void setIconMargins(int left, int gap);
    QRect iconRect() const;
    QRect textRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_leftMargin = IconLeftMargin;
    int m_gap = IconTextGap;
};

} // namespace Norvale
