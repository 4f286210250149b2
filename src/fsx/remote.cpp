/*
 * Carries out file-system calls through an SFTP client and converts its attributes and file
 * handles to the shared Entry, Reader and Writer types. NewRemote opens an SSH session, starts the
 * sftp subsystem and builds the client on the session's streams. The Remote therefore owns both
 * and closes the client before the session beneath it. Deletion looks at a path without following
 * links, then picks the file or the directory request.
 */
#include "fsx/remote.h"

namespace cv::fsx {

using base::Ok;
using base::Result;
using base::Status;

namespace {

Entry entryOf(std::string name, const sftp::Attrs& a) {
  Entry e;
  e.Name = std::move(name);
  e.Size = static_cast<int64_t>(a.size);
  // The time has whole seconds only, unlike the local side, which keeps the fraction.
  e.ModTime = std::chrono::system_clock::time_point(std::chrono::seconds(a.mtime));
  e.IsDir = a.IsDir();
  // Without the permissions flag the field is not used; mode 0 then shows as "----------".
  e.Mode = ModeText(a.flags & sftp::Attrs::kPermissions ? a.permissions : 0);
  return e;
}

// Owns the remote file handle and passes each call, with its error, straight through.
class RemoteReader final : public Reader {
 public:
  explicit RemoteReader(std::unique_ptr<sftp::File> f) : f_(std::move(f)) {}
  Result<size_t> Read(std::span<char> buf) override { return f_->Read(buf); }
  Status Close() override { return f_->Close(); }

 private:
  std::unique_ptr<sftp::File> f_;
};

class RemoteWriter final : public Writer {
 public:
  explicit RemoteWriter(std::unique_ptr<sftp::File> f) : f_(std::move(f)) {}
  Status Write(std::string_view data) override { return f_->Write(data); }
  Status Close() override { return f_->Close(); }

 private:
  std::unique_ptr<sftp::File> f_;
};

}  // namespace

Remote::Remote(std::string name, std::unique_ptr<sftp::Client> client,
               std::optional<sshx::Session> session)
    : name_(std::move(name)), client_(std::move(client)), session_(std::move(session)) {}

Remote::~Remote() { Close(); }

// The client goes first because it talks over the session's streams. A Remote built without a
// session closes just the client.
void Remote::Close() {
  if (client_) client_->Close();
  if (session_) session_->Close();
}

Result<std::unique_ptr<Remote>> NewRemote(const std::string& name, sshx::Client& ssh) {
  sshx::Session session = CV_TRY(ssh.NewSession());
  CV_TRY(session.Subsystem("sftp"));
  // The session's streams move into the client, while the session object itself is kept to be
  // handed to the Remote.
  auto client = sftp::Client::Start(std::move(session.stdio()));
  if (!client.ok()) {
    // No Remote exists yet to close the session, so it is closed here before the error is
    // returned.
    session.Close();
    return client.error();
  }
  return std::make_unique<Remote>(name, std::move(*client), std::move(session));
}

Result<std::string> Remote::Home() { return client_->RealPath("."); }

Result<std::vector<Entry>> Remote::ReadDir(const std::string& dir) {
  std::vector<sftp::NameEntry> names = CV_TRY(client_->ReadDir(dir));
  std::vector<Entry> out;
  out.reserve(names.size());
  for (auto& n : names) {
    if (n.name == "." || n.name == "..") continue;
    Entry e = entryOf(n.name, n.attrs);
    if (n.attrs.IsLink()) {
      e.Link = true;
      // The listing describes the link itself, so a second request, which follows it, is made for
      // each link in the directory.
      auto target = client_->Stat(Join(dir, n.name));
      e.IsDir = target.ok() && target->IsDir();
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<Entry> Remote::Stat(const std::string& path) {
  sftp::Attrs a = CV_TRY(client_->Stat(path));
  return entryOf(Base(path), a);
}

Result<std::unique_ptr<Reader>> Remote::Open(const std::string& path) {
  auto f = CV_TRY(client_->Open(path, sftp::kOpenRead));
  return std::unique_ptr<Reader>(new RemoteReader(std::move(f)));
}

Result<std::unique_ptr<Writer>> Remote::Create(const std::string& path) {
  auto f = CV_TRY(client_->Open(
      path, sftp::kOpenRead | sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate));
  return std::unique_ptr<Writer>(new RemoteWriter(std::move(f)));
}

Status Remote::Mkdir(const std::string& path) { return client_->Mkdir(path); }

Status Remote::Remove(const std::string& path) {
  // One call for files and empty directories alike, as the interface promises.
  auto a = client_->Lstat(path);
  // SFTP has separate requests for files and directories. A link to a directory goes to Remove,
  // since Lstat reports the link; a failed Lstat also goes there, so the caller gets that
  // request's error.
  if (a.ok() && a->IsDir()) return client_->Rmdir(path);
  return client_->Remove(path);
}

// Deletes depth first, as Rmdir needs an empty directory. A missing path is success, and a link is
// removed without entering its target. The first failure ends the walk, leaving what was already
// deleted gone.
Status Remote::RemoveAll(const std::string& path) {
  auto a = client_->Lstat(path);
  if (!a.ok()) {
    if (base::Is(a.error(), sftp::ErrNoSuchFile)) return Ok();
    return a.error();
  }
  if (!a->IsDir()) return client_->Remove(path);
  std::vector<sftp::NameEntry> names = CV_TRY(client_->ReadDir(path));
  for (const auto& n : names) {
    // Following these would recurse into the same directory or climb into its parent.
    if (n.name == "." || n.name == "..") continue;
    CV_TRY(RemoveAll(Join(path, n.name)));
  }
  return client_->Rmdir(path);
}

Status Remote::Rename(const std::string& from, const std::string& to) {
  return client_->Rename(from, to);
}

// The server's canonical path serves as the key, so different spellings of one directory can be
// matched without inode numbers.
Result<std::string> Remote::DirKey(const std::string& path) { return client_->RealPath(path); }

}  // namespace cv::fsx
