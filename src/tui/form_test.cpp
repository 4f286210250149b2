/*
 * Tests the host form at two levels. The first tests work on a bare Form or on uniqueID and check
 * parsing, focus and filling of the fields without a vault. Those on FormFlowTest open the form
 * from the browser with a key, set the fields through submit, and then look at the model, the
 * vault in memory and, in one case, the saved file. Adding and editing are told apart by the key
 * that opened the form, so the same submit helper serves both.
 */
#include "tui/form.h"

#include <gtest/gtest.h>

#include <map>

#include "tui/browser_testing.h"
#include "tui/kit/width.h"
#include "tui/model.h"

namespace cv::tui {
namespace {

TEST(UniqueIDTest, Examples) {
  // Both "taken" and "taken-2" exist, so the third example has to count on to 3. An address that
  // leaves no usable character, such as "!!!", falls back to "host".
  std::vector<model::Host> hosts = {{.ID = "10-0-0-5"}, {.ID = "taken"}, {.ID = "taken-2"}};
  struct Case {
    const char* address;
    const char* want;
  } cases[] = {
      {"web1.example", "web1-example"},
      {"Web_Server.Example", "web-server-example"},
      {"10.0.0.5", "10-0-0-5-2"},  // taken: numbered from 2
      {"taken", "taken-3"},
      {"!!!", "host"},
      {"é", "host"},
      {"..a  b..", "a-b"},         // dashes collapsed and stripped
      {"-x-", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(uniqueID(c.address, hosts), c.want) << c.address;
}

TEST(FormTest, Build) {
  // The bad ports fail for different reasons: 0, 65536 and -1 parse but lie outside 1 to 65535,
  // while "22x" has text left after the number. Blanks around a port are trimmed first, and an
  // empty port means 22.
  struct Case {
    const char* address;
    const char* port;
    const char* tags;
    const char* err;   // nullptr: succeeds
    int64_t want_port;
    std::vector<std::string> want_tags;
  } cases[] = {
      {"", "", "", "address is required", 0, {}},
      {"   ", "", "", "address is required", 0, {}},
      {"h", "0", "", "port must be a number between 1 and 65535", 0, {}},
      {"h", "65536", "", "port must be a number between 1 and 65535", 0, {}},
      {"h", "22x", "", "port must be a number between 1 and 65535", 0, {}},
      {"h", "-1", "", "port must be a number between 1 and 65535", 0, {}},
      {"h", " 2222 ", "", nullptr, 2222, {}},
      {"h", "", "", nullptr, 22, {}},
      {"h", "65535", "a, ,b ,,", nullptr, 65535, {"a", "b"}},
  };
  for (const auto& c : cases) {
    Form f;
    f.reset();
    f.inputs[Form::kAddress].SetValue(c.address);
    f.inputs[Form::kPort].SetValue(c.port);
    f.inputs[Form::kTags].SetValue(c.tags);
    // No hosts are passed, because the id they would influence is not checked here.
    auto b = f.build({});
    if (c.err) {
      ASSERT_FALSE(b.ok()) << c.address << "/" << c.port;
      EXPECT_EQ(b.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(b.ok()) << b.error().message();
    ASSERT_EQ(b->host.Endpoint.size(), 1u);
    EXPECT_EQ(b->host.Endpoint[0].Type, "ssh");
    EXPECT_EQ(b->host.Endpoint[0].Port, c.want_port);
    EXPECT_EQ(b->host.Tags, c.want_tags);
    // With no user typed, build makes no identity and the host names none.
    EXPECT_FALSE(b->identity.has_value());
    EXPECT_EQ(b->host.Identity, "");
  }
}

TEST(FormTest, MoveFocusWraps) {
  Form f;
  f.reset();
  EXPECT_TRUE(f.inputs[0].Focused());
  // One step back from the first field lands on 7, the last, and the step forward afterwards
  // returns to 0.
  f.moveFocus(-1);
  EXPECT_EQ(f.focus, 7);
  EXPECT_TRUE(f.inputs[7].Focused());
  EXPECT_FALSE(f.inputs[0].Focused());
  f.moveFocus(1);
  EXPECT_EQ(f.focus, 0);
  f.moveFocus(3);
  EXPECT_EQ(f.focus, 3);
}

TEST(FormTest, LoadFillsTheFields) {
  model::Host h{.ID = "web1", .Address = "10.0.0.5", .Label = "Web", .Group = "prod",
                .Tags = {"a", "b"}, .Endpoint = {{.Type = "ssh", .Port = 2222}},
                .Jump = "bastion", .StartupSnippet = "motd"};
  Form f;
  // A leftover error shows that load clears the state of an earlier use before it fills the
  // fields.
  f.err = "old";
  f.load(h, "root");
  EXPECT_EQ(f.editing, "web1");
  EXPECT_EQ(f.err, "");
  std::vector<std::string> got;
  // The inputs are read in array order, so this also pins the order of Form::Field.
  for (const auto& in : f.inputs) got.push_back(in.Value());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.5", "Web", "root", "2222", "prod", "a, b",
                                           "bastion", "motd"}));
  EXPECT_EQ(f.inputs[Form::kTags].Position(), 4u);  // cursor at the end
  // The field still holds 2222 from the first load; the default port must leave it empty and not
  // keep the old text.
  h.Endpoint = {{.Type = "ssh", .Port = 22}};
  f.load(h, "");
  EXPECT_EQ(f.inputs[Form::kPort].Value(), "");
}

class FormFlowTest : public testing::BrowserTest {
 protected:
  // Opens the form with `open_keys`, sets the fields (index -> text) and saves with "enter" on
  // the last field.
  void submit(Model& m, std::map<int, std::string> fields) {
    // The form must be open already. Fields not named in the map keep what opening the form put
    // there, so an edit can change a single one.
    for (auto& [i, text] : fields) m.form.inputs[static_cast<size_t>(i)].SetValue(text);
    // Enter saves on the last field and merely moves on elsewhere, so the focus is first moved by
    // the remaining distance, such as 7 − 0 = 7 from the address.
    m.form.moveFocus(Form::kStartup - m.form.focus);
    press(m, {"enter"});
  }
  // Gives null when there is no such identity, which lets tests check for its absence too.
  const model::Identity* identity(const std::string& id) {
    for (const auto& i : st().Vault().Identities) {
      if (i.ID == id) return &i;
    }
    return nullptr;
  }
};

TEST_F(FormFlowTest, AddWithOnlyAnAddress) {
  Model m = browser(89, 12);
  press(m, {"a"});
  EXPECT_EQ(m.mode, Mode::form);
  submit(m, {{Form::kAddress, "10.0.0.5"}});
  EXPECT_EQ(m.mode, Mode::list);
  EXPECT_EQ(m.status, "Added 10.0.0.5");
  ASSERT_EQ(st().Hosts().size(), 1u);
  const model::Host& h = st().Hosts()[0];
  EXPECT_EQ(h.ID, "10-0-0-5");
  // The empty port field became 22 and is stored explicitly.
  EXPECT_EQ(h.Endpoint, (std::vector<model::Endpoint>{{.Type = "ssh", .Port = 22}}));
  EXPECT_EQ(h.Identity, "");
  EXPECT_TRUE(st().Vault().Identities.empty());
  EXPECT_EQ(selected(m), "10.0.0.5");
  // saved to disk
  auto reread = store::Load(st().Path());
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->Hosts().size(), 1u);
}

TEST_F(FormFlowTest, AddWithUserCreatesOwnIdentityAndSelectsIt) {
  addHost("other", "10.0.0.1", "Other");
  Model m = browser(89, 12);
  // The enter leaves search mode but keeps the filter "Oth", which matches the first host and
  // would hide the new one.
  press(m, {"/", "O", "t", "h", "enter"});  // a filter that hides the new host
  press(m, {"n"});
  submit(m, {{Form::kAddress, "web.example"}, {Form::kUser, "root"}, {Form::kLabel, "Web"}});
  EXPECT_EQ(m.status, "Added Web");
  // The address web.example gives the host id web-example, and the prefix id_ makes that the
  // identity's id.
  const model::Identity* ident = identity("id_web-example");
  ASSERT_NE(ident, nullptr);
  EXPECT_EQ(ident->Username, "root");
  EXPECT_EQ(st().Hosts().back().Identity, "id_web-example");
  EXPECT_EQ(m.search.Value(), "");  // cleared so the new host can be selected
  EXPECT_EQ(selected(m), "Web");
}

TEST_F(FormFlowTest, AddReplacesAStaleIdentityOfTheSameID) {
  st().Vault().Identities.push_back({.ID = "id_db", .Username = "old"});
  Model m = browser(89, 12);
  press(m, {"a"});
  submit(m, {{Form::kAddress, "db"}, {Form::kUser, "root"}});
  // A size of 1 shows that the old entry was replaced and no second one with the same id appended.
  ASSERT_EQ(st().Vault().Identities.size(), 1u);
  EXPECT_EQ(st().Vault().Identities[0].Username, "root");
}

TEST_F(FormFlowTest, ValidationErrorsKeepTheFormOpen) {
  Model m = browser(89, 14);
  press(m, {"a"});
  submit(m, {{Form::kAddress, "h"}, {Form::kPort, "22x"}});
  EXPECT_EQ(m.mode, Mode::form);
  // The focus stays on the last field, so after a correction a plain enter submits again, as
  // happens further down.
  EXPECT_EQ(m.form.focus, Form::kStartup);
  EXPECT_EQ(m.form.inputs[Form::kPort].Value(), "22x");
  std::string v = m.View();
  EXPECT_NE(v.find("\n port must be a number between 1 and 65535 \n"), std::string::npos) << v;
  EXPECT_TRUE(st().Hosts().empty());
  // An AddHost failure is shown the same way.
  addHost("h", "elsewhere");
  m.form.editing = "";
  m.form.inputs[Form::kPort].SetValue("");
  // With h and h-2 both in use, the next free number is 3.
  st().Vault().Hosts.push_back(model::Host{.ID = "h-2"});
  press(m, {"enter"});
  EXPECT_EQ(m.mode, Mode::list);  // "h" taken: the id becomes h-3 and the add works
}

TEST_F(FormFlowTest, EditKeepsIdAndEverythingTheFormDoesNotShow) {
  model::Host& h = addHost("web1", "10.0.0.5", "Web");
  h.AgentForwarding = true;
  h.Env = {{"LANG", "C"}};
  // The mosh endpoint has no field in the form, so it survives only if submitForm carries it over
  // from the stored host.
  h.Endpoint = {{.Type = "ssh", .Port = 22}, {.Type = "mosh", .Port = 60001}};
  Model m = browser(89, 12);
  press(m, {"e"});
  // Port 22 is shown as an empty field, and the comparison below checks that it comes back as 22.
  EXPECT_EQ(m.form.inputs[Form::kPort].Value(), "");
  submit(m, {{Form::kLabel, "Web2"}});
  EXPECT_EQ(m.status, "Updated Web2");
  ASSERT_EQ(st().Hosts().size(), 1u);
  const model::Host& after = st().Hosts()[0];
  EXPECT_EQ(after.ID, "web1");
  EXPECT_EQ(after.Label, "Web2");
  EXPECT_TRUE(after.AgentForwarding);
  EXPECT_EQ(after.Env, (model::Env{{"LANG", "C"}}));
  EXPECT_EQ(after.Endpoint, (std::vector<model::Endpoint>{{.Type = "ssh", .Port = 22},
                                                          {.Type = "mosh", .Port = 60001}}));
  // The user field was empty, so saving must not create an identity.
  EXPECT_EQ(after.Identity, "");
  EXPECT_TRUE(st().Vault().Identities.empty());
}

TEST_F(FormFlowTest, EditIdentityRules) {
  struct Case {
    const char* name;
    std::string host_identity;
    std::string group_identity;
    std::string user;  // what the user field holds at save
    std::string want_identity;
    model::Identity want_own;  // ID empty: no own identity expected
  } cases[] = {
      // shared identity named by the host: copied into the host's own, with key and password
      {"host's shared", "shared", "", "admin", "id_web1",
       {.ID = "id_web1", .Username = "admin", .KeyPath = "/k", .PasswordRef = "pw_shared"}},
      // shared identity set on the group: the host gets its own, nothing to copy from
      {"group's shared", "", "shared", "admin", "id_web1", {.ID = "id_web1", .Username = "admin"}},
      // own identity already: only the user name changes
      {"own", "id_web1", "", "newname", "id_web1",
       {.ID = "id_web1", .Name = "keep", .Username = "newname", .KeyPath = "/own"}},
      // user cleared: the host's identity stays as it was
      {"cleared", "shared", "", "", "shared", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's store, so the lists are rebuilt each time.
    st().Vault().Hosts.clear();
    st().Vault().Groups = {{.ID = "g", .Identity = c.group_identity}};
    st().Vault().Identities = {
        {.ID = "shared", .Name = "Shared", .Username = "admin", .KeyPath = "/k",
         .PasswordRef = "pw_shared", .KeyRef = "kr"},
        {.ID = "id_web1", .Name = "keep", .Username = "oldname", .KeyPath = "/own"}};
    // Unless the host uses it, the own identity is removed beforehand; finding it after the save
    // then proves that the form created it, and not finding it that the form left things alone.
    if (c.host_identity != "id_web1") st().Vault().Identities.pop_back();
    addHost("web1", "10.0.0.5", "Web", "g").Identity = c.host_identity;
    Model m = browser(89, 12);
    press(m, {"e"});
    // The form shows the user name the host resolves to, so "admin" appears whether the shared
    // identity is named by the host or by its group.
    EXPECT_EQ(m.form.inputs[Form::kUser].Value(), c.host_identity == "id_web1" ? "oldname" : "admin");
    submit(m, {{Form::kUser, c.user}});
    ASSERT_EQ(m.mode, Mode::list) << m.form.err;
    EXPECT_EQ(st().Hosts()[0].Identity, c.want_identity);
    const model::Identity* own = identity("id_web1");
    if (c.want_own.ID.empty()) {
      EXPECT_EQ(own, nullptr);
    } else {
      ASSERT_NE(own, nullptr);
      model::Identity want = c.want_own;
      // The time of the save cannot be known beforehand, so it is taken over and the other fields
      // are compared. KeyRef is expected to be empty: the copy takes key path and password
      // reference.
      want.UpdatedAt = own->UpdatedAt;  // stamped by the save
      EXPECT_EQ(*own, want);
    }
    EXPECT_NE(identity("shared"), nullptr);  // the shared one is never touched
  }
}

TEST_F(FormFlowTest, EditOfARemovedHostFails) {
  addHost("web1", "10.0.0.5");
  Model m = browser(89, 12);
  press(m, {"e"});
  // Removes the host while its form is open. The fields still build a valid host under the old id,
  // so the error comes from the store, and the form must stay open with it.
  st().Vault().Hosts.clear();
  submit(m, {});
  EXPECT_EQ(m.mode, Mode::form);
  EXPECT_EQ(m.form.err, "host \"web1\": not found");
}

TEST_F(FormFlowTest, KeysAndCancel) {
  addHost("web1", "10.0.0.5");
  Model m = browser(89, 12);
  press(m, {"a"});
  press(m, {"up"});
  EXPECT_EQ(m.form.focus, Form::kStartup);
  press(m, {"tab"});
  EXPECT_EQ(m.form.focus, Form::kAddress);
  // After "xy" the cursor goes back one place, so z is inserted before y. This shows that keys the
  // form does not handle reach the focused input.
  press(m, {"x", "y", "left", "z"});
  EXPECT_EQ(m.form.inputs[0].Value(), "xzy");
  // Enter goes to field 1, down to 2 and shift+tab back to 1.
  press(m, {"enter", "down", "shift+tab"});
  EXPECT_EQ(m.form.focus, 1);
  press(m, {"esc"});
  EXPECT_EQ(m.mode, Mode::list);
  EXPECT_EQ(st().Hosts().size(), 1u);  // nothing saved
  EXPECT_EQ(m.form.inputs[0].Value(), "xzy");  // kept until the next reset
  press(m, {"a"});
  EXPECT_EQ(m.form.inputs[0].Value(), "");
  EXPECT_TRUE(kit::IsQuit(press(m, {"ctrl+c"})));
}

TEST_F(FormFlowTest, View) {
  addHost("web1", "10.0.0.5", "Web");
  Model m = browser(89, 20);
  press(m, {"a"});
  std::string want =
      " Add host \n"
      "\n"
      " ▸ Address     > hostname or IP\n"
      "   Label       > display name\n"
      "   User        > ssh user\n"
      "   Port        > 22\n"
      "   Group       > group id\n"
      "   Tags        > comma separated\n"
      "   Jump host   > host id of a bastion\n"
      "   Startup     > snippet to run on connect\n"
      "\n"
      "  Only the address is required. An id is derived from it.\n"
      " tab next · enter next, save on the last field · esc cancel ";
  EXPECT_EQ(m.View(), want);
  press(m, {"esc", "e"});
  std::string v = m.View();
  // The heading names the host's id and not its label "Web".
  EXPECT_EQ(v.substr(0, v.find('\n')), " Edit web1 ");
  // The focused field ends in one extra blank, the cell for the cursor; the label line below has
  // none.
  EXPECT_NE(v.find(" ▸ Address     > 10.0.0.5 \n"), std::string::npos) << v;
  EXPECT_NE(v.find("   Label       > Web\n"), std::string::npos) << v;
}

}  // namespace
}  // namespace cv::tui
