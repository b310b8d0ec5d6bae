/*
 * Shows one KeptRecord in three tabs: a tree built from DescribeMessage rows, the message text,
 * and a hex dump of its bytes. showRecord refills all three tabs and brings the dialog forward.
 * The JSON button copies MessageJson of the record last shown, so until showRecord has run it
 * copies a default-constructed record.
 */
#include "gui/MessageDetailsDialog.h"

#include "gui/MessagePane.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace Norvale {

namespace {

// Recurses so each row's children become child items of that row's item.
void AddRows(QTreeWidgetItem *parent, const std::vector<DetailsRow> &rows)
{
    for (const DetailsRow &row : rows) {
        auto *item = new QTreeWidgetItem(parent, {row.name, row.value});
        AddRows(item, row.children);
    }
}

QPlainTextEdit *ReadOnlyText(QWidget *parent, bool wrap)
{
    auto *edit = new QPlainTextEdit(parent);
    edit->setReadOnly(true);
    edit->setUndoRedoEnabled(false);
    edit->setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    // MessagePane's font at the pixel size of the edit's default font.
    edit->setFont(MessagePane::Font(QFontInfo(edit->font()).pixelSize()));
    return edit;
}

} // namespace

MessageDetailsDialog::MessageDetailsDialog(QWidget *parent)
    : QDialog(parent)
    , m_tabs(new QTabWidget(this))
    , m_fields(new QTreeWidget(m_tabs))
    , m_text(ReadOnlyText(m_tabs, true))
    , m_bytes(ReadOnlyText(m_tabs, false))
    , m_copyJson(new QPushButton(QStringLiteral("Copy as &JSON"), this))
{
    setObjectName(QStringLiteral("MessageDetails"));
    setWindowTitle(QStringLiteral("Message details"));
    m_fields->setObjectName(QStringLiteral("DetailsFields"));
    m_fields->setColumnCount(2);
    m_fields->setHeaderLabels({QStringLiteral("Field"), QStringLiteral("Value")});
    m_fields->setUniformRowHeights(true);
    m_fields->setAlternatingRowColors(true);
    m_text->setObjectName(QStringLiteral("DetailsText"));
    m_bytes->setObjectName(QStringLiteral("DetailsBytes"));
    m_tabs->addTab(m_fields, QStringLiteral("&Fields"));
    m_tabs->addTab(m_text, QStringLiteral("&Text"));
    m_tabs->addTab(m_bytes, QStringLiteral("&Bytes"));

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    m_copyJson->setObjectName(QStringLiteral("CopyJson"));
    // Without auto-default, focusing this button does not make it the default button.
    m_copyJson->setAutoDefault(false);
    buttons->addButton(m_copyJson, QDialogButtonBox::ActionRole);
    // The Close button emits rejected, which closes the dialog.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_copyJson, &QPushButton::clicked, this,
            [this] { QApplication::clipboard()->setText(QString::fromUtf8(MessageJson(m_record))); });

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_tabs);
    layout->addWidget(buttons);
    // Room for a hex line of 16 bytes without scrolling sideways, and for an RFC 5424 header with
    // a few structured-data elements below it.
    const int hexWidth = QFontMetrics(m_bytes->font()).horizontalAdvance(QString(80, QLatin1Char('0')));
    const int em = fontMetrics().horizontalAdvance(QLatin1Char('M'));
    // Wide enough for the larger of 60 em or that hex width plus 6 em; 40 lines tall.
    resize(std::max(60 * em, hexWidth + 6 * em), 40 * fontMetrics().height());
}

void MessageDetailsDialog::showRecord(const KeptRecord &record)
{
    m_record = record;
    // Cleared first so rows of the previously shown record do not remain.
    m_fields->clear();
    AddRows(m_fields->invisibleRootItem(), DescribeMessage(record));
    m_fields->expandAll();
    // The classic parser's reading of a structured message says little: there, out of the way.
    const QList<QTreeWidgetItem *> structured = m_fields->findItems(QStringLiteral("RFC 5424"), Qt::MatchExactly);
    const QList<QTreeWidgetItem *> parsed = m_fields->findItems(QStringLiteral("Parsed"), Qt::MatchExactly);
    // The first "Parsed" item is collapsed only when an "RFC 5424" item exists too.
    if (!structured.isEmpty() && !parsed.isEmpty())
        parsed.front()->setExpanded(false);
    // Sized after the tree is filled and expanded.
    m_fields->resizeColumnToContents(0);
    m_text->setPlainText(MessageText(record));
    m_bytes->setPlainText(HexDump(record.bytes));
    // show, raise and activate bring forward an already open dialog when it is reused.
    show();
    raise();
    activateWindow();
}

} // namespace Norvale
