#pragma once

#include "syslog/DateTime.h"
#include "syslog/SyslogCodes.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace Norvale {

/// How a message reached the receiver.
enum class Transport : std::uint8_t { Udp, Tcp, Tls };

/// What the listener knows of a message beyond its decoded text.
struct ReceiveInfo
{
    std::string_view bytes; // the message as received, whole; valid only while it is handled
    std::int64_t receivedMs = 0; // when it arrived: milliseconds since 1970-01-01 UTC
    Transport transport = Transport::Udp;
    std::uint16_t peerPort = 0; // the sender's port
};

} // namespace Norvale

/// The MSG part of a syslog message, split into tag, PID and content.
///
/// The content is kept as a view into the text it was split from (the record's own raw text when
/// the record parsed it) and made a string of its own only when asked for.
class TIdSysLogMsgPart
{
public:
    TIdSysLogMsgPart() = default;
    TIdSysLogMsgPart(const TIdSysLogMsgPart &other);
    TIdSysLogMsgPart &operator=(const TIdSysLogMsgPart &other);

    void setText(const QString &text); // splits (tag, PID, separator, content)

    const QString &Process() const { return FProcess; }
    void setProcess(const QString &value); // keeps only the tag prefix of value
    std::int32_t PID() const { return FPID; }
    void setPID(std::int32_t value);
    bool PIDAvailable() const { return FPIDAvailable; }
    void setPIDAvailable(bool value) { FPIDAvailable = value; }
    const QString &Content() const;
    /// The content without making a string of it; valid while the text it was split from is.
    QStringView ContentView() const { return FContentView; }
    void setContent(const QString &value);

    /// Length of the tag at the start of text: at most 32 ASCII letters or digits.
    static qsizetype TagLength(QStringView text);

private:
    friend class TIdSysLogMessage;
    /// Splits a text that the caller keeps unchanged while this part is used.
    void split(QStringView text);

    bool FPIDAvailable = false;
    mutable bool FContentMade = true; // FContent holds FContentView's text
    QString FProcess;
    std::int32_t FPID = 0;
    QString FText; // what setText was given: the view's text
    QStringView FContentView;
    mutable QString FContent;
};

/// One received syslog message: the datagram as text, the sender and the parsed fields.
class TIdSysLogMessage
{
public:
    /// Longest prefix of a datagram that is decoded; the rest is dropped.
    static constexpr std::size_t MaxRawLength = 1024;

    TIdSysLogMessage();
    virtual ~TIdSysLogMessage();
    TIdSysLogMessage(const TIdSysLogMessage &) = delete;
    TIdSysLogMessage &operator=(const TIdSysLogMessage &) = delete;

    /// Sets Peer, decodes the first 1024 bytes and parses them. Never throws. A record read into
    /// again reuses its buffers: a listener keeps one per thread, so that a message costs no
    /// allocation unless someone keeps a part of it.
    virtual void ReadFromBytes(const QByteArray &ASrc, const QString &APeer);
    /// Same, for a buffer that the caller owns (the listener's receive buffer).
    void ReadFromBytes(const char *data, std::size_t length, const QString &APeer);

    const QString &RawMessage() const { return FRawMessage; }
    void setRawMessage(const QString &value); // stores and parses

    /// Set by the listener that received the message, for the duration of its handling; empty for
    /// a message made otherwise.
    const std::optional<Norvale::ReceiveInfo> &Received() const { return FReceived; }
    void setReceived(const Norvale::ReceiveInfo &value) { FReceived = value; }

    const QString &Peer() const { return FPeer; }
    void setPeer(const QString &value);
    TDateTime TimeStamp() const { return FTimeStamp; }
    void setTimeStamp(TDateTime value) { FTimeStamp = value; }

    TIdSyslogPRI Pri() const { return FPri; }
    void setPri(TIdSyslogPRI value);
    TIdSyslogFacility Facility() const { return FFacility; }
    void setFacility(TIdSyslogFacility value);
    TIdSyslogSeverity Severity() const { return FSeverity; }
    void setSeverity(TIdSyslogSeverity value);

    /// The host from the header, else the sender's address.
    const QString &Hostname() const { return FHostnameIsPeer ? FPeer : FHostname; }
    void setHostname(const QString &value); // rejects a name with a space

    TIdSysLogMsgPart &Msg() { return FMsg; }
    const TIdSysLogMsgPart &Msg() const { return FMsg; }

    /// Replaces every UTF-16 code unit above 127 by "?".
    static void ReplaceNonAscii(QString &text);
    /// Month 1..12 of a three-letter name, any letter case; 0 when unknown.
    static int MonthFromName(QStringView name);

    /// Reads a PRI part «<digits>» starting at the 1-based position p of text. On success sets
    /// value and moves p past ">"; on failure leaves both and, when error is given, says why.
    static bool ScanPriPart(QStringView text, int &p, TIdSyslogPRI &value, QString *error = nullptr);

    /// Parses a 16-character BSD timestamp «Mmm dd hh:mm:ss » in the current year. On failure
    /// returns false and, when error is given, says why; the parser only falls back on it.
    virtual bool TimestampFromText(QStringView text, TDateTime &result, QString *error = nullptr) const;

protected:
    /// p is a 1-based position into RawMessage, moved to where the next part begins.
    virtual void ParsePriPart(int &p);
    virtual void ParseHeaderPart(int &p);
    virtual void ParseMsgPart(int &p);
    virtual void ParseRawMessage();
    virtual void UpdatePri();

private:
    TIdSysLogMsgPart FMsg;
    TIdSyslogFacility FFacility = sfUserLevel;
    TIdSyslogSeverity FSeverity = slNotice;
    bool FHostnameIsPeer = false;
    QString FHostname;
    TDateTime FTimeStamp;
    QString FRawMessage;
    QString FPeer;
    TIdSyslogPRI FPri = 0;
    std::optional<Norvale::ReceiveInfo> FReceived;
};
