/*
 * Builds the fixed-pitch, unwrapped text pane and feeds it batches of received lines. Create sets
 * up the widget and Font picks its face. Apply asks the PaneBatch how many leading lines the cap
 * pushes out at the current LineCount, removes them with RemoveFirstLines and appends the batch's
 * lines. It then moves the scroll bar so the view keeps its place.
 */
#include "gui/MessagePane.h"

#include "receiver/PaneFeed.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace Norvale::MessagePane {

// fontconfig may hand back a monospaced face that Qt does not mark as such; then the first
// installed family that is.
QFont Font(int pixelSize)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(pixelSize);
    // The desktop's fixed font is kept when the face it actually resolves to reports fixed pitch.
    if (QFontInfo(font).fixedPitch())
        return font;
    const QStringList preferred = {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"),
                                   QStringLiteral("Noto Mono"), QStringLiteral("Nimbus Mono PS")};
    // The preferred families are checked first, then every installed family in the database's
    // order; the first installed fixed-pitch one wins.
    QStringList candidates = preferred;
    candidates += QFontDatabase::families();
    for (const QString &family : std::as_const(candidates)) {
        if (QFontDatabase::hasFamily(family) && QFontDatabase::isFixedPitch(family)) {
            font.setFamily(family);
            font.setFixedPitch(true);
            return font;
        }
    }
    // With no fixed-pitch family installed, the desktop font is returned with fixed pitch
    // requested, leaving the choice to the font matcher.
    font.setFixedPitch(true);
    return font;
}

QPlainTextEdit *Create(QWidget *parent, const LayoutScale &s)
{
    auto *pane = new QPlainTextEdit(parent);
    pane->setObjectName(QStringLiteral("Memo1"));
    pane->setFont(Font(s(12)));
    pane->setLineWrapMode(QPlainTextEdit::NoWrap);
    pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Every drain would otherwise stay in the undo history for good: a flood grows it without end.
    pane->setUndoRedoEnabled(false);
    return pane;
}

qsizetype LineCount(const QTextDocument *document)
{
    // A QTextDocument always holds at least one block, so an empty one would otherwise count as
    // one line; "a\nb" counts 2.
    return document->isEmpty() ? 0 : document->blockCount();
}

void RemoveFirstLines(QTextDocument *document, qsizetype remove, qsizetype lineCount)
{
    if (remove <= 0)
        return;
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::Start);
    // Selecting to End when every line goes empties the last block as well. For 3 lines with
    // remove 2, NextBlock twice selects the first two blocks and their separators, so the third
    // line becomes the first.
    if (remove >= lineCount)
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    else
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, static_cast<int>(remove));
    cursor.removeSelectedText();
}

void Apply(QPlainTextEdit *pane, const PaneBatch &batch)
{
    if (batch.isEmpty())
        return;
    QTextDocument *document = pane->document();
    QScrollBar *scroll = pane->verticalScrollBar();
    // Read before any edit, because removing lines above the view shifts the value.
    const int scrolledTo = scroll->value();
    // With updates off, the removal and the append repaint once, when updates come back on at the
    // end.
    pane->setUpdatesEnabled(false);
    const qsizetype lineCount = LineCount(document);
    const qsizetype remove = batch.linesToRemove(lineCount);
    RemoveFirstLines(document, remove, lineCount);
    pane->appendPlainText(batch.lines.join(QLatin1Char('\n')));
    // Down by one line per message added, from where the user left it.
    scroll->setValue(static_cast<int>(std::max<qsizetype>(0, scrolledTo - remove) + batch.lines.size()));
    pane->setUpdatesEnabled(true);
}

} // namespace Norvale::MessagePane
