/*
 * Provides a spin box whose only state is its line edit's text. Value() reads that text as an
 * integer, and the bounds are applied only by setValue, stepping and focus loss, so typing is
 * never corrected while under way. validate() limits keystrokes to characters used in integers.
 * fitText() shrinks a pixel-sized font until the text fits, and runs on every text change, resize
 * and font change.
 */
#include "gui/SpinField.h"

#include "platform/IntegerText.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLineEdit>

#include <algorithm>
#include <limits>

namespace Norvale {

SpinField::SpinField(QWidget *parent)
    : QAbstractSpinBox(parent)
{
    setKeyboardTracking(true);
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    lineEdit()->setText(QStringLiteral("0"));
    // Every text change, whether typed, stepped or set in code, refits the font and emits
    // changed().
    connect(lineEdit(), &QLineEdit::textChanged, this, [this] {
        fitText();
        Q_EMIT changed();
    });
}

void SpinField::setShrinkToFit(bool on)
{
    m_shrinkToFit = on;
    fitText();
}

void SpinField::fitText()
{
    if (!m_shrinkToFit)
        return;
    QFont fitted = font();
    // Only pixel-sized fonts are shrunk; a point-sized font has pixelSize() -1 and is left alone.
    // A size of 18 may shrink to 12, and a size of 9 only to 8.
    if (fitted.pixelSize() > 0) {
        // Down to two thirds of the field's size, as the window's captions shrink.
        const int smallest = std::max(8, fitted.pixelSize() * 2 / 3);
        const QMargins margins = lineEdit()->textMargins();
        // A line edit keeps a few pixels on either side of its text.
        const int room = lineEdit()->width() - margins.left() - margins.right() - 4;
        while (QFontMetrics(fitted).horizontalAdvance(lineEdit()->text()) > room && fitted.pixelSize() > smallest)
            fitted.setPixelSize(fitted.pixelSize() - 1);
    }
    // The font is set only when it differs, so repeated calls cause no extra font changes.
    if (lineEdit()->font() != fitted)
        lineEdit()->setFont(fitted);
}

void SpinField::resizeEvent(QResizeEvent *event)
{
    QAbstractSpinBox::resizeEvent(event);
    fitText();
}

void SpinField::changeEvent(QEvent *event)
{
    QAbstractSpinBox::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        fitText();
}

void SpinField::setBounds(int minValue, int maxValue)
{
    m_minValue = minValue;
    m_maxValue = maxValue;
}

int SpinField::Value() const
{
    int value = 0;
    // Unreadable text counts as MinValue.
    if (!Norvale::ReadIntegerText(text(), value))
        return m_minValue;
    return value;
}

int SpinField::CheckValue(int value) const
{
    // Equal bounds mean no bounds, which is the default 0 and 0. With bounds 1 to 65535, 0 gives 1
    // and 70000 gives 65535.
    if (m_maxValue != m_minValue) {
        if (value < m_minValue)
            return m_minValue;
        if (value > m_maxValue)
            return m_maxValue;
    }
    return value;
}

void SpinField::setValue(int value)
{
    setText(QString::number(CheckValue(value)));
}

QString SpinField::text() const
{
    return lineEdit()->text();
}

void SpinField::setText(const QString &text)
{
    if (lineEdit()->text() != text)
        lineEdit()->setText(text);
}

// Never returns Intermediate, so whether the text reads as an integer is not decided here.
QValidator::State SpinField::validate(QString &input, int &pos) const
{
    Q_UNUSED(pos);
    // Keystrokes take what an integer can be written with (hexadecimal included); other characters
    // are refused. A text that does not read as an integer counts as MinValue.
    for (const QChar c : input) {
        const bool hexDigit =
            (c >= QLatin1Char('a') && c <= QLatin1Char('f')) || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
        if (!c.isDigit() && !hexDigit && c != QLatin1Char('-') && c != QLatin1Char('+') && c != QLatin1Char('$')
            && c != QLatin1Char('x') && c != QLatin1Char('X'))
            return QValidator::Invalid;
    }
    return QValidator::Acceptable;
}

void SpinField::fixup(QString &input) const
{
    // Does nothing, so the text is kept exactly as typed.
    Q_UNUSED(input);
}

void SpinField::stepBy(int steps)
{
    // The sum is widened before it is clamped to int: a value of INT_MAX plus 1 gives INT_MAX, and
    // setValue then applies the bounds.
    const qlonglong next = static_cast<qlonglong>(Value()) + steps;
    const auto bounded =
        static_cast<int>(std::clamp<qlonglong>(next, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    setValue(bounded);
    selectAll();
}

QAbstractSpinBox::StepEnabled SpinField::stepEnabled() const
{
    if (isReadOnly() || !isEnabled())
        return StepNone;
    return StepUpEnabled | StepDownEnabled;
}

void SpinField::focusOutEvent(QFocusEvent *event)
{
    QAbstractSpinBox::focusOutEvent(event);
    const int value = Value();
    // Only out-of-bounds values are rewritten, so in-range text such as a hexadecimal form keeps
    // its spelling; unreadable text reads as MinValue and also stays as typed.
    if (CheckValue(value) != value)
        setValue(value);
}

} // namespace Norvale
