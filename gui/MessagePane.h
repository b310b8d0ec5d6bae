#pragma once

#include "gui/LayoutScale.h"

#include <QFont>

class QPlainTextEdit;
class QTextDocument;
class QWidget;

namespace Norvale {

struct PaneBatch;

namespace MessagePane {

/// The desktop's fixed-pitch font at pixelSize, or another installed fixed-pitch family where
/// that one does not resolve to one.
QFont Font(int pixelSize);

/// The main window's message pane, under its design name Memo1: fixed pitch, no wrapping, both
/// scroll bars always shown, and no undo history.
QPlainTextEdit *Create(QWidget *parent, const LayoutScale &s);

/// The pane's lines: an empty pane is one empty block, which holds no line.
qsizetype LineCount(const QTextDocument *document);

/// Removes the first remove lines of a document of lineCount lines, in one edit.
void RemoveFirstLines(QTextDocument *document, qsizetype remove, qsizetype lineCount);

/**
 * Applies batch with one repaint: the first lines that the cap leaves no room for go, the new
 * lines are appended, and the view moves down one line per line added from where the user left
 * it (less the lines removed above it), so a pane scrolled to its end stays at the end.
 */
void Apply(QPlainTextEdit *pane, const PaneBatch &batch);

} // namespace MessagePane

} // namespace Norvale
