// The SFTP client against a scripted server on a socketpair (out-of-order, short and malformed
// replies) and against OpenSSH's internal-sftp through a real connection.

#include "sftp/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sodium.h>

#include <functional>
#include <thread>

#include "base/fd.h"
#include "sshx/dial.h"
#include "tests/sshd/harness.h"

namespace cv::sftp {
namespace {

using testing::HasSubstr;

// Works on both Result and Status, since it uses just ok() and error(). ok() is tested first so
// that error() is read only from a failure. The match goes through base::Is, so an error that
// wraps the sentinel under a longer text such as "open /x: ..." should still match.
MATCHER_P(FailsWith, sentinel, "") {
  if (arg.ok()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "error: " << arg.error().message();
  return base::Is(arg.error(), sentinel);
}

struct Request {
  uint8_t type = 0;
  uint32_t id = 0;
  // What follows the type and id, still encoded. For INIT, which has no id, id stays 0 and the
  // body starts with the version number.
  std::string body;
};

// A server played by the test: it reads requests and hands each batch (everything that had
// arrived when it looked) to the script, which answers through send().
class FakeServer {
 public:
  using Script = std::function<void(FakeServer&, std::vector<Request>&)>;

  explicit FakeServer(Script script, std::vector<std::pair<std::string, std::string>> ext = {})
      : script_(std::move(script)), ext_(std::move(ext)) {
    auto pair = sshx::StreamPair();
    EXPECT_TRUE(pair.ok());
    client_end_ = std::move(pair->first);
    end_ = std::move(pair->second);
    // Started last, because run() uses script_, ext_ and end_ at once from the other thread. The
    // lambda holds this, so the object has to stay where it was built.
    thread_ = std::thread([this] { run(); });
  }
  ~FakeServer() {
    // run() leaves its loop only when a read fails or meets the end of the stream, so the stream
    // is closed before the join; in the other order the join could wait on a thread still blocked
    // in a read.
    end_.Close();
    thread_.join();
  }

  // Moves the client's end out, so it can be called once per server.
  sshx::Stream take() { return std::move(client_end_); }

  // The write result is dropped on purpose: a client that has given up on the session may already
  // have closed its end, and run() notices that at its next read.
  void sendRaw(std::string_view bytes) { (void)end_.Write(bytes); }
  void send(uint8_t type, uint32_t id, std::string_view body) {
    Encoder e;
    // The length counts the type byte, the id and the body but not its own four bytes. An OK
    // status with two empty strings has a body of 4 + 4 + 4 = 12, so the length sent is 17.
    e.U32(static_cast<uint32_t>(1 + 4 + body.size()));
    e.U8(type);
    e.U32(id);
    e.bytes().append(body);
    sendRaw(e.bytes());
  }
  void status(uint32_t id, uint32_t code, std::string_view msg = "") {
    Encoder e;
    e.U32(code);
    e.String(msg);
    // The language tag that ends a version 3 status; the client's parser gets the complete layout
    // even though the tag is empty.
    e.String("");
    send(kStatus, id, e.bytes());
  }
  void handle(uint32_t id, std::string_view h) {
    Encoder e;
    e.String(h);
    send(kHandle, id, e.bytes());
  }
  void data(uint32_t id, std::string_view d) {
    Encoder e;
    e.String(d);
    send(kData, id, e.bytes());
  }

  // Batches that held more than one request. A batch of one looks the same in either order, so a
  // count above zero shows both that requests were in flight together and that replies really came
  // back reordered.
  int batches_reversed = 0;

 private:
  // A stream read may return fewer bytes than asked for, so it loops until n have arrived. False
  // means an error or the end of the stream, and out may then be partly filled.
  bool readExact(std::string& out, size_t n) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      auto r = end_.Read(std::span<char>(out.data() + got, n - got));
      if (!r.ok() || *r == 0) return false;
      got += *r;
    }
    return true;
  }
  bool readRequest(Request& req) {
    std::string len;
    if (!readExact(len, 4)) return false;
    Decoder d(len);
    uint32_t n = *d.U32();
    std::string pkt;
    if (!readExact(pkt, n)) return false;
    Decoder p(pkt);
    req.type = *p.U8();
    // INIT is the one request here without an id; reading one would swallow its version number.
    req.id = req.type == kInit ? 0 : *p.U32();
    // The decoder's unread bytes are the tail of the packet: of 13 bytes, the type and id take 5,
    // remaining() is 8 and the body starts at 5.
    req.body = pkt.substr(pkt.size() - p.remaining());
    return true;
  }
  // The server thread: one INIT answered with VERSION, then batches until the stream ends. The
  // VERSION packet is built by hand because send() would put an id in it.
  void run() {
    Request init;
    if (!readRequest(init)) return;
    Encoder v;
    v.U32(3);
    for (auto& [k, val] : ext_) {
      v.String(k);
      v.String(val);
    }
    Encoder pkt;
    pkt.U32(static_cast<uint32_t>(1 + v.bytes().size()));
    pkt.U8(kVersion);
    pkt.bytes().append(v.bytes());
    sendRaw(pkt.bytes());
    for (;;) {
      // The first request is waited for without a limit; the time limit below applies just to
      // those that might follow it.
      std::vector<Request> batch(1);
      if (!readRequest(batch[0])) return;
      // Whatever else is already waiting joins the batch.
      for (;;) {
        pollfd p{end_.fd(), POLLIN, 0};
        // The batch is complete once 20 ms pass with nothing new. A closed peer also makes poll
        // return 1; the read then fails and the thread ends with the batch unanswered.
        if (::poll(&p, 1, 20) != 1) break;
        Request r;
        if (!readRequest(r)) return;
        batch.push_back(std::move(r));
      }
      script_(*this, batch);
    }
  }

  Script script_;
  std::vector<std::pair<std::string, std::string>> ext_;
  sshx::Stream client_end_;
  sshx::Stream end_;
  std::thread thread_;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The i / 7 term keeps the bytes from repeating every 256: s[0] is 0 but s[256] is 36. The
  // pattern repeats after 7 * 256 = 1792 bytes, so a chunk of 1000 or 32768 bytes put one place
  // off does not compare equal.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// A file served by the fake server: reads are answered in reverse order within each batch and
// at most `max_data` bytes at a time (short reads); writes land in `written`, acknowledged in
// reverse order; the write at `fail_at` (an offset) is refused.
struct FileScript {
  std::string content;
  // Caps the data in one reply; the default leaves the requested length as the limit.
  size_t max_data = SIZE_MAX;
  std::string written;
  // Compared with the starting offset of a write, so it has to fall on a chunk boundary to take
  // effect. The default matches no write in these tests.
  uint64_t fail_at = UINT64_MAX;

  // Runs on the server's thread. The tests pass it with std::ref, so the server works on the
  // test's own object: the test can read written and change fail_at between requests. All opens
  // share the handle "h1" and the same content and written.
  void operator()(FakeServer& s, std::vector<Request>& batch) {
    if (batch.size() > 1) ++s.batches_reversed;
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
      Decoder d(it->body);
      switch (it->type) {
        case kOpen:
          s.handle(it->id, "h1");
          break;
        case kRead: {
          (void)*d.String();
          uint64_t off = *d.U64();
          uint32_t len = *d.U32();
          // EOF is sent just for a read that starts at or past the end. One that starts before it
          // and runs over gets the bytes there are, as substr stops at the end.
          if (off >= content.size()) {
            s.status(it->id, kEof);
          } else {
            s.data(it->id, std::string_view(content).substr(off, std::min<size_t>(len, max_data)));
          }
          break;
        }
        case kWrite: {
          (void)*d.String();
          uint64_t off = *d.U64();
          std::string_view bytes = *d.String();
          if (off == fail_at) {
            s.status(it->id, kFailure, "disk full");
            break;
          }
          // Because the batch is handled backwards, a later chunk can land first. With writes at 0
          // and 1000 of 1000 bytes each, the one at 1000 grows the string to 2000 with zeros in
          // front, and the one at 0 then overwrites those zeros.
          if (written.size() < off + bytes.size()) written.resize(off + bytes.size());
          written.replace(off, bytes.size(), bytes);
          s.status(it->id, kOk);
          break;
        }
        default:
          // Close, mkdir and other requests without a case above simply succeed.
          s.status(it->id, kOk);
      }
    }
  }
};

TEST(SftpFake, LimitsSizeTheChunks) {
  Encoder limits;
  limits.U64(262144);
  // The second and third fields of the limits reply are the read and write lengths. They differ
  // from each other and from the 32 KiB default, so swapped or ignored fields would show in the
  // checks below.
  limits.U64(100000);
  limits.U64(50000);
  limits.U64(0);
  std::string reply = limits.bytes();
  FakeServer srv(
      [&](FakeServer& s, std::vector<Request>& batch) {
        for (auto& r : batch) {
          ASSERT_EQ(r.type, kExtended);
          s.send(kExtendedReply, r.id, reply);
        }
      },
      {{"limits@openssh.com", "1"}});
  auto c = Client::Start(srv.take());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->read_chunk(), 100000u);
  EXPECT_EQ((*c)->write_chunk(), 50000u);
}

TEST(SftpFake, ReadsOutOfOrderAndShortRepliesInFileOrder) {
  FileScript script;
  // The 17 extra bytes make the last chunk a partial one: 96 chunks of 32768, then 17 bytes.
  script.content = pattern(3 * 1024 * 1024 + 17);
  // A request for 32768 bytes gets 20000, so the client has to ask again for the missing 12768 and
  // still hand them out before the chunks that follow.
  script.max_data = 20000;  // every read comes back short
  FakeServer srv(std::ref(script));
  Options o;
  o.chunk = 32768;
  auto c = Client::Start(srv.take(), o);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto f = (*c)->Open("/f", kOpenRead);
  ASSERT_TRUE(f.ok()) << f.error().message();
  std::string got;
  std::vector<char> buf(262144);
  // Bounded so that a client that never reports the end of the file fails the comparison below
  // instead of hanging the test.
  for (int i = 0; i < 100000; ++i) {
    auto n = (*f)->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not megabytes of
  // binary data.
  EXPECT_TRUE(got == script.content) << got.size() << " bytes of " << script.content.size();
  EXPECT_TRUE((*f)->Close().ok());
  EXPECT_GT(srv.batches_reversed, 0);
  // The session is still in step: a later request gets its own answer.
  EXPECT_TRUE((*c)->Mkdir("/x").ok());
}

TEST(SftpFake, WritesPipelinedAndAFailedWriteReportedByClose) {
  FileScript script;
  FakeServer srv(std::ref(script));
  Options o;
  o.chunk = 1000;
  // The data makes 101 chunks, far more than 8, so Write has to collect acknowledgements along the
  // way to make room.
  o.max_requests = 8;
  auto c = Client::Start(srv.take(), o);
  ASSERT_TRUE(c.ok());
  const std::string data = pattern(100 * 1000 + 5);
  auto f = (*c)->Open("/f", kOpenWrite | kOpenCreate | kOpenTruncate);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->Write(data).ok());
  ASSERT_TRUE((*f)->Close().ok());
  EXPECT_TRUE(script.written == data);

  // Set while no request is outstanding, as the Close above has been answered. Chunks of 1000 put
  // the sixth write at exactly 5000.
  script.fail_at = 5000;
  auto g = (*c)->Open("/g", kOpenWrite | kOpenCreate | kOpenTruncate);
  ASSERT_TRUE(g.ok());
  // Six writes, the last of 500 bytes, fit in the window of 8. The letter 'a' matters: chunks of
  // zeros would be left as holes on a truncated file and not sent.
  auto w = (*g)->Write(std::string(5500, 'a'));  // all sent before any answer
  auto closed = (*g)->Close();
  ASSERT_FALSE(w.ok() && closed.ok());
  // The refusal may surface in either call, so the message is taken from whichever failed. It must
  // name the write even when Close reports it.
  EXPECT_EQ((w.ok() ? closed : w).error().message(), "write /g: disk full");
}

TEST(SftpFake, StatusCodesNameTheOperationAndPath) {
  FakeServer srv([](FakeServer& s, std::vector<Request>& batch) {
    for (auto& r : batch) {
      if (r.type == kStat) s.status(r.id, kNoSuchFile, "No such file");
      if (r.type == kOpen) s.status(r.id, kPermissionDenied, "Permission denied");
      if (r.type == kMkdir) s.status(r.id, kFailure, "Failure");
    }
  });
  auto c = Client::Start(srv.take());
  ASSERT_TRUE(c.ok());
  auto st = (*c)->Stat("/etc/nope");
  EXPECT_THAT(st, FailsWith(ErrNoSuchFile));
  // The server's text has a capital N; the lower-case result shows that the wording comes from the
  // client's own error for this code. A plain failure, as for mkdir below, keeps the server's
  // message.
  EXPECT_EQ(st.error().message(), "stat /etc/nope: no such file");
  auto op = (*c)->Open("/root/x", kOpenRead);
  EXPECT_THAT(op, FailsWith(ErrPermissionDenied));
  EXPECT_EQ(op.error().message(), "open /root/x: permission denied");
  auto mk = (*c)->Mkdir("/tmp");
  ASSERT_FALSE(mk.ok());
  EXPECT_EQ(mk.error().message(), "mkdir /tmp: Failure");
  // A status is an answer, not a broken session.
  EXPECT_THAT((*c)->Stat("/x"), FailsWith(ErrNoSuchFile));
}

// Each case answers the first request after the handshake with bytes that break the protocol;
// the call fails with ErrMalformed and so does every later call, without waiting for more.
TEST(SftpFake, MalformedRepliesEndTheSession) {
  auto u32 = [](uint32_t v) {
    Encoder e;
    e.U32(v);
    return e.bytes();
  };
  struct Case {
    const char* name;
    std::function<void(FakeServer&, const Request&)> answer;
  };
  // The cases go from framing (a length too large or zero) through the id to the contents:
  // strings, counts and attributes that promise more bytes than follow, a valid reply of the wrong
  // type, and an OK status with one byte left over.
  std::vector<Case> cases = {
      {"oversized length", [&](FakeServer& s, const Request&) { s.sendRaw(u32(0xfffffff0)); }},
      {"zero length", [&](FakeServer& s, const Request&) { s.sendRaw(u32(0)); }},
      {"unknown id", [](FakeServer& s, const Request& r) { s.status(r.id + 7, kOk); }},
      {"string past the end",
       [&](FakeServer& s, const Request& r) { s.send(kName, r.id, u32(1) + u32(1000)); }},
      {"name count beyond the packet",
       [&](FakeServer& s, const Request& r) { s.send(kName, r.id, u32(0x7fffffff)); }},
      {"attrs cut short",
       [&](FakeServer& s, const Request& r) { s.send(kAttrs, r.id, u32(Attrs::kSize)); }},
      {"wrong reply type", [](FakeServer& s, const Request& r) { s.handle(r.id, "h"); }},
      {"trailing bytes",
       [&](FakeServer& s, const Request& r) { s.send(kStatus, r.id, u32(0) + u32(0) + u32(0) + "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since the one before ended its session.
    FakeServer srv([&](FakeServer& s, std::vector<Request>& batch) {
      for (auto& r : batch) c.answer(s, r);
    });
    auto client = Client::Start(srv.take());
    ASSERT_TRUE(client.ok());
    EXPECT_THAT((*client)->Stat("/a"), FailsWith(ErrMalformed));
    EXPECT_THAT((*client)->Stat("/b"), FailsWith(ErrMalformed));
  }
}

TEST(SftpFake, ServerGoneEndsWithAnError) {
  FakeServer srv([](FakeServer& s, std::vector<Request>&) { s.sendRaw(""); });
  auto c = Client::Start(srv.take());
  ASSERT_TRUE(c.ok());
  (*c)->Close();
  // After Close() a call has to return the session-closed error and not wait for a reply.
  EXPECT_THAT((*c)->RealPath("."), FailsWith(ErrSessionClosed));
}

// ---- against OpenSSH's internal-sftp ----

class SftpSshd : public ::testing::Test {
 protected:
  // One sshd and one key serve the whole suite, while each test gets its own connection in SetUp.
  // The key comes first because its public line must be in the options before the server starts.
  static void SetUpTestSuite() {
    home_ = new sshtest::TestHome();
    auto key = sshtest::GenerateKey(home_->path(), "id");
    ASSERT_TRUE(key.ok());
    key_ = new sshtest::KeyPair(*key);
    sshd_ = new sshtest::Sshd();
    sshd_->options().authorized_keys = {key_->public_line};
    ASSERT_TRUE(sshd_->Start().ok());
  }
  static void TearDownTestSuite() {
    delete sshd_;
    delete key_;
    delete home_;
  }
  void SetUp() override {
    sshx::Target t;
    t.Address = "127.0.0.1";
    t.Port = sshd_->port();
    t.Username = sshtest::CurrentUserName();
    t.KeyPath = key_->private_path;
    // Accepts whatever key is presented: the peer is the sshd this suite started on the loopback
    // address, and host key checking is not under test.
    t.HostKey = [](const sshx::HostKeyPrompt&) -> base::Result<bool> { return true; };
    auto c = sshx::Dial(t);
    ASSERT_TRUE(c.ok()) << c.error().message();
    ssh_ = std::move(*c);
    auto s = ssh_->NewSession();
    ASSERT_TRUE(s.ok());
    session_.emplace(std::move(*s));
    ASSERT_TRUE(session_->Subsystem("sftp").ok());
    // The client takes over the session's stream, but session_ is kept as a member so that the
    // channel's owner lives as long as the client using it.
    auto sc = Client::Start(std::move(session_->stdio()));
    ASSERT_TRUE(sc.ok()) << sc.error().message();
    sftp_ = std::move(*sc);
  }
  // Taken down from the inside out: the SFTP client, the session it runs in, then the connection.
  // It also runs when an assertion in SetUp failed, so ssh_ may still be null.
  void TearDown() override {
    sftp_.reset();
    session_.reset();
    if (ssh_) ssh_->Close();
  }

  static sshtest::TestHome* home_;
  static sshtest::KeyPair* key_;
  static sshtest::Sshd* sshd_;
  std::unique_ptr<sshx::Client> ssh_;
  std::optional<sshx::Session> session_;
  std::unique_ptr<Client> sftp_;
  testsupport::TempDir dir_;
};
sshtest::TestHome* SftpSshd::home_ = nullptr;
sshtest::KeyPair* SftpSshd::key_ = nullptr;
sshtest::Sshd* SftpSshd::sshd_ = nullptr;

TEST_F(SftpSshd, EveryOperationRoundTrips) {
  // OpenSSH states its limits, so chunks are larger than the 32 KiB default.
  EXPECT_GT(sftp_->read_chunk(), 32768u);
  auto home = sftp_->RealPath(".");
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(home->front(), '/');

  const std::string d = dir_.Join("d");
  ASSERT_TRUE(sftp_->Mkdir(d).ok());
  EXPECT_TRUE(sftp_->Stat(d)->IsDir());
  const std::string data = pattern(5 * 1024 * 1024 + 3);
  {
    auto f = sftp_->Open(d + "/f", kOpenRead | kOpenWrite | kOpenCreate | kOpenTruncate);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Write(data).ok());
    // Close waits for the outstanding writes, so the file can be read directly from the local disk
    // afterwards.
    ASSERT_TRUE((*f)->Close().ok());
  }
  EXPECT_TRUE(sshtest::ReadFile(d + "/f") == data);
  EXPECT_EQ(sftp_->Stat(d + "/f")->size, data.size());
  {
    auto f = sftp_->Open(d + "/f", kOpenRead);
    ASSERT_TRUE(f.ok());
    std::string got;
    std::vector<char> buf(100000);
    for (;;) {
      auto n = (*f)->Read(buf);
      ASSERT_TRUE(n.ok()) << n.error().message();
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    EXPECT_TRUE(got == data) << got.size();
  }
  // Made with a local call, as Client has no operation for links. The target is relative, so it
  // resolves inside d.
  ASSERT_EQ(::symlink("f", (d + "/l").c_str()), 0);
  EXPECT_TRUE(sftp_->Lstat(d + "/l")->IsLink());
  EXPECT_FALSE(sftp_->Stat(d + "/l")->IsLink());
  // Leaves l pointing at a name that is gone, which is why the two link checks come before it.
  // ReadDir must still list l.
  ASSERT_TRUE(sftp_->Rename(d + "/f", d + "/g").ok());
  auto list = sftp_->ReadDir(d);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (auto& e : *list) names.push_back(e.name);
  // Compared without order, since a directory listing has no fixed one.
  EXPECT_THAT(names, testing::UnorderedElementsAre(".", "..", "g", "l"));
  EXPECT_TRUE(sftp_->Remove(d + "/g").ok());
  EXPECT_TRUE(sftp_->Remove(d + "/l").ok());
  // Works only on an empty directory, hence the two removals before it.
  EXPECT_TRUE(sftp_->Rmdir(d).ok());
  EXPECT_THAT(sftp_->Stat(d), FailsWith(ErrNoSuchFile));
  auto missing = sftp_->Open(d + "/zzz", kOpenRead);
  EXPECT_THAT(missing, FailsWith(ErrNoSuchFile));
  EXPECT_EQ(missing.error().message(), "open " + d + "/zzz: no such file");
  // /sys refuses new directories even to root.
  EXPECT_THAT(sftp_->Mkdir("/sys/cv-test"), FailsWith(ErrPermissionDenied));
}

// Offsets beyond 4 GiB on the wire, both ways, on sparse files (nothing large is transferred).
TEST_F(SftpSshd, OffsetsBeyondFourGiB) {
  // 4294967296 + 12345 = 4294979641. An offset cut to 32 bits would land near 12345, inside the
  // hole, and read back zeros instead of the text.
  const uint64_t at = (uint64_t{4} << 30) + 12345;
  const std::string path = dir_.Join("sparse");
  {
    base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), "far away", 8, static_cast<off_t>(at)), 8);
  }
  auto f = sftp_->Open(path, kOpenRead);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->Seek(at - 2).ok());
  char buf[16];
  auto n = (*f)->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Two bytes of the hole and the eight written ones, where the file ends. The length is given
  // because the literal starts with a zero byte, which would otherwise end it at once.
  EXPECT_EQ(std::string(buf, *n), std::string("\0\0far away", 10));
  ASSERT_TRUE((*f)->Close().ok());

  // Written past 4 GiB after a run of zeros that stays a hole.
  const std::string out = dir_.Join("out");
  auto w = sftp_->Open(out, kOpenWrite | kOpenCreate | kOpenTruncate);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Write(std::string(1 << 20, '\0')).ok());
  // Seek on a file being written fails while writes are unacknowledged. It works here without a
  // Close because the megabyte of zeros was never sent.
  ASSERT_TRUE((*w)->Seek(at).ok());
  ASSERT_TRUE((*w)->Write("tail").ok());
  ASSERT_TRUE((*w)->Write(std::string(70000, '\0')).ok());  // ends in a hole: size set at close
  ASSERT_TRUE((*w)->Close().ok());
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), at + 4 + 70000);
  // st_blocks counts units of 512 bytes, so this is the space really allocated; sending the first
  // megabyte of zeros would have used up the whole limit by itself.
  EXPECT_LT(st.st_blocks * 512, 1 << 20);  // still sparse
  base::Fd fd(::open(out.c_str(), O_RDONLY));
  char got[4];
  ASSERT_EQ(::pread(fd.get(), got, 4, static_cast<off_t>(at)), 4);
  EXPECT_EQ(std::string(got, 4), "tail");
}

}  // namespace
}  // namespace cv::sftp
