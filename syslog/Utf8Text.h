#pragma once

#include <string>
#include <string_view>

namespace Norvale {

/// Appends bytes to out as UTF-8: well-formed sequences byte for byte, and one U+FFFD for each
/// maximal subpart of an ill-formed sequence (the Unicode standard's substitution practice), so
/// that out stays valid UTF-8 whatever the bytes were.
void AppendUtf8Lossless(std::string &out, std::string_view bytes);

/// AppendUtf8Lossless into a new string.
std::string DecodeUtf8Lossless(std::string_view bytes);

/// Whether bytes are well-formed UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

/// Appends utf8 as a JSON string, quotes included: '"', '\\' and the control characters below
/// 0x20 are escaped (\n \r \t \b \f, the others as \u00xx), every other byte is copied. utf8 must be
/// valid UTF-8 for the result to be.
void AppendJsonString(std::string &out, std::string_view utf8);

/// AppendJsonString of DecodeUtf8Lossless(bytes), without the string in between.
void AppendJsonStringLossless(std::string &out, std::string_view bytes);

} // namespace Norvale
