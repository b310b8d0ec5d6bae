#pragma once

#include "platform/TrimLow.h"

#include <QString>
#include <QStringList>

#include <chrono>

namespace Norvale {

/// True when Address, all of it, is an e-mail address of the simple form the feedback endpoint
/// accepts: a local part of ASCII letters, digits and "_.+-", an "@", and a dotted domain that
/// ends in a letter or digit. Every character counts, an embedded NUL included. Thread-safe.
bool IsValidEmail(const QString &Address);

namespace Feedback {

enum class Choice { None, Like, Dislike };

/// Both attempts of a feedback post wait at most this long to connect and for the answer.
inline constexpr std::chrono::milliseconds Timeout{3000};

/// Text with every character of code 32 or less removed from both ends.
using Norvale::TrimLow;

/// The text that travels in the "feedback" field: the choice line and a lone carriage return
/// when a choice was made, then the memo trimmed, its line breaks as carriage return and line
/// feed. memoText is the memo as a Qt text control gives it (lines separated by "\n").
QString FeedbackText(Choice choice, const QString &memoText);

/// The request fields in the endpoint's order; "email=" only when address is not empty.
QStringList FeedbackFields(const QString &appCaption, const QString &appVersion, const QString &feedbackText,
                           const QString &address);

/// Whether the endpoint's answer, its line breaks made uniform and trimmed, is exactly "OK".
bool IsAccepted(const QString &answer);

/// Posts the fields to httpsUrl and, only when that attempt raises, once more to httpUrl, each
/// bounded by Timeout to connect and to answer. True when the answer is accepted. Never raises:
/// any failure is a false result. Blocks for up to four time-outs; safe off the UI thread.
bool PostFeedback(const QStringList &fields, const QString &httpsUrl, const QString &httpUrl);

/// PostFeedback to the maker's feedback endpoint, over HTTPS and then plain HTTP.
bool PostFeedback(const QStringList &fields);

} // namespace Feedback

} // namespace Norvale
