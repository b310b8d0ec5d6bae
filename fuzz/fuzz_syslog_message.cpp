// Feeds arbitrary datagrams to the parser and checks what every parsed record must satisfy.
#include "fuzz/FuzzCheck.h"
#include "syslog/SyslogMessage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

using Norvale::Fuzz::check;

// Compares the UTF-16 unit with ASCII ranges directly, since QChar::isLetterOrNumber would also
// accept letters outside ASCII.
bool isAsciiAlnum(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Built once; Peer must return it unchanged, and Hostname may equal it.
    static const QString peer = QStringLiteral("192.0.2.7");

    // The first byte picks between the two entry points, so both get exercised.
    const bool viaByteArray = size > 0 && (data[0] & 1);
    TIdSysLogMessage m;
    try {
        if (viaByteArray)
            m.ReadFromBytes(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)), peer);
        else
            m.ReadFromBytes(reinterpret_cast<const char *>(data), size, peer);
    } catch (...) {
        check(false, "nothing escapes ReadFromBytes");
    }

    const QString &raw = m.RawMessage();
    // Bytes past MaxRawLength are dropped, so raw has the shorter of the two lengths.
    check(raw.size() == qsizetype(std::min<std::size_t>(size, TIdSysLogMessage::MaxRawLength)),
          "RawMessage has min(length, 1024) characters");
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char16_t u = raw[i].unicode();
        // One character per byte: ASCII bytes as themselves, every other byte as U+FFFD, so raw[i]
        // lines up with data[i].
        check(u <= 127 ? u == data[i] : (u == 0xFFFD && data[i] > 127), "RawMessage decodes byte by byte");
    }
    check(m.Peer() == peer, "Peer is kept");

    check(m.Pri() <= 191, "Pri is 0..191");
    // Pri 13 gives facility 13 / 8 = 1 and severity 13 % 8 = 5.
    check(m.Facility() == FacilityFromCode(m.Pri() / 8), "Facility follows Pri");
    check(m.Severity() == SeverityFromCode(m.Pri() % 8), "Severity follows Pri");

    const QString &process = m.Msg().Process();
    check(process.size() <= 32, "Process has at most 32 characters");
    check(std::all_of(process.begin(), process.end(), isAsciiAlnum), "Process is ASCII letters and digits");
    // A PID of -1 stands for no PID.
    check(m.Msg().PIDAvailable() == (m.Msg().PID() != -1), "PIDAvailable matches PID");

    // The parsed pieces are cut from the raw text, so they can never be longer than it.
    check(m.Msg().Content().size() <= raw.size(), "Content is part of the raw text");
    check(m.Msg().Content().isEmpty() || raw.endsWith(m.Msg().Content()), "Content ends the raw text");
    // Hostname is either the peer itself or cut from raw, so otherwise it cannot be longer than
    // raw.
    check(m.Hostname() == peer || raw.size() >= m.Hostname().size(), "Hostname is cut from the raw text");
    for (QChar c : m.Hostname())
        check(c.unicode() <= 127, "a parsed hostname is ASCII");

    // Whatever the input, the stored stamp must convert to a valid QDateTime.
    const QDateTime stamp = m.TimeStamp().toQDateTime();
    check(stamp.isValid(), "TimeStamp is a valid date-time");
    return 0;
}
