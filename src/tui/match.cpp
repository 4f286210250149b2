// Filtering and ranking of the host list.
#include <utf8proc.h>

#include <algorithm>

#include "base/strings.h"
#include "store/store.h"
#include "tui/model.h"

namespace cv::tui {
namespace {

// Tags become one search candidate, so a query containing a space can match across two
// neighbouring tags.
std::string joinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ' ';
    out += tags[i];
  }
  return out;
}

}  // namespace

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {  // invalid bytes stay as they are
      out += s[i++];
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    // Advances by the bytes read, not the bytes written, as the lower-case form can have a
    // different length.
    i += static_cast<size_t>(n);
  }
  return out;
}

// Expects both arguments already lowered. Lower scores are better: a substring scores its byte
// offset, a scattered match 1000 plus the bytes skipped between matches, and no match gives -1.
int scoreLowered(std::string_view candidate, std::string_view query) {
  if (query.empty()) return 0;
  if (size_t at = candidate.find(query); at != std::string_view::npos) {
    return static_cast<int>(std::min<size_t>(at, 999'999'999));
  }
  // Scattered match: query characters in order, the candidate walked byte by byte; a character
  // matches a byte whose value equals its code (so only ASCII and Latin-1 codes can match).
  long gaps = 0;
  // -1 means nothing has matched yet, so bytes before the first match are not counted as a gap.
  long prev = -1;
  size_t pos = 0;
  size_t qi = 0;
  while (qi < query.size()) {
    utf8proc_int32_t code = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(query.data() + qi),
                              static_cast<utf8proc_ssize_t>(query.size() - qi), &code);
    if (n <= 0) {
      // No single byte can equal this code, so an invalid query byte makes the scattered match
      // fail.
      code = 0xFFFD;
      n = 1;
    }
    qi += static_cast<size_t>(n);
    while (pos < candidate.size() && static_cast<unsigned char>(candidate[pos]) != code) ++pos;
    if (pos >= candidate.size()) return -1;
    // For "web1" and "wb" the matches are at 0 and 2, so the gap is 2 - 0 - 1 = 1 and the score
    // 1001.
    if (prev >= 0) gaps += static_cast<long>(pos) - prev - 1;
    prev = static_cast<long>(pos);
    ++pos;
  }
  return static_cast<int>(1000 + gaps);
}

int score(std::string_view candidate, std::string_view query) {
  if (query.empty()) return 0;
  return scoreLowered(lowerText(candidate), lowerText(query));
}

// Rebuilds the rows from the store. It must end in filter(), because shown holds indices into rows
// that the rebuild makes stale.
void Model::reload() {
  rows.clear();
  rows.reserve(store->Hosts().size());
  for (const auto& h : store->Hosts()) {
    row r;
    r.host = h;
    auto res = store->Resolve(h);
    if (res.ok()) {
      r.user = res->Identity.Username;
      r.port = res->Port;
      r.jump = res->Jump;
      r.hasPass = !res->Identity.PasswordRef.empty();
      r.keyPath = res->Identity.KeyPath;
      r.resolved = true;
    } else {
      // A host that fails to resolve keeps its row, with the error text in place of the connection
      // details.
      r.problem = res.error().message();
    }
    // Lowered once here, so filter() can run on each query change without converting the
    // candidates again.
    r.lowered = {lowerText(h.Title()), lowerText(h.ID), lowerText(h.Address), lowerText(h.Group),
                 lowerText(joinTags(h.Tags))};
    rows.push_back(std::move(r));
  }
  filter();
}

// Scores a row by its best candidate and keeps the indices of matching rows in shown, best first.
// An empty query scores 0 everywhere, so all rows stay in store order.
void Model::filter() {
  std::string query = lowerText(base::TrimSpace(search.Value()));
  std::vector<scored> kept;
  kept.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    int best = -1;
    for (const auto& cand : rows[i].lowered) {
      int s = scoreLowered(cand, query);
      if (s >= 0 && (best < 0 || s < best)) best = s;
      if (best == 0) break;
    }
    if (best >= 0) kept.push_back(scored{static_cast<int>(i), best});
  }
  // Stability matters: rows with equal scores keep their order from the store.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const scored& a, const scored& b) { return a.score < b.score; });
  shown.clear();
  shown.reserve(kept.size());
  for (const auto& k : kept) shown.push_back(k.idx);
  // With nothing shown this gives -1, which the next line lifts to 0; current() then returns null
  // because 0 is not below the size.
  if (cursor >= static_cast<int>(shown.size())) cursor = static_cast<int>(shown.size()) - 1;
  if (cursor < 0) cursor = 0;
}

// Looks among the shown rows first and clears the search only when the host is hidden. For an
// unknown id the search ends up cleared and the cursor stays where filter() left it.
void Model::selectHost(std::string_view id) {
  auto find = [&] {
    for (size_t i = 0; i < shown.size(); ++i) {
      if (rows[static_cast<size_t>(shown[i])].host.ID == id) {
        cursor = static_cast<int>(i);
        return true;
      }
    }
    return false;
  };
  if (find()) return;
  search.Reset();
  filter();
  find();
}

// The pointer refers into rows, so it must not be kept across reload().
const row* Model::current() const {
  if (cursor < 0 || cursor >= static_cast<int>(shown.size())) return nullptr;
  return &rows[static_cast<size_t>(shown[static_cast<size_t>(cursor)])];
}

// Below 90 columns there is no pane. From there it takes a third, up to 46: width 120 gives a pane
// of 40 and a list of 80.
int paneWidth(int width) { return width < 90 ? 0 : std::min(width / 3, 46); }
int listWidth(int width) { return std::max(width - paneWidth(width), 20); }
int visibleRows(int height) { return std::max(height - 6, 1); }

// A list width of 80 leaves a = 60, so the name gets 24 and the address, with 36 left, is capped
// at 32. The floor of 24 for a gives 9 and 15 on narrow lists.
std::pair<int, int> columnWidths(int list_width) {
  int a = std::max(list_width - 20, 24);
  int name = std::clamp(2 * a / 5, 8, 28);
  int addr = std::clamp(a - name, 10, 32);
  return {name, addr};
}

}  // namespace cv::tui
