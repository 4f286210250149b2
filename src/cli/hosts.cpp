/*
 * Lists, adds, edits and removes the hosts of the vault from the command line. Each command parses
 * its flags before it opens the store, and those that change something work on the loaded store
 * and call its Save near the end, so an earlier error returns without that Save. Only then do they
 * run afterSave and print their message. Passwords go to a separate secret store with a Save of
 * its own; the identity in the vault carries just the reference.
 */
#include "cli/hosts.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "cli/access.h"
#include "cli/edit.h"
#include "cli/json.h"
#include "cli/table.h"
#include "cli/tags.h"

namespace cv::cli {
namespace {

base::Status runLs(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "ls");
  std::string* tag = fs.String("tag", "", "only hosts carrying this tag");
  bool* json = fs.Bool("json", false, "print JSON instead of a table");
  CV_TRY(parse(fs, args));
  store::Store st = CV_TRY(openStore(ctx));
  const auto& hosts = std::as_const(st).Vault().Hosts;
  // Without --tag the flag is empty and every host passes.
  auto wanted = [&](const model::Host& h) { return tag->empty() || hasTag(h, *tag); };

  if (*json) {
    HostListWriter list(*ctx.Stdout);
    for (const model::Host& h : hosts) {
      // The result of Resolve is handed over as it is, failure included, so a host that does not
      // resolve does not end the command here as it does in the table below.
      if (wanted(h)) list.Add(h, st.Resolve(h));
    }
    return list.Finish();
  }
  // Asked only after the JSON branch has returned, so this hint never mixes with JSON output.
  if (hosts.empty()) {
    *ctx.Stdout << "No hosts yet. Add one:\n\n"
                   "  cv add --id myhost --address 192.0.2.10 --user root\n";
    return base::Ok();
  }
  // The whole table is built before anything is printed, so a host that fails to resolve
  // leaves no partial table behind.
  Table table;
  table.Write("ID\tNAME\tADDRESS\tPORT\tUSER\tGROUP\tTAGS\n");
  for (const model::Host& h : hosts) {
    if (!wanted(h)) continue;
    store::Resolved r = CV_TRY(st.Resolve(h));
    std::string tags;
    for (const std::string& t : h.Tags) tags += (tags.empty() ? "" : ",") + t;
    table.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", TableCell(h.ID), TableCell(h.Title()),
                            TableCell(h.Address), r.Port, TableCell(r.Identity.Username),
                            TableCell(h.Group), TableCell(tags)));
  }
  table.Flush(*ctx.Stdout);
  return base::Ok();
}

bool hasIdentity(const store::Store& st, const std::string& id) {
  const auto& ids = st.Vault().Identities;
  return std::any_of(ids.begin(), ids.end(), [&](const model::Identity& i) { return i.ID == id; });
}

base::Status runAdd(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "add");
  std::string* id = fs.String("id", "", "unique id (required)");
  std::string* address = fs.String("address", "", "hostname or IP (required)");
  std::string* label = fs.String("label", "", "display name");
  std::string* user = fs.String("user", "", "username; creates an identity if none is given");
  std::string* identity = fs.String("identity", "", "existing identity id");
  std::string* key = fs.String("key", "", "path to a private key");
  int64_t* port = fs.Int("port", 22, "ssh port");
  std::string* group = fs.String("group", "", "group id");
  std::string* tags = fs.String("tags", "", "comma separated tags");
  std::string* jump = fs.String("jump", "", "jump host id");
  bool* ask = fs.Bool("ask-password", false, "prompt for a password and store it encrypted");
  CV_TRY(parse(fs, args));
  if (id->empty() || address->empty()) return base::Errorf("--id and --address are required");

  store::Store st = CV_TRY(openStoreForChange(ctx));
  std::string identity_id = *identity;
  if (identity_id.empty() && !user->empty()) {
    // The id follows the same rule as in UpdateIdentity, so a later edit finds the host owning its
    // identity and changes it in place. For example, --id web with --user root gives "id_web".
    identity_id = ownIdentityID(*id);
    if (!hasIdentity(st, identity_id)) {
      model::Identity made;
      made.ID = identity_id;
      made.Username = *user;
      made.KeyPath = *key;
      st.Vault().Identities.push_back(std::move(made));
    }
  }

  model::Host host;
  host.ID = *id;
  host.Address = *address;
  host.Label = *label;
  host.Group = *group;
  host.Tags = splitTags(*tags);
  host.Identity = identity_id;
  host.Jump = *jump;
  host.Endpoint.push_back({std::string(model::kProtocolSSH), *port, ""});
  // Done before the password prompt, so a host the store rejects fails without the user having
  // typed anything.
  CV_TRY(st.AddHost(host));

  if (*ask) {
    if (identity_id.empty()) return base::Errorf("--ask-password needs a --user");
    // This saves the secret before the vault is saved below. If the second save fails, a secret
    // without a reference may remain, but the saved vault never points at a password that was not
    // stored.
    CV_TRY(storePassword(ctx, st, identity_id, *user, *address));
  }
  CV_TRY(st.Save());
  afterSave(ctx, st);
  *ctx.Stdout << "Added " << host.Title() << " (" << host.Address << ")\n";
  return base::Ok();
}

base::Status runRm(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "rm");
  std::vector<std::string> pos = CV_TRY(parse(fs, args));
  if (pos.size() != 1) return base::Errorf("usage: cv rm <host-id>");
  store::Store st = CV_TRY(openStoreForChange(ctx));
  CV_TRY(st.RemoveHost(pos[0]));
  CV_TRY(st.Save());
  afterSave(ctx, st);
  *ctx.Stdout << "Removed " << pos[0] << "\n";
  return base::Ok();
}

// A flag value for a text field: empty leaves it, "-" clears it.
bool applyText(const std::string& flag, std::string& field) {
  // The result is added to a counter by the caller, so it tells whether the flag was given and not
  // whether the value differs.
  if (flag.empty()) return false;
  field = flag == "-" ? "" : flag;
  return true;
}

// Changes the first SSH endpoint and leaves endpoints of other protocols alone; a host without one
// gets it appended.
void setPort(model::Host& host, int64_t port) {
  for (model::Endpoint& e : host.Endpoint) {
    if (e.Type == model::kProtocolSSH) {
      e.Port = port;
      return;
    }
  }
  host.Endpoint.push_back({std::string(model::kProtocolSSH), port, ""});
}

base::Status runEdit(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "edit");
  std::string* address = fs.String("address", "", "hostname or IP");
  std::string* label = fs.String("label", "", "display name");
  std::string* user = fs.String("user", "", "username");
  std::string* key = fs.String("key", "", "path to a private key; '-' clears it");
  int64_t* port = fs.Int("port", 0, "ssh port");
  std::string* group = fs.String("group", "", "group id; '-' clears it");
  std::string* tags = fs.String("tags", "", "comma separated tags; '-' clears them");
  std::string* jump = fs.String("jump", "", "jump host id; '-' clears it");
  std::string* startup = fs.String("startup", "", "startup snippet id; '-' clears it");
  std::vector<std::string> pos = CV_TRY(parse(fs, args));
  if (pos.size() != 1) {
    return base::Errorf(
        "usage: cv edit <host> [--address a] [--label l] [--user u] [--port p] and so on");
  }

  store::Store st = CV_TRY(openStoreForChange(ctx));
  // This is a working copy: the edits below reach the store only through UpdateHost.
  // UpdateIdentity is the exception, as it changes the identities in st directly.
  model::Host host = CV_TRY(st.Host(pos[0]));
  int changes = 0;
  changes += applyText(*address, host.Address);
  changes += applyText(*label, host.Label);
  changes += applyText(*group, host.Group);
  changes += applyText(*jump, host.Jump);
  changes += applyText(*startup, host.StartupSnippet);
  if (!tags->empty()) {
    host.Tags = *tags == "-" ? std::vector<std::string>{} : splitTags(*tags);
    changes++;
  }
  // Zero is the flag's default and means that no port was given.
  if (*port != 0) {
    setPort(host, *port);
    changes++;
  }
  if (!user->empty() || !key->empty()) {
    CV_TRY(UpdateIdentity(st, host, *user, *key));
    changes++;
  }
  // Returns before UpdateHost and Save, so a call without changes does not rewrite the vault.
  if (changes == 0) return base::Errorf("nothing to change; pass at least one flag");

  CV_TRY(st.UpdateHost(host));
  CV_TRY(st.Save());
  afterSave(ctx, st);
  *ctx.Stdout << "Updated " << host.Title() << "\n";
  return base::Ok();
}

}  // namespace

// Derived from the identity and not the host, so hosts sharing an identity share its password:
// "id_web" gives "pw_id_web".
std::string passwordRef(const std::string& identity_id) { return "pw_" + identity_id; }

// Changes the loaded vault only; the caller has to save it.
base::Status setPasswordRef(store::Store& st, const std::string& identity_id,
                            const std::string& ref) {
  for (model::Identity& i : st.Vault().Identities) {
    if (i.ID == identity_id) {
      i.PasswordRef = ref;
      return base::Ok();
    }
  }
  return base::Wrap(store::ErrNotFound, "identity {}: {}", base::Quote(identity_id),
                    store::ErrNotFound);
}

// Keeps the password under the identity's derived reference and records that reference in st. The
// secrets are saved here, but saving st is left to the caller.
base::Status storePassword(Context& ctx, store::Store& st, const std::string& identity_id,
                           const std::string& user, const std::string& address) {
  std::string password =
      CV_TRY(readPassword(ctx, fmt::format("Password for {}@{}", user, address)));
  if (password.empty()) return base::Errorf("empty password");
  secret::Store secrets = CV_TRY(openSecrets(ctx));
  const std::string ref = passwordRef(identity_id);
  CV_TRY(secrets.Set(ref, password));
  // Comes before the secrets are saved, so an unknown identity returns its error without that
  // save.
  CV_TRY(setPasswordRef(st, identity_id, ref));
  return secrets.Save();
}

void registerHostCommands(Commands& table) {
  registerCommand(table, "add", "add a host", runAdd);
  registerCommand(table, "edit", "change fields on a host", runEdit);
  registerCommand(table, "ls", "list hosts", runLs);
  registerCommand(table, "rm", "remove a host", runRm);
}

}  // namespace cv::cli
