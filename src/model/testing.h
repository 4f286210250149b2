/*
 * Supplies fixed sample data for comparing a vault before and after a trip through a serialiser.
 * FullVault places one text in fields, map keys and list items alike, and TrickyStrings offers
 * candidates for that text. The stamps are constants made by At, so two calls with the same text
 * give equal vaults.
 */
#pragma once
// Test fixtures shared by the model and store tests: a vault in which every field of every
// record is set, with texts that a careless YAML writer would turn into something else.

#include <string>
#include <vector>

#include "model/vault.h"

namespace cv::model::testing {

/// Texts that read back differently unless quoted or escaped.
inline std::vector<std::string> TrickyStrings() {
  // The NUL entry passes its length, 5, or it would end after "nul". The byte-order mark is a
  // separate literal because the b of "bom" would be read as another hex digit. Two entries are
  // not valid UTF-8, and a few, such as "a:b", "x,y" and "ok plain text", are ones IsSafePlain
  // accepts.
  return {"",          "yes",      "No",        "true",       "off",       "y",
          "123",       "-7",       "0x1F",      "1e3",        "3.14",      ".inf",
          "12:30",     "2024-01-02", "10.0.0.1", "null",       "~",         "Null",
          " lead",     "trail ",   "a: b",      "a #b",       "#x",        ":",
          "-",         "- x",      "?",         "[x]",        "{x}",       "*ref",
          "&anchor",   "!tag",     "|",         ">",          "%dir",      "@at",
          "`tick`",    "'single'", "\"double\"", "back\\slash", "two\nlines", "tab\there",
          "cr\rx",     std::string("nul\0x", 5),   "\x7f",      "\xc2\x85nel", "\xe2\x80\xa8ls",
          "\xef\xbb\xbf" "bom",     "h\xc3\xa9llo w\xc3\xb6rld", "\xe2\x9c\x93 \xf0\x9f\x9a\x80",
          "\xff\xfe bad utf8",      "\xed\xa0\x80",  "---",       "...",       "<<",
          "=",         "a:b",      "~/.ssh/id_ed25519", "$HOME/x", "x,y",      "ok plain text"};
}

inline base::Time At(int64_t sec, int64_t nsec = 0) { return base::Time::FromUnix(sec, nsec); }

/// Every field of every record set (stamps included); `s` seeds the texts so that callers can
/// place tricky strings anywhere.
inline Vault FullVault(const std::string& s = "x") {
  Vault v;
  v.Version = 1;
  v.UpdatedAt = At(1767323045, 123456789);
  v.UI.Theme = "theme-" + s;
  // g1 stands before its parent g0, so code that sorts the groups breaks equality, which compares
  // lists in order. If the seed is "GK" or "A", Env keeps the first entry for that key and has two
  // entries, not three.
  v.Groups.push_back(Group{.ID = "g1", .Name = "group " + s, .Parent = "g0",
                           .Identity = "i1", .Jump = "bastion",
                           .Env = {{"GK", "gv"}, {s, s}, {"A", ""}},
                           .UpdatedAt = At(1767323000, 5)});
  v.Groups.push_back(Group{.ID = "g0", .Name = s, .UpdatedAt = At(1)});
  // The address must stay text although it looks numeric. Port is a plain int64_t, so -1 is a
  // value that has to survive as well.
  v.Hosts.push_back(Host{.ID = "web", .Address = "10.0.0.1", .Label = s, .Group = "g1",
                         .Tags = {"prod", s, ""},
                         .Endpoint = {{.Type = "ssh", .Port = 2222, .Identity = s},
                                      {.Type = s, .Port = -1, .Identity = ""}},
                         .Identity = "i1", .Jump = s,
                         .Env = {{"LANG", "C.UTF-8"}, {s, "v " + s}},
                         .StartupSnippet = s, .AgentForwarding = true,
                         .UpdatedAt = At(1767323045, 100000)});
  // Sets two fields only, which adds a host with empty lists, an empty map and the zero time.
  v.Hosts.push_back(Host{.ID = s, .Address = s});
  v.Identities.push_back(Identity{.ID = "i1", .Name = s, .Username = s, .KeyPath = s,
                                  .PasswordRef = "pw_i1", .KeyRef = s, .KeyInfo = s,
                                  .UpdatedAt = At(1767323045, 1)});
  // 999999999 is the largest nanosecond part of a second; the 1, 5 and 100000 used elsewhere need
  // leading zeros in a decimal fraction.
  v.Snippets.push_back(Snippet{.ID = "uptime", .Name = s, .Command = "uptime && echo " + s,
                               .Tags = {s}, .Hosts = {"web", s},
                               .UpdatedAt = At(1767323045, 999999999)});
  v.Tunnels.push_back(Tunnel{.ID = "db", .Name = s, .Host = s, .Kind = "local",
                             .LocalPort = 5432, .RemoteHost = s, .RemotePort = 65535,
                             .UpdatedAt = At(1767323045)});
  v.Tombstones.push_back(Tombstone{.Kind = "host", .ID = s, .DeletedAt = At(1767000000, 7)});
  // Pairs an empty ID with the zero time, so both must survive inside a list item.
  v.Tombstones.push_back(Tombstone{.Kind = s, .ID = "", .DeletedAt = base::Time()});
  return v;
}

}  // namespace cv::model::testing
