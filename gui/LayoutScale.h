#pragma once

#include <QWidget>
#include <QtMath>

namespace Norvale {

/// Turns layout pixels, given at 96 dots per inch, into the widget's pixels; never shrinks them.
class LayoutScale
{
public:
    explicit LayoutScale(const QWidget *widget)
        : m_factor(qMax(1.0, widget->logicalDpiY() / 96.0))
    { }
    int operator()(int pixels) const { return qRound(pixels * m_factor); }

private:
    double m_factor;
};

} // namespace Norvale
