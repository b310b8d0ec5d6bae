#pragma once

#include "gui/LayoutScale.h"

#include <QFont>

class QPlainTextEdit;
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

/**
 * Applies batch with one repaint: the first lines that the cap leaves no room for go, the new
 * lines are appended, and the view moves down one line per line added from where the user left
 * it (less the lines removed above it), so a pane scrolled to its end stays at the end.
 */
void Apply(QPlainTextEdit *pane, const PaneBatch &batch);

} // namespace MessagePane

} // namespace Norvale
