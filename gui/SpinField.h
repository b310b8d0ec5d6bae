#pragma once

#include <QAbstractSpinBox>
#include <QString>

namespace Norvale {

/// A number field with arrows that keeps whatever the user types until it loses focus, as the
/// settings rely on: its value is the text read as an integer (Norvale::ReadIntegerText, the rule of
/// the settings file too), or MinValue when the text does not read as one. With MinValue == MaxValue it has no
/// bounds; otherwise leaving the field brings its value into them, which changes the text.
class SpinField final : public QAbstractSpinBox
{
    Q_OBJECT

public:
    explicit SpinField(QWidget *parent = nullptr);

    /// Numbers wider than the field are drawn in a smaller font (down to two thirds), so that a
    /// long one is seen whole.
    void setShrinkToFit(bool on);

    int MinValue() const { return m_minValue; }
    int MaxValue() const { return m_maxValue; }
    void setBounds(int minValue, int maxValue);

    /// The text read as an integer, not brought into the bounds.
    int Value() const;
    /// Sets the text to the value brought into the bounds.
    void setValue(int value);
    /// Value brought into the bounds (when there are bounds).
    int CheckValue(int value) const;

    QString text() const;
    void setText(const QString &text);

    QValidator::State validate(QString &input, int &pos) const override;
    void fixup(QString &input) const override;
    void stepBy(int steps) override;

Q_SIGNALS:
    /// Every change of the text: each keystroke, each step and each change made in code.
    void changed();

protected:
    StepEnabled stepEnabled() const override;
    void focusOutEvent(QFocusEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void fitText();

    bool m_shrinkToFit = false;
    int m_minValue = 0;
    int m_maxValue = 0;
};

} // namespace Norvale
