#pragma once

#include "receiver/MessageDetails.h"

#include <QDialog>

class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;

namespace Norvale {

/**
 * Every field of one message: its receipt, sender, priority, what the window's parser found, the
 * RFC 5424 header and structured data as a tree, the whole text, and the bytes in hex. "Copy as
 * JSON" puts the headless receiver's record of it on the clipboard. Not modal: messages keep
 * coming while it is open, and showing another message reuses it.
 */
class MessageDetailsDialog final : public QDialog
{
    Q_OBJECT

public:
    explicit MessageDetailsDialog(QWidget *parent);

    void showRecord(const KeptRecord &record);
    const KeptRecord &record() const { return m_record; }

    QTreeWidget *fields() const { return m_fields; }
    QPlainTextEdit *text() const { return m_text; }
    QPlainTextEdit *bytes() const { return m_bytes; }
    QTabWidget *tabs() const { return m_tabs; }
    QPushButton *copyJsonButton() const { return m_copyJson; }

private:
    KeptRecord m_record;
    QTabWidget *m_tabs;
    QTreeWidget *m_fields;
    QPlainTextEdit *m_text;
    QPlainTextEdit *m_bytes;
    QPushButton *m_copyJson;
};

} // namespace Norvale
