#pragma once

#include "receiver/PaneFeed.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Norvale {

/**
 * The pane's kept messages, oldest first, packed for a pane of a million lines: lines live in
 * blocks, one allocation per block and none per line; a line's text is stored once, in Latin-1
 * where it fits and in UTF-8 otherwise; hosts and peers, which repeat, are stored once each.
 * A kept line costs its text (and its received bytes, where they are not the text's own tail)
 * plus a small fixed part.
 *
 * Every line has a serial number that stays with it: the first line ever appended after
 * construction or clear() is serial 0, and index i is serial firstSerial() + i.
 */
class LineStore
{
public:
    LineStore();
    ~LineStore();
    LineStore(const LineStore &) = delete;
    LineStore &operator=(const LineStore &) = delete;

    void append(const QString &line, const PaneLineInfo &info);
    /// Removes the count oldest lines (all of them when count >= size()).
    void removeFirst(qsizetype count);
    void clear();

    qsizetype size() const;
    bool isEmpty() const { return size() == 0; }
    std::uint64_t firstSerial() const;

    QString text(qsizetype index) const;
    /// The same text into out, reusing its storage: no allocation once out is large enough.
    void textInto(qsizetype index, QString &out) const;
    /// The text's length in UTF-16 code units, without decoding it.
    qsizetype textLength(qsizetype index) const;
    int severity(qsizetype index) const;
    QString host(qsizetype index) const;
    /// Everything the line was appended with: severity, host and the record, whole.
    PaneLineInfo info(qsizetype index) const;

    /// A byte of the caller's own beside every line, 0 when appended (a filter's or a search's
    /// marks, say).
    std::uint8_t marks(qsizetype index) const;
    void setMarks(qsizetype index, std::uint8_t marks);

    /// The kept lines' text in UTF-8 bytes, summed: what a reader of the pane keeps.
    std::size_t textBytes() const;
    /// Heap bytes the store holds now, its blocks and tables included.
    std::size_t bytesUsed() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Norvale
