#pragma once
// Saved commands ("snippets"): `cv snippet ls|add|rm`, and the id and one-line helpers that the
// run command and the table share.

#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "model/vault.h"

namespace cv::cli {

/// A slug of `name` (lower-case letters, digits and single dashes; "snippet" when nothing is
/// left) that no snippet of `existing` has: "disk-usage", else "disk-usage-2", "-3", ...
[[nodiscard]] std::string SnippetID(std::string_view name,
                                    const std::vector<model::Snippet>& existing);

/// `text` with every run of dashes reduced to one.
[[nodiscard]] std::string collapseDashes(std::string text);

/// `text` on one line: each line feed becomes " ⏎ "; longer than `limit` bytes, it is cut to
/// fewer than `limit` bytes (at a character boundary) and "…" appended.
[[nodiscard]] std::string truncateLine(std::string_view text, size_t limit);

/// Registers `snippet`.
void registerSnippetCommand(Commands& table);

}  // namespace cv::cli
