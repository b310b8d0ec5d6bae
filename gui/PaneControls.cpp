#include "gui/PaneControls.h"

#include "gui/FindBar.h"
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

PaneControls::PaneControls(QPlainTextEdit *pane, QWidget *barParent, QStatusBar *statusBar)
    : QObject(pane)
    , m_pane(pane)
    , m_view(new PaneView(pane))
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
    connect(m_details, &QAction::triggered, this, [this] {
        // From the context menu, the line it was opened on; from the keyboard, the cursor's.
        const QVariant line = m_details->data();
        m_details->setData(QVariant());
        showDetails(line.isValid() ? line.toInt() : m_pane->textCursor().blockNumber());
    });

    connect(m_find, &QAction::triggered, m_bar, &FindBar::open);
    // F3 opens a closed bar, whose text then says what to look for.
    const auto stepOrOpen = [this](bool backwards) {
        if (m_bar->isHidden())
            m_bar->open();
        else
            m_view->findNext(backwards);
    };
    connect(m_findNext, &QAction::triggered, this, [stepOrOpen] { stepOrOpen(false); });
    connect(m_findPrevious, &QAction::triggered, this, [stepOrOpen] { stepOrOpen(true); });
    connect(m_colour, &QAction::toggled, this, [this](bool on) {
        m_view->setColourBySeverity(on);
        Q_EMIT colourBySeverityChanged(on);
    });

    // The bar says what the new pattern finds, or what is wrong with it, even when the counts
    // stay as they were.
    connect(m_bar, &FindBar::searchChanged, this, [this] {
        m_view->setSearch(m_bar->pattern());
        m_bar->showMatches(m_view->currentMatch(), m_view->matchCount());
    });
    connect(m_bar, &FindBar::filterChanged, this, [this] { m_view->setFilter(m_bar->filter()); });
    connect(m_bar, &FindBar::findNext, this, [this] { m_view->findNext(false); });
    connect(m_bar, &FindBar::findPrevious, this, [this] { m_view->findNext(true); });
    connect(m_bar, &FindBar::closed, this, [this] {
        m_view->setSearch(SearchPattern());
        m_view->setFilter(std::nullopt);
        m_pane->setFocus(Qt::OtherFocusReason);
    });
    connect(m_view, &PaneView::matchesChanged, this,
            [this] { m_bar->showMatches(m_view->currentMatch(), m_view->matchCount()); });
    connect(m_view, &PaneView::statusChanged, this, &PaneControls::showStatus);

    pane->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(pane, &QWidget::customContextMenuRequested, this, &PaneControls::showContextMenu);
    // Ctrl+End reaches us from every widget of the window, also from fields that would take it
    // for themselves (and so keep a window shortcut from firing).
    QCoreApplication::instance()->installEventFilter(this);
}

bool PaneControls::showDetails(int lineNumber)
{
    const KeptMessages::Message *message = m_view->messageAtLine(lineNumber);
    if (!message || message->info.record.isNull())
        return false;
    if (!m_detailsDialog)
        m_detailsDialog = new MessageDetailsDialog(m_pane->window());
    m_detailsDialog->showRecord(message->info.record);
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
    m_view->catchUpWithScrolling();
    if (m_view->following())
        return QObject::eventFilter(watched, event);
    m_view->follow();
    return true;
}

void PaneControls::apply(const PaneBatch &batch)
{
    m_view->apply(batch);
}

void PaneControls::clear()
{
    m_view->clear();
}

void PaneControls::setColourBySeverity(bool on)
{
    const QSignalBlocker blocker(m_colour);
    m_colour->setChecked(on);
    m_view->setColourBySeverity(on);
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
    // First, as what the click was on: the line's message.
    const int line = m_pane->cursorForPosition(position).blockNumber();
    const KeptMessages::Message *message = m_view->messageAtLine(line);
    m_details->setEnabled(message && !message->info.record.isNull());
    m_details->setData(line);
    QAction *first = menu->actions().value(0);
    menu->insertAction(first, m_details);
    menu->insertSeparator(first);
    menu->addSeparator();
    menu->addAction(m_find);
    menu->addAction(m_colour);
    menu->exec(m_pane->viewport()->mapToGlobal(position));
    m_details->setData(QVariant());
    m_details->setEnabled(true);
}

void PaneControls::showStatus()
{
    const QString text = m_view->statusText();
    m_status->setText(text);
    m_status->setVisible(!text.isEmpty());
}

} // namespace Norvale
