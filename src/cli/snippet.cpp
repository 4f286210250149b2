/*
 * Implements `cv snippet` and the text helpers it shares. runSnippet picks a subcommand from the
 * first argument, and each one opens the vault's store for itself: ls only reads, while add and rm
 * change the snippet list in memory and then save it. Success is printed only after the save, so a
 * failed save ends the command with its error and no message. SnippetID supplies an id when add is
 * given none, and truncateLine fits a command into one table cell.
 */
#include "cli/snippet.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "cli/access.h"
#include "cli/json.h"
#include "cli/table.h"
#include "cli/tags.h"
#include "store/store.h"

namespace cv::cli {

using base::Errorf;
using base::Status;

namespace {

bool idTaken(const std::vector<model::Snippet>& snippets, std::string_view id) {
  return std::any_of(snippets.begin(), snippets.end(),
                     [&](const model::Snippet& s) { return s.ID == id; });
}

std::string joinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (const std::string& t : tags) out += (out.empty() ? "" : ",") + t;
  return out;
}

Json snippetJSON(const model::Snippet& s) {
  Json obj = Json::object();
  obj["id"] = s.ID;
  obj["name"] = s.Name;
  obj["command"] = s.Command;
  if (!s.Tags.empty()) obj["tags"] = s.Tags;
  return obj;
}

Status runLs(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "snippet ls");
  bool* json = fs.Bool("json", false, "print JSON instead of a table");
  CV_TRY(parse(fs, args));
  const store::Store st = CV_TRY(openStore(ctx));
  const auto& snippets = st.Vault().Snippets;
  // Handled before the empty check, so an empty vault still gives a valid JSON document, [],
  // instead of the hint meant for people.
  if (*json) {
    Json list = Json::array();
    for (const model::Snippet& s : snippets) list.push_back(snippetJSON(s));
    return writeJSON(*ctx.Stdout, list);
  }
  if (snippets.empty()) {
    *ctx.Stdout << "No snippets yet. Add one:\n\n  cv snippet add --name disk --cmd 'df -h /'\n";
    return base::Ok();
  }
  Table table;
  table.Write("ID\tNAME\tTAGS\tCOMMAND\n");
  for (const model::Snippet& s : snippets) {
    // A raw line feed in the command would end the table row early; truncateLine replaces it with
    // a visible mark. The JSON form above keeps the full command.
    table.Write(fmt::format("{}\t{}\t{}\t{}\n", s.ID, s.Name, joinTags(s.Tags),
                            truncateLine(s.Command, 60)));
  }
  table.Flush(*ctx.Stdout);
  return base::Ok();
}

Status runAdd(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "snippet add");
  std::string* name = fs.String("name", "", "short name (required)");
  std::string* cmd = fs.String("cmd", "", "the command (required)");
  std::string* id = fs.String("id", "", "id; derived from the name when omitted");
  std::string* tags = fs.String("tags", "", "comma separated tags");
  CV_TRY(parse(fs, args));
  if (name->empty() || cmd->empty()) return Errorf("--name and --cmd are required");

  store::Store st = CV_TRY(openStoreForChange(ctx));
  model::Snippet s;
  // A given --id is used exactly as typed, without being turned into a slug. A derived one is
  // already free, so the check below matters for the typed one.
  s.ID = id->empty() ? SnippetID(*name, std::as_const(st).Vault().Snippets) : *id;
  if (idTaken(std::as_const(st).Vault().Snippets, s.ID)) {
    return base::Wrap(store::ErrAlreadyExists, "snippet {}: {}", base::Quote(s.ID),
                      store::ErrAlreadyExists);
  }
  s.Name = *name;
  s.Command = *cmd;
  s.Tags = splitTags(*tags);
  st.Vault().Snippets.push_back(s);
  CV_TRY(st.Save());
  // Runs only once the save has succeeded, since CV_TRY returns on failure.
  afterSave(ctx, st);
  *ctx.Stdout << "Added snippet " << s.ID << ": " << s.Command << "\n";
  return base::Ok();
}

Status runRm(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "snippet rm");
  std::vector<std::string> pos = CV_TRY(parse(fs, args));
  if (pos.size() != 1) return Errorf("usage: cv snippet rm <id>");
  store::Store st = CV_TRY(openStoreForChange(ctx));
  const auto& snippets = std::as_const(st).Vault().Snippets;
  auto it = std::find_if(snippets.begin(), snippets.end(), [&](const model::Snippet& s) {
    // Either the id or the name may be given, matched exactly. The search stops at the first match
    // in vault order, so one call removes one snippet even when several share a name.
    return s.ID == pos[0] || s.Name == pos[0];
  });
  if (it == snippets.end()) {
    return base::Wrap(store::ErrNotFound, "snippet {}: {}", base::Quote(pos[0]),
                      store::ErrNotFound);
  }
  // The iterator belongs to the const view, so its position is carried over to the mutable list as
  // an index. The id is copied now because the erase invalidates what the iterator points to, and
  // the final message still needs it.
  const size_t index = it - snippets.begin();
  const std::string removed = it->ID;
  auto& mutable_snippets = st.Vault().Snippets;
  mutable_snippets.erase(mutable_snippets.begin() + static_cast<std::ptrdiff_t>(index));
  CV_TRY(st.Save());
  // Removing a snippet does not start a sync round, unlike adding one.
  *ctx.Stdout << "Removed snippet " << removed << "\n";
  return base::Ok();
}

Status runSnippet(Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return Errorf("usage: cv snippet <ls|add|rm> [arguments]");
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "ls") return runLs(ctx, rest);
  if (args[0] == "add") return runAdd(ctx, rest);
  if (args[0] == "rm") return runRm(ctx, rest);
  return Errorf("unknown subcommand {}; try ls, add or rm", base::Quote(args[0]));
}

}  // namespace

std::string collapseDashes(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Compares with the last character kept, not the last one read, so the first dash of a run
    // stays and the others are skipped.
    if (c == '-' && !out.empty() && out.back() == '-') continue;
    out += c;
  }
  return out;
}

// Separators become dashes first, then runs collapse, then the ends are trimmed: "  a..b__c--d  "
// turns into "--a--b--c--d--", "-a-b-c-d-" and at last "a-b-c-d".
std::string SnippetID(std::string_view name, const std::vector<model::Snippet>& existing) {
  std::string slug;
  for (char c : name) {
    if (c == ' ' || c == '.' || c == '_' || c == '-') {
      slug += '-';
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      slug += c;
    } else if (c >= 'A' && c <= 'Z') {
      slug += static_cast<char>(c - 'A' + 'a');
    }
    // Everything else, every byte of a non-ASCII character included, is dropped.
  }
  slug = collapseDashes(std::move(slug));
  const size_t first = slug.find_first_not_of('-');
  // A slug of dashes alone has no first character to keep and becomes empty, which the next line
  // replaces with the fallback word. Otherwise the length is last + 1 - first: for "-a-b-c-d-"
  // that is 7 + 1 - 1 = 7.
  slug = first == std::string::npos ? "" : slug.substr(first, slug.find_last_not_of('-') + 1 - first);
  if (slug.empty()) slug = "snippet";
  if (!idTaken(existing, slug)) return slug;
  // Numbering starts at 2 because the plain slug counts as the first. The loop ends because each
  // number gives a new candidate and the existing list is finite.
  for (size_t n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}", slug, n);
    if (!idTaken(existing, candidate)) return candidate;
  }
}

std::string truncateLine(std::string_view text, size_t limit) {
  std::string line;
  line.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      line += " \u23ce ";
    } else {
      line += c;
    }
  }
  // Measured after the line feeds are expanded, each from one byte to five: "a\nb" is 3 bytes on
  // input but 7 here.
  if (line.size() <= limit) return line;
  // Unsigned arithmetic would wrap at a limit of 0, hence the special case, which leaves just the
  // ellipsis. The ellipsis itself takes three bytes, so a shortened result can be up to two bytes
  // over the limit.
  size_t cut = limit == 0 ? 0 : limit - 1;
  // Never split a UTF-8 sequence (the " ⏎ " just made, or the command's own text): back up over
  // continuation bytes to the start of the character that would be cut.
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return line.substr(0, cut) + "\u2026";
}

void registerSnippetCommand(Commands& table) {
  registerCommand(table, "snippet", "saved commands (ls, add, rm)", runSnippet);
}

}  // namespace cv::cli
