#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Norvale {

/// One PARAM-NAME="PARAM-VALUE" of a structured-data element, its value unescaped.
struct Rfc5424Param
{
    std::string name;
    std::string value;

    friend bool operator==(const Rfc5424Param &, const Rfc5424Param &) = default;
};

/// One structured-data element: its SD-ID and its parameters in the order sent (a name sent twice
/// appears twice).
struct Rfc5424Element
{
    std::string id;
    std::vector<Rfc5424Param> params;

    friend bool operator==(const Rfc5424Element &, const Rfc5424Element &) = default;
};

/// A message in the structured syslog form «<PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID
/// STRUCTURED-DATA [SP MSG]». A header field sent as the nil value "-" is empty.
struct Rfc5424Message
{
    int pri = 0; // 0..191
    std::optional<std::string> timestamp; // as sent, with its offset
    std::optional<std::string> hostname;
    std::optional<std::string> appName;
    std::optional<std::string> procId;
    std::optional<std::string> msgId;
    std::vector<Rfc5424Element> structuredData; // in the order sent; empty for "-"
    std::optional<std::string> msg; // the bytes after the space, without a leading BOM;
                                    // empty when the message ends after the structured data

    friend bool operator==(const Rfc5424Message &, const Rfc5424Message &) = default;
};

/// Reads bytes as a structured syslog message with version 1, strictly by its grammar; anything
/// that breaks it (a repeated SD-ID included) gives no value.
std::optional<Rfc5424Message> ParseRfc5424(std::string_view bytes);

/// Appends message as one JSON object with the keys "timestamp", "hostname", "app_name",
/// "procid", "msgid" (null for the nil value), "structured_data" (an object of SD-IDs, each an object
/// of its parameters; a parameter sent more than once is an array of its values, at the place of
/// its first one) and "msg" (null when absent). Text that is not valid UTF-8 has its ill-formed
/// bytes replaced by U+FFFD, so the output is always valid JSON in valid UTF-8.
void AppendRfc5424Json(std::string &out, const Rfc5424Message &message);

} // namespace Norvale
