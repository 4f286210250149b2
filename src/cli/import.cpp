#include "cli/import.h"

#include <iterator>
#include <unordered_set>
#include <utility>

#include "base/strings.h"
#include "cli/access.h"
#include "cli/cli.h"
#include "cli/edit.h"
#include "sshconfig/sshconfig.h"
#include "store/store.h"

namespace cv::cli {
namespace {

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// "user@address:port  via hop", the parts present in the entry.
std::string describe(const sshconfig::Host& e, const std::string& address) {
  std::string d = e.User.empty() ? address : e.User + "@" + address;
  if (e.Port != 22) d += fmt::format(":{}", e.Port);
  if (!e.ProxyJump.empty()) d += "  via " + e.ProxyJump;
  return d;
}

struct Plan {
  std::vector<std::string> lines;
  int added = 0;
  int skipped = 0;
  // Identities made for the imported hosts, appended to the vault at the end in one go (so that
  // each entry costs constant time, not a walk over the vault), and the ids of all identities.
  std::vector<model::Identity> identities;
  std::unordered_set<std::string> identity_ids;
};

base::Status importEntry(store::Store& st, const sshconfig::Host& e, const std::string& tag,
                         bool dry_run, Plan& plan) {
  const std::string id = hostIDFromAlias(e.Alias);
  if (st.Host(id).ok()) {
    plan.lines.push_back(fmt::format("  skip  {:<16} already in the vault", id));
    plan.skipped++;
    return base::Ok();
  }
  model::Host host;
  host.ID = id;
  host.Address = replaceAll(e.HostName, "%h", e.Alias);
  if (e.Alias != host.Address) host.Label = e.Alias;
  host.Endpoint.push_back({std::string(model::kProtocolSSH), e.Port, ""});
  if (!tag.empty()) host.Tags = {tag};
  if (!e.ProxyJump.empty()) host.Jump = hostIDFromAlias(e.ProxyJump);
  if (!e.User.empty() || !e.IdentityFile.empty()) {
    host.Identity = ownIdentityID(id);
    if (!dry_run && plan.identity_ids.insert(host.Identity).second) {
      model::Identity made;
      made.ID = host.Identity;
      made.Username = e.User;
      made.KeyPath = e.IdentityFile;
      plan.identities.push_back(std::move(made));
    }
  }
  if (!dry_run) CV_TRY(st.AddHost(host));
  plan.lines.push_back(fmt::format("  add   {:<16} {}", id, describe(e, host.Address)));
  plan.added++;
  return base::Ok();
}

base::Status runImport(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "import");
  std::string* file = fs.String("file", "", "config file (default ~/.ssh/config)");
  std::string* tag = fs.String("tag", "", "tag to put on every imported host");
  bool* dry_run = fs.Bool("dry-run", false, "show what would be imported and stop");
  std::vector<std::string> pos = CV_TRY(parse(fs, args));
  if (!pos.empty() && pos[0] != "ssh-config") {
    return base::Errorf("usage: cv import [ssh-config] [--file path] [--tag t] [--dry-run]");
  }

  const std::string path = file->empty() ? CV_TRY(sshconfig::DefaultPath()) : *file;
  const std::vector<sshconfig::Host> entries = CV_TRY(sshconfig::ParseFile(path));
  std::ostream& out = *ctx.Stdout;
  if (entries.empty()) {
    out << "Nothing to import from " << path << ".\n";
    return base::Ok();
  }

  store::Store st = CV_TRY(*dry_run ? openStore(ctx) : openStoreForChange(ctx));
  Plan plan;
  for (const model::Identity& i : std::as_const(st).Vault().Identities) {
    plan.identity_ids.insert(i.ID);
  }
  for (const sshconfig::Host& e : entries) CV_TRY(importEntry(st, e, *tag, *dry_run, plan));
  if (!plan.identities.empty()) {
    auto& identities = st.Vault().Identities;
    identities.insert(identities.end(), std::make_move_iterator(plan.identities.begin()),
                      std::make_move_iterator(plan.identities.end()));
  }
  for (const std::string& line : plan.lines) out << line << "\n";

  if (*dry_run) {
    out << fmt::format(
        "\nDry run: {} would be added, {} skipped. Run without --dry-run to apply.\n", plan.added,
        plan.skipped);
    return base::Ok();
  }
  if (plan.added > 0) {
    CV_TRY(st.Save());
    afterSave(ctx, st);
  }
  out << fmt::format("\nImported {} host(s) from {}, {} already present.\n", plan.added, path,
                     plan.skipped);
  return base::Ok();
}

}  // namespace

std::string hostIDFromAlias(std::string_view alias) {
  std::string id;
  for (char c : alias) {
    if (c == ' ' || c == '_') {
      id += '-';
    } else if (c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      id += c;
    } else if (c >= 'A' && c <= 'Z') {
      id += static_cast<char>(c - 'A' + 'a');
    }
  }
  for (size_t at = id.find("--"); at != std::string::npos; at = id.find("--", at)) {
    id.erase(at, 1);
  }
  const size_t b = id.find_first_not_of("-.");
  if (b == std::string::npos) return "host";
  return id.substr(b, id.find_last_not_of("-.") - b + 1);
}

void registerImportCommand(Commands& table) {
  registerCommand(table, "import", "import hosts from ~/.ssh/config", runImport);
}

}  // namespace cv::cli
