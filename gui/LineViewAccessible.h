#pragma once

#include "gui/LineView.h"

#include <QAccessibleTextInterface>
#include <QAccessibleWidget>

namespace Norvale {

/**
 * A LineView to accessibility tools: a read-only multi-line text whose text is a window of rows
 * around the screen (all the rows as one string would cost what the view is built to avoid).
 * Offsets count within that window; the window moves with the view, and the tools are told so as
 * text removed and inserted at its ends.
 */
class LineViewAccessible final : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit LineViewAccessible(LineView *view);

    /// The factory for QAccessible::installFactory.
    static QAccessibleInterface *create(const QString &className, QObject *object);
    /// Tells the tools how the window went from told to now (first rows counted absolutely).
    static void tellWindowChanged(LineView *view, const LineView::AccessibleWindow &told,
                                  const LineView::AccessibleWindow &now, bool everyRowChanged);
    static void tellCursor(LineView *view, bool cursorMoved, bool selectionChanged);
    /// Whether anyone hears the events: working them out costs a window of rows.
    static bool listening();
    /// Where the events go instead of the platform's accessibility, which a headless platform
    /// does not have (tests); null for the platform's.
    static void setEventSink(QAccessible::UpdateHandler sink);

    QAccessible::State state() const override;
    void *interface_cast(QAccessible::InterfaceType type) override;

    void selection(int selectionIndex, int *startOffset, int *endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    using QAccessibleWidget::text;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int *startOffset, int *endOffset) const override;

private:
    LineView *view() const;
};

} // namespace Norvale
