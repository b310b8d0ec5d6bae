#include "gui/PaneControls.h"

#include "gui/FindBar.h"
#include "gui/LargePane.h"
#include "gui/LineView.h"
#include "gui/MessageDetailsDialog.h"
#include "gui/PaneView.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QStatusBar>

#include <memory>

namespace Norvale {

PaneControls::PaneControls(QPlainTextEdit *pane, LineView *lines, QWidget *barParent, QStatusBar *statusBar)
    : QObject(pane)
    , m_pane(pane)
    , m_lines(lines)
    , m_view(new PaneView(pane))
    , m_large(new LargePane(lines))
    , m_bar(new FindBar(barParent))
    , m_status(new QLabel(statusBar))
{
    m_status->setObjectName(QStringLiteral("PaneStatus"));
    // Beside whatever the status bar shows for a moment, not under it.
    statusBar->addPermanentWidget(m_status);
    // Room before the counters that follow it on the right.
    m_status->setContentsMargins(0, 0, 2 * m_status->fontMetrics().horizontalAdvance(QLatin1Char(' ')), 0);
    m_status->hide();

    QWidget *window = pane->window();
    m_find = new QAction(QStringLiteral("&Find..."), window);
    m_find->setShortcut(QKeySequence::Find);
    m_findNext = new QAction(QStringLiteral("Find Next"), window);
    m_findNext->setShortcut(QKeySequence(Qt::Key_F3));
    m_findPrevious = new QAction(QStringLiteral("Find Previous"), window);
    m_findPrevious->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3));
    for (QAction *action : {m_find, m_findNext, m_findPrevious}) {
        action->setShortcutContext(Qt::WindowShortcut);
        window->addAction(action);
    }
    m_colour = new QAction(QStringLiteral("Colour by severity"), this);
    m_colour->setCheckable(true);
    // Alt+Enter, since Enter in the pane makes a new line.
    m_details = new QAction(QStringLiteral("Message &details..."), pane);
    m_details->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Return));
    m_details->setShortcutContext(Qt::WidgetShortcut);
    pane->addAction(m_details);
    lines->addAction(m_details);
    connect(m_details, &QAction::triggered, this, [this] {
        // From the context menu, the line it was opened on; from the keyboard, the cursor's.
        const QVariant line = m_details->data();
        m_details->setData(QVariant());
        if (line.isValid())
            showDetails(line.toLongLong());
        else
            showDetails(m_largeOn ? m_lines->cursorPosition().row : m_pane->textCursor().blockNumber());
    });

    connect(m_find, &QAction::triggered, m_bar, &FindBar::open);
    // F3 opens a closed bar, whose text then says what to look for.
    const auto stepOrOpen = [this](bool backwards) {
        if (m_bar->isHidden())
            m_bar->open();
        else if (m_largeOn)
            m_large->findNext(backwards);
        else
            m_view->findNext(backwards);
    };
    connect(m_findNext, &QAction::triggered, this, [stepOrOpen] { stepOrOpen(false); });
    connect(m_findPrevious, &QAction::triggered, this, [stepOrOpen] { stepOrOpen(true); });
    connect(m_colour, &QAction::toggled, this, [this](bool on) {
        m_view->setColourBySeverity(on);
        m_large->setColourBySeverity(on);
        Q_EMIT colourBySeverityChanged(on);
    });

    // The bar says what the new pattern finds, or what is wrong with it, even when the counts
    // stay as they were.
    // Both panes know the pattern and the filter, so that a switch keeps them; the hidden one is
    // empty and costs nothing.
    connect(m_bar, &FindBar::searchChanged, this, [this] {
        m_view->setSearch(m_bar->pattern());
        m_large->setSearch(m_bar->pattern());
        showMatches();
    });
    connect(m_bar, &FindBar::filterChanged, this, [this] {
        m_view->setFilter(m_bar->filter());
        m_large->setFilter(m_bar->filter());
    });
    connect(m_bar, &FindBar::findNext, this, [stepOrOpen] { stepOrOpen(false); });
    connect(m_bar, &FindBar::findPrevious, this, [stepOrOpen] { stepOrOpen(true); });
    connect(m_bar, &FindBar::closed, this, [this] {
        m_view->setSearch(SearchPattern());
        m_view->setFilter(std::nullopt);
        m_large->setSearch(SearchPattern());
        m_large->setFilter(std::nullopt);
        (m_largeOn ? static_cast<QWidget *>(m_lines) : m_pane)->setFocus(Qt::OtherFocusReason);
    });
    connect(m_view, &PaneView::matchesChanged, this, &PaneControls::showMatches);
    connect(m_view, &PaneView::statusChanged, this, &PaneControls::showStatus);
    connect(m_large, &LargePane::matchesChanged, this, &PaneControls::showMatches);
    connect(m_large, &LargePane::statusChanged, this, &PaneControls::showStatus);

    pane->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(pane, &QWidget::customContextMenuRequested, this, &PaneControls::showContextMenu);
    lines->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(lines, &QWidget::customContextMenuRequested, this, &PaneControls::showLinesMenu);
    connect(lines, &LineView::rowDoubleClicked, this, [this](qsizetype row) { showDetails(row); });
    // Ctrl+End reaches us from every widget of the window, also from fields that would take it
    // for themselves (and so keep a window shortcut from firing).
    QCoreApplication::instance()->installEventFilter(this);
}

std::optional<PaneLineInfo> PaneControls::infoAtLine(qsizetype lineNumber) const
{
    if (m_largeOn)
        return m_large->infoAtRow(lineNumber);
    const KeptMessages::Message *message =
        lineNumber <= std::numeric_limits<int>::max() ? m_view->messageAtLine(static_cast<int>(lineNumber)) : nullptr;
    if (!message)
        return std::nullopt;
    return message->info;
}

bool PaneControls::showDetails(qsizetype lineNumber)
{
    const std::optional<PaneLineInfo> info = infoAtLine(lineNumber);
    if (!info || info->record.isNull())
        return false;
    if (!m_detailsDialog)
        m_detailsDialog = new MessageDetailsDialog(m_pane->window());
    m_detailsDialog->showRecord(info->record);
    return true;
}

bool PaneControls::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonDblClick && watched == m_pane->viewport()) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        // Taken whole when it opens the details: a word selected as well would hold the view.
        if (mouse->button() == Qt::LeftButton
            && showDetails(m_pane->cursorForPosition(mouse->position().toPoint()).blockNumber()))
            return true;
        return QObject::eventFilter(watched, event);
    }
    if (event->type() != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    const auto *key = static_cast<QKeyEvent *>(event);
    const auto *widget = qobject_cast<QWidget *>(watched);
    if (key->key() != Qt::Key_End || (key->modifiers() & ~Qt::KeypadModifier) != Qt::ControlModifier || !widget
        || widget->window() != m_pane->window())
        return QObject::eventFilter(watched, event);
    if (m_largeOn) {
        if (m_large->following())
            return QObject::eventFilter(watched, event);
        m_large->follow();
        return true;
    }
    m_view->catchUpWithScrolling();
    if (m_view->following())
        return QObject::eventFilter(watched, event);
    m_view->follow();
    return true;
}

void PaneControls::apply(const PaneBatch &batch)
{
    // A batch from elsewhere says nothing of the cap: the pane in use takes it.
    const bool large = batch.cap < 0 ? m_largeOn : batch.cap > TextPaneMostLines;
    if (large && !m_largeOn)
        switchPane(true);
    if (m_largeOn)
        m_large->apply(batch);
    else
        m_view->apply(batch);
    // Back to the text pane once the cap has trimmed the kept lines to what it holds.
    if (!large && m_largeOn)
        switchPane(false);
}

void PaneControls::switchPane(bool large)
{
    QWidget *from = large ? static_cast<QWidget *>(m_pane) : m_lines;
    QWidget *to = large ? static_cast<QWidget *>(m_lines) : m_pane;
    const bool focused = from->hasFocus();
    PaneBatch kept;
    if (large) {
        const KeptMessages &messages = m_view->kept();
        kept.keep = 0;
        for (qsizetype i = 0; i < messages.size(); ++i) {
            kept.lines.append(messages.at(i).line);
            kept.infos.append(messages.at(i).info);
        }
        m_view->clear();
        m_large->apply(kept);
    } else {
        kept = m_large->keptAsBatch();
        m_large->clear();
        m_view->apply(kept);
    }
    m_largeOn = large;
    // Tabbing reaches the pane in use where it reaches the text pane: a hidden one is passed by.
    if (large)
        QWidget::setTabOrder(m_pane, m_lines);
    to->show();
    from->hide();
    if (focused)
        to->setFocus(Qt::OtherFocusReason);
    showStatus();
    showMatches();
}

void PaneControls::clear()
{
    m_view->clear();
    m_large->clear();
}

void PaneControls::setColourBySeverity(bool on)
{
    const QSignalBlocker blocker(m_colour);
    m_colour->setChecked(on);
    m_view->setColourBySeverity(on);
    m_large->setColourBySeverity(on);
}

void PaneControls::startFromEnvironment()
{
    if (!qEnvironmentVariableIsSet(BenchFindVariable))
        return;
    m_bar->text->setText(qEnvironmentVariable(BenchFindVariable));
    m_bar->showOnlyMatching->setChecked(true);
    m_bar->open();
}

void PaneControls::showContextMenu(const QPoint &position)
{
    std::unique_ptr<QMenu> menu(m_pane->createStandardContextMenu(position));
    execMenu(menu.get(), m_pane->viewport()->mapToGlobal(position), m_pane->cursorForPosition(position).blockNumber());
}

void PaneControls::showLinesMenu(const QPoint &position)
{
    std::unique_ptr<QMenu> menu(m_lines->createStandardContextMenu());
    execMenu(menu.get(), m_lines->viewport()->mapToGlobal(position), m_lines->rowAt(position));
}

void PaneControls::execMenu(QMenu *menu, const QPoint &at, qsizetype lineNumber)
{
    // First, as what the click was on: the line's message.
    const std::optional<PaneLineInfo> info = infoAtLine(lineNumber);
    m_details->setEnabled(info && !info->record.isNull());
    m_details->setData(lineNumber);
    QAction *first = menu->actions().value(0);
    menu->insertAction(first, m_details);
    menu->insertSeparator(first);
    menu->addSeparator();
    menu->addAction(m_find);
    menu->addAction(m_colour);
    menu->exec(at);
    m_details->setData(QVariant());
    m_details->setEnabled(true);
}

void PaneControls::showMatches()
{
    if (m_largeOn)
        m_bar->showMatches(m_large->currentMatch(), m_large->matchCount());
    else
        m_bar->showMatches(m_view->currentMatch(), m_view->matchCount());
}

void PaneControls::showStatus()
{
    const QString text = m_largeOn ? m_large->statusText() : m_view->statusText();
    m_status->setText(text);
    m_status->setVisible(!text.isEmpty());
}

} // namespace Norvale
