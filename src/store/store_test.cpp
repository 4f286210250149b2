#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "model/testing.h"
#include "model/yaml.h"
#include "store/testing.h"

namespace cv::store {
namespace {

using model::testing::At;
using testing::FakeSealer;
using testing::ModeOf;
using testing::TempDir;
using testing::TempFiles;
using ::testing::HasSubstr;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

Store MustLoad(const std::string& path, std::shared_ptr<const Sealer> key = nullptr) {
  base::Result<Store> s = LoadWith(path, std::move(key));
  EXPECT_TRUE(s.ok()) << s.error().message();
  return std::move(s).value();
}

TEST(Paths, EncAndKeyReplaceTheLastExtension) {
  struct Case {
    std::string_view path, enc, key;
  };
  const Case cases[] = {
      {"vault.yaml", "vault.enc", "vault.key"},
      {"/home/u/.config/corvane/vault.yaml", "/home/u/.config/corvane/vault.enc",
       "/home/u/.config/corvane/vault.key"},
      {"/a/b.c/vault", "/a/b.c/vault.enc", "/a/b.c/vault.key"},
      {"x.yaml", "x.enc", "x.key"},
      {"a.b.yaml", "a.b.enc", "a.b.key"},
      {"dir\\b.c\\vault", "dir\\b.c\\vault.enc", "dir\\b.c\\vault.key"},
      {"/a/.vault", "/a/.enc", "/a/.key"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncPath(c.path), c.enc) << c.path;
    EXPECT_EQ(KeyPath(c.path), c.key) << c.path;
  }
}

TEST(Paths, DefaultPath) {
  struct Case {
    const char* vault;
    const char* xdg;
    const char* home;
    std::string_view want;  // empty: an error
  };
  const Case cases[] = {
      {"/v/vault.yaml", "/xdg", "/home/u", "/v/vault.yaml"},
      {"", "/xdg", "/home/u", "/xdg/corvane/vault.yaml"},
      {nullptr, nullptr, "/home/u", "/home/u/.config/corvane/vault.yaml"},
      {nullptr, "", "/home/u/", "/home/u/.config/corvane/vault.yaml"},
      {nullptr, nullptr, nullptr, ""},
  };
  const char* names[] = {"CORVANE_VAULT", "XDG_CONFIG_HOME", "HOME"};
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  for (const Case& c : cases) {
    const char* values[] = {c.vault, c.xdg, c.home};
    for (int i = 0; i < 3; ++i) {
      if (values[i] == nullptr) unsetenv(names[i]);
      else setenv(names[i], values[i], 1);
    }
    base::Result<std::string> got = DefaultPath();
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) setenv(names[i], saved[i]->c_str(), 1);
    else unsetenv(names[i]);
  }
}

// A first run: no file, an empty vault; the first save creates the directories owner-only and a
// 0600 file that holds the version and the save time.
TEST(LoadSave, MissingFileThenFirstSave) {
  TempDir dir;
  std::string path = dir.Path("a/b/vault.yaml");
  Store s = MustLoad(path);
  EXPECT_EQ(s.Vault(), model::Vault{.Version = 1});
  EXPECT_EQ(s.Path(), path);
  s.SetClock([] { return At(1767323045, 250000000); });
  ASSERT_TRUE(s.Save().ok());
  EXPECT_EQ(ModeOf(dir.Path("a")), 0700u);
  EXPECT_EQ(ModeOf(dir.Path("a/b")), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ReadAll(path), "version: 1\nupdated_at: 2026-01-02T03:04:05.25Z\n");
  EXPECT_TRUE(TempFiles(dir.Path("a/b")).empty());
}

TEST(LoadSave, Versions) {
  TempDir dir;
  std::string path = dir.Path("vault.yaml");

  WriteAll(path, "version: 2\nhosts: [{id: a, address: b}]\n");
  base::Result<Store> newer = Load(path);
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(newer.error().message(), "vault version 2 is newer than this build supports (1)");

  WriteAll(path, "hosts: [{id: a, address: b}]\n");
  Store s = MustLoad(path);
  EXPECT_EQ(s.Vault().Version, 0);
  s.SetClock([] { return At(1767323045); });
  ASSERT_TRUE(s.Save().ok());
  EXPECT_EQ(ReadAll(path),
            "version: 1\nupdated_at: 2026-01-02T03:04:05Z\nhosts:\n    - id: a\n      address: b\n");
}

TEST(LoadSave, ReadAndParseErrorsAreWrapped) {
  TempDir dir;
  std::string path = dir.Path("vault.yaml");
  WriteAll(path, "version: 1\nhosts: [\n");
  base::Result<Store> bad = Load(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("parse vault: yaml: line 3"));

  base::Result<Store> unreadable = Load(dir.Path());  // a directory
  ASSERT_FALSE(unreadable.ok());
  EXPECT_THAT(unreadable.error().message(), ::testing::StartsWith("read vault: "));
  EXPECT_FALSE(base::Is(unreadable.error(), base::ErrNotExist));
}

// Whatever step of the atomic write fails, the old file stays, no temporary file is left and
// the baseline does not move (so the next save tombstones the deletion again).
TEST(LoadSave, FailedSaveKeepsOldFileAndBaseline) {
  using Ops = base::AtomicFileOps;
  struct Case {
    const char* step;
    std::function<void(Ops&)> break_it;
  };
  const Case cases[] = {
      {"mkstemps", [](Ops& o) { o.mkstemps = [](char*, int) { return errno = EACCES, -1; }; }},
      {"write", [](Ops& o) { o.write = [](int, const void*, size_t) -> ssize_t { return errno = ENOSPC, -1; }; }},
      {"fsync", [](Ops& o) { o.fsync = [](int) { return errno = EIO, -1; }; }},
      {"chmod", [](Ops& o) { o.chmod = [](const char*, mode_t) { return errno = EPERM, -1; }; }},
      {"rename", [](Ops& o) { o.rename = [](const char*, const char*) { return errno = EXDEV, -1; }; }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.Path("vault.yaml");
    const std::string old = "version: 1\nhosts:\n    - id: a\n      address: b\n";
    WriteAll(path, old);
    Store s = MustLoad(path);
    ASSERT_TRUE(s.RemoveHost("a").ok());
    s.SetClock([] { return At(1000); });
    Ops ops = Ops::System();
    c.break_it(ops);
    s.SetFileOps(ops);
    base::Status st = s.Save();
    EXPECT_FALSE(st.ok()) << c.step;
    EXPECT_EQ(ReadAll(path), old) << c.step;
    EXPECT_THAT(TempFiles(dir.Path()), ::testing::IsEmpty()) << c.step;

    s.SetFileOps(Ops::System());
    s.SetClock([] { return At(2000); });
    ASSERT_TRUE(s.Save().ok()) << c.step;
    std::vector<model::Tombstone> want = {{"host", "a", At(1000)}, {"host", "a", At(2000)}};
    EXPECT_EQ(s.Vault().Tombstones, want) << c.step;
  }
}

TEST(LoadSave, RealFailuresLeaveNothingBehind) {
  TempDir dir;
  // The vault path became a non-empty directory after loading: the rename fails.
  std::string path = dir.Path("vault.yaml");
  Store s = MustLoad(path);
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  WriteAll(path + "/keep", "x");
  EXPECT_FALSE(s.Save().ok());
  EXPECT_EQ(ReadAll(path + "/keep"), "x");
  EXPECT_THAT(TempFiles(dir.Path()), ::testing::IsEmpty());

  // The parent of the vault path is a file: creating the directory fails.
  Store under_file = MustLoad(dir.Path("file/vault.yaml"));
  WriteAll(dir.Path("file"), "x");
  EXPECT_FALSE(under_file.Save().ok());
  EXPECT_EQ(ReadAll(dir.Path("file")), "x");
  EXPECT_THAT(TempFiles(dir.Path()), ::testing::IsEmpty());
}

// A sealed vault (its key file exists) is never read or written without the key, even when a
// plaintext file is still there.
TEST(Sealed, NoKeyMeansErrEncrypted) {
  TempDir dir;
  std::string path = dir.Path("vault.yaml");
  WriteAll(path, "version: 1\n");
  Store opened_before = MustLoad(path);
  WriteAll(KeyPath(path), "{}");
  EXPECT_TRUE(IsEncrypted(path));

  base::Result<Store> s = Load(path);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::Is(s.error(), ErrEncrypted));
  EXPECT_EQ(s.error().message(), "vault is encrypted");

  base::Status st = opened_before.Save();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrEncrypted));
  EXPECT_EQ(ReadAll(path), "version: 1\n");
}

TEST(Sealed, LoadAndSaveGoThroughTheKey) {
  TempDir dir;
  std::string path = dir.Path("cfg/vault.yaml");
  auto key = std::make_shared<FakeSealer>();

  Store s = MustLoad(path, key);  // no sealed file yet: empty vault
  EXPECT_EQ(s.Vault(), model::Vault{.Version = 1});
  ASSERT_TRUE(s.AddHost({.ID = "web", .Address = "10.0.0.1"}).ok());
  s.SetClock([] { return At(1767323045); });
  ASSERT_TRUE(s.Save().ok());
  EXPECT_FALSE(base::Exists(path));  // the plaintext file is never written
  ASSERT_TRUE(key->files.contains(dir.Path("cfg/vault.enc")));
  EXPECT_EQ(ModeOf(dir.Path("cfg")), 0700u);

  Store again = MustLoad(path, key);
  EXPECT_EQ(again.Vault(), s.Vault());
  EXPECT_THAT(key->names, ::testing::Each(std::string("vault")));

  key->open_error = base::Errorf("message authentication failed");
  base::Result<Store> bad = LoadWith(path, key);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "read vault: message authentication failed");
  key->open_error.reset();

  // A failed seal is returned as is, and the baseline stays: the next save stamps again.
  key->seal_error = base::Errorf("disk full");
  ASSERT_TRUE(s.RemoveHost("web").ok());
  s.SetClock([] { return At(1767323046); });
  base::Status st = s.Save();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "disk full");
  key->seal_error.reset();
  s.SetClock([] { return At(1767323047); });
  ASSERT_TRUE(s.Save().ok());
  EXPECT_EQ(s.Vault().Tombstones.size(), 2u);
}

// A key file beside a plaintext vault and no sealed file: a conversion was cut short. The key
// opens the plaintext (it holds every record); the next save seals it and removes the
// plaintext file, so no copy in the clear stays behind.
TEST(Sealed, CutShortConversionReadsThePlaintext) {
  TempDir dir;
  std::string path = dir.Path("vault.yaml");
  WriteAll(path, "version: 1\nhosts:\n    - id: web\n      address: 10.0.0.1\n");
  WriteAll(KeyPath(path), "{}");
  auto key = std::make_shared<FakeSealer>();
  Store s = MustLoad(path, key);
  ASSERT_EQ(s.Vault().Hosts.size(), 1u);
  ASSERT_TRUE(s.AddHost({.ID = "db", .Address = "10.0.0.2"}).ok());
  ASSERT_TRUE(s.Save().ok());
  EXPECT_FALSE(base::Exists(path));
  Store sealed = MustLoad(path, key);
  EXPECT_EQ(sealed.Vault().Hosts.size(), 2u);

  // With the sealed file there, a plaintext file beside it is never read, and goes at the save.
  WriteAll(path, "version: 1\n");
  Store again = MustLoad(path, key);
  EXPECT_EQ(again.Vault().Hosts.size(), 2u);
  ASSERT_TRUE(again.Save().ok());
  EXPECT_FALSE(base::Exists(path));
}

// Temporaries that killed saves left (plaintext copies of the vault, sealed files, key files)
// are removed by the next save; other files are not touched.
TEST(LoadSave, SaveRemovesStaleTemporaries) {
  TempDir dir;
  std::string path = dir.Path("vault.yaml");
  for (const char* name : {".vault-Ab12Cd.yaml", ".vault.enc-Ab12Cd.tmp", ".vault.key-Ab12Cd.tmp",
                           ".vault-other.yaml", "notes.txt"}) {
    WriteAll(dir.Path(name), "hosts: []\n");
  }
  Store s = MustLoad(path);
  ASSERT_TRUE(s.Save().ok());
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    left.insert(e.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{".vault-other.yaml", "notes.txt", "vault.lock",
                                         "vault.yaml"}));
}

// The baseline is a plain copy of the vault; that is only right if the file holds exactly the
// vault, so every field of every record, with every tricky text, must survive a save and a load.
TEST(LoadSave, FileHoldsExactlyTheSavedVault) {
  TempDir dir;
  std::string path = dir.Path("vault.yaml");
  for (const std::string& text : model::testing::TrickyStrings()) {
    Store s = MustLoad(path);
    s.Vault() = model::testing::FullVault(text);
    s.SetClock([] { return At(1767323045, 42); });
    ASSERT_TRUE(s.Save().ok()) << base::Quote(text);
    Store back = MustLoad(path);
    EXPECT_EQ(back.Vault(), s.Vault()) << base::Quote(text) << "\n" << ReadAll(path);
    // Nothing changed since the save, so saving the reloaded vault stamps nothing.
    model::Vault before = back.Vault();
    back.SetClock([] { return At(1767323999); });
    ASSERT_TRUE(back.Save().ok());
    before.UpdatedAt = At(1767323999);
    EXPECT_EQ(back.Vault(), before) << base::Quote(text);
  }
}

// The baseline of a loaded vault is the file, whichever way the vault is changed first and
// however it was read before: only the changed host is stamped, only the removed one buried.
TEST(LoadSave, EveryWayOfChangingStampsAgainstTheFile) {
  TempDir dir;
  const std::string path = dir.Path("vault.yaml");
  WriteAll(path,
           "version: 1\nhosts:\n  - id: a\n    address: x\n  - id: b\n    address: y\n"
           "  - id: c\n    address: z\n");
  struct Case {
    const char* name;
    std::function<void(Store&)> change;
    std::vector<std::string> stamped;  // ids of hosts carrying the save's stamp
    std::vector<std::string> buried;   // ids of the tombstones written
  };
  const std::vector<Case> cases = {
      {"nothing", [](Store&) {}, {}, {}},
      {"read only",
       [](Store& s) {
         const Store& read = s;
         EXPECT_EQ(read.Vault().Hosts.size(), 3u);
         EXPECT_TRUE(s.Resolve(read.Vault().Hosts[0]).ok());
       },
       {},
       {}},
      {"Vault()", [](Store& s) { s.Vault().Hosts[1].Label = "B"; }, {"b"}, {}},
      {"Hosts()", [](Store& s) { s.Hosts()[2].Address = "w"; }, {"c"}, {}},
      {"AddHost",
       [](Store& s) { ASSERT_TRUE(s.AddHost({.ID = "d", .Address = "v"}).ok()); },
       {"d"},
       {}},
      {"UpdateHost",
       [](Store& s) { ASSERT_TRUE(s.UpdateHost({.ID = "a", .Address = "moved"}).ok()); },
       {"a"},
       {}},
      {"RemoveHost", [](Store& s) { ASSERT_TRUE(s.RemoveHost("b").ok()); }, {}, {"b"}},
      {"read, then change",
       [](Store& s) {
         const Store& read = s;
         model::Host a = read.Vault().Hosts[0];
         a.Label = "A";
         ASSERT_TRUE(s.UpdateHost(a).ok());
       },
       {"a"},
       {}},
  };
  const base::Time now = At(1767323045);
  for (const Case& c : cases) {
    Store s = MustLoad(path);
    c.change(s);
    s.SetClock([now] { return now; });
    ASSERT_TRUE(s.Save().ok()) << c.name;
    std::vector<std::string> stamped, buried;
    for (const model::Host& h : s.Vault().Hosts) {
      if (h.UpdatedAt == now) stamped.push_back(h.ID);
    }
    for (const model::Tombstone& t : s.Vault().Tombstones) buried.push_back(t.ID);
    EXPECT_EQ(stamped, c.stamped) << c.name;
    EXPECT_EQ(buried, c.buried) << c.name;
    // Put the file back for the next case.
    WriteAll(path,
             "version: 1\nhosts:\n  - id: a\n    address: x\n  - id: b\n    address: y\n"
             "  - id: c\n    address: z\n");
  }
}

TEST(Lookup, HostPrefersIdThenLabelOrAddress) {
  Store s = MustLoad("/nonexistent/cv-test/vault.yaml");
  s.Vault().Hosts = {{.ID = "a", .Address = "web", .Label = "x"},
                     {.ID = "b", .Address = "10.0.0.2", .Label = "web"},
                     {.ID = "web", .Address = "10.0.0.3"},
                     {.ID = "c", .Address = "10.0.0.4", .Label = "x"}};
  struct Case {
    std::string_view ref, want_id;
  };
  const Case cases[] = {{"web", "web"}, {"x", "a"}, {"10.0.0.2", "b"}, {"10.0.0.4", "c"}};
  for (const Case& c : cases) {
    base::Result<model::Host> h = s.Host(c.ref);
    ASSERT_TRUE(h.ok()) << c.ref;
    EXPECT_EQ(h->ID, c.want_id) << c.ref;
  }
  for (std::string_view missing : {"WEB", "10.0.0", "Web"}) {
    base::Result<model::Host> h = s.Host(missing);
    ASSERT_FALSE(h.ok());
    EXPECT_TRUE(base::Is(h.error(), ErrNotFound));
    EXPECT_EQ(h.error().message(), "host " + base::Quote(missing) + ": not found");
  }
}

TEST(Lookup, IdentityAndSnippet) {
  Store s = MustLoad("/nonexistent/cv-test/vault.yaml");
  s.Vault().Identities = {{.ID = "ops", .Name = "admin"}};
  s.Vault().Snippets = {{.ID = "up", .Name = "uptime"}, {.ID = "uptime", .Name = "other"}};
  EXPECT_TRUE(s.Identity("ops").ok());
  base::Result<model::Identity> by_name = s.Identity("admin");  // identities: by id only
  ASSERT_FALSE(by_name.ok());
  EXPECT_EQ(by_name.error().message(), "identity \"admin\": not found");
  EXPECT_TRUE(base::Is(by_name.error(), ErrNotFound));

  base::Result<model::Snippet> first = s.Snippet("uptime");  // first by id or name
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->ID, "up");
  base::Result<model::Snippet> none = s.Snippet("x\"y");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "snippet \"x\\\"y\": not found");
}

TEST(Edit, AddUpdateRemove) {
  Store s = MustLoad("/nonexistent/cv-test/vault.yaml");
  for (const char* id : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(s.AddHost({.ID = id, .Address = std::string(id) + ".example"}).ok());
  }
  base::Status dup = s.AddHost({.ID = "b", .Address = "other"});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "host \"b\": already exists");
  EXPECT_TRUE(base::Is(dup.error(), ErrAlreadyExists));
  EXPECT_EQ(s.Hosts().size(), 4u);
  EXPECT_EQ(s.Hosts()[1].Address, "b.example");

  ASSERT_TRUE(s.UpdateHost({.ID = "c", .Address = "new", .Label = "C"}).ok());
  EXPECT_EQ(s.Hosts()[2], (model::Host{.ID = "c", .Address = "new", .Label = "C"}));
  base::Status up = s.UpdateHost({.ID = "zz"});
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().message(), "host \"zz\": not found");

  ASSERT_TRUE(s.RemoveHost("b").ok());
  std::vector<std::string> ids;
  for (const model::Host& h : s.Hosts()) ids.push_back(h.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "d"}));
  base::Status rm = s.RemoveHost("x");
  ASSERT_FALSE(rm.ok());
  EXPECT_EQ(rm.error().message(), "host \"x\": not found");
  EXPECT_TRUE(base::Is(rm.error(), ErrNotFound));
  EXPECT_EQ(s.Hosts().size(), 3u);
}

}  // namespace
}  // namespace cv::store
