#pragma once
// How the vault writer spells a text so that any YAML reader gives back exactly that text.

#include <optional>
#include <string>
#include <string_view>

namespace cv::model::internal {

/// Appends `s` as a YAML scalar: plain when no reader could take it for anything else (a number,
/// a boolean, null, a date, a key or comment), double-quoted with escapes when printable UTF-8,
/// and as a `!!binary` base64 scalar when it is not valid UTF-8 (YAML cannot carry raw bytes).
void AppendScalar(std::string& out, std::string_view s);

/// True when `s` may be written as a plain scalar.
[[nodiscard]] bool IsSafePlain(std::string_view s);

/// True when `s` is well-formed UTF-8 without surrogates or overlong forms.
[[nodiscard]] bool IsValidUTF8(std::string_view s);

[[nodiscard]] std::string Base64Encode(std::string_view data);
/// Standard alphabet; whitespace is skipped (YAML folds long binary scalars). Nullopt on
/// malformed input.
[[nodiscard]] std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace cv::model::internal
