/*
 * Speaks SFTP version 3 over a byte stream and pipelines file reads and writes, so a transfer
 * isn't held to one chunk per round trip. send numbers a request, writes it and leaves an empty
 * slot in pending_; wait reads packets until that slot fills, parking replies to other requests in
 * theirs. A failure status from the server is an error for that operation alone, while a broken
 * stream or malformed reply goes through fail, which closes the stream and makes send refuse
 * further requests. File queues its own requests and uses its Client by pointer, so the client
 * must outlive it.
 */
#include "sftp/client.h"

#include <algorithm>
#include <cstring>

namespace cv::sftp {

using base::Error;
using base::Ok;
using base::Result;
using base::Status;

const Error ErrNoSuchFile("no such file");
const Error ErrPermissionDenied("permission denied");
const Error ErrSessionClosed("sftp session closed");

namespace {

// Both the version offered and the lowest one accepted; the handshake doesn't reject a higher
// answer.
constexpr uint32_t kVersion3 = 3;
constexpr std::string_view kLimitsExtension = "limits@openssh.com";
// Room left in a packet for the reply's own fields around the data.
constexpr size_t kPacketOverhead = 1024;

// Only builds the error. The session ends when a caller passes it to fail, which is why most uses
// are wrapped that way.
Error malformed(std::string_view what) {
  return base::Wrap(ErrMalformed, "malformed sftp packet: {}", what);
}

Error unexpected(const Reply& r, std::string_view op) {
  return base::Wrap(ErrMalformed, "malformed sftp packet: unexpected reply type {} to {}",
                    static_cast<int>(r.type), op);
}

// Encodes one length-prefixed string, so it also serves for handles and for the extension name.
// "/a" becomes six bytes: a four-byte length of 2, then the two characters.
std::string pathBody(std::string_view path) {
  Encoder e;
  e.String(path);
  return std::move(e.bytes());
}

}  // namespace

// Missing files and refused access wrap fixed errors that callers can test for with base::Is.
// Other codes give only text.
Error StatusError(const StatusReply& status, std::string_view op, std::string_view path) {
  switch (status.code) {
    case kNoSuchFile:
      return base::Wrap(ErrNoSuchFile, "{} {}: no such file", op, path);
    case kPermissionDenied:
      return base::Wrap(ErrPermissionDenied, "{} {}: permission denied", op, path);
    default:
      break;
  }
  // The server's own words are used when there are some and the code is one version 3 defines. A
  // failure with the message "disk full" on writing /a reads "write /a: disk full", while an
  // unknown code gets the built-in text even if a message came with it.
  std::string_view text = status.message.empty() || status.code > kOpUnsupported
                              ? StatusText(status.code)
                              : std::string_view(status.message);
  return base::Errorf("{} {}: {}", op, path, text);
}

// ---- Client ----

Client::Client(sshx::Stream stream, Options options)
    : stream_(std::move(stream)),
      options_(options),
      read_chunk_(options.chunk),
      write_chunk_(options.chunk),
      rbuf_(64 * 1024) {
  // At least one request must be allowed. With zero, Write would wait for an answer while nothing
  // is in flight and take the front of an empty queue.
  options_.max_requests = std::max<size_t>(options_.max_requests, 1);
}

Client::~Client() { Close(); }

// The caller gets a client only after the handshake has succeeded. On failure the unique_ptr
// destroys it, which closes the stream.
Result<std::unique_ptr<Client>> Client::Start(sshx::Stream stream, Options options) {
  std::unique_ptr<Client> c(new Client(std::move(stream), options));
  CV_TRY(c->handshake());
  return c;
}

Status Client::handshake() {
  Encoder init;
  // Five bytes follow the length: one for the type and four for the version. This packet carries
  // no request id, so it can't go through send.
  init.U32(5);
  init.U8(kInit);
  init.U32(kVersion3);
  if (auto st = stream_.Write(init.bytes()); !st.ok()) return fail(st.error());
  Reply r = CV_TRY(readPacket());
  if (r.type != kVersion) return fail(unexpected(r, "init"));
  auto v = ParseVersion(r.body);
  if (!v.ok()) return fail(v.error());
  if (v->version < kVersion3) return fail(base::Errorf("sftp version {} is too old", v->version));
  extensions_ = std::move(v->extensions);
  bool limits = std::any_of(extensions_.begin(), extensions_.end(),
                            [](const auto& e) { return e.first == kLimitsExtension; });
  // Without the extension the chunk sizes stay as the options gave them.
  if (!limits) return Ok();
  uint32_t id = CV_TRY(send(kExtended, pathBody(kLimitsExtension)));
  Reply lr = CV_TRY(wait(id));
  if (lr.type != kExtendedReply) return fail(unexpected(lr, "limits"));
  auto l = ParseLimits(lr.body);
  if (!l.ok()) return fail(l.error());
  // Zero means "no limit stated"; either way a reply must fit our own packet limit.
  const size_t cap = kMaxPacket - kPacketOverhead;
  // A limit the server states replaces the configured chunk size, even when it is larger, and is
  // then capped. A stated zero keeps the configured size under the same cap.
  read_chunk_ = l->read ? std::min<uint64_t>(l->read, cap) : std::min(read_chunk_, cap);
  write_chunk_ = l->write ? std::min<uint64_t>(l->write, cap) : std::min(write_chunk_, cap);
  return Ok();
}

void Client::Close() {
  // An earlier failure is kept, so later calls report what really ended the session rather than a
  // plain close.
  if (!broken_) broken_ = ErrSessionClosed;
  stream_.Close();
}

// The first error is stored and closes the stream; later ones leave it in place. Either way the
// caller gets its own error back, so a failing path can simply return fail(...).
Error Client::fail(Error err) {
  if (!broken_) {
    broken_ = err;
    stream_.Close();
  }
  return err;
}

// tail lets Write pass file data straight through instead of encoding it into body first. The two
// are joined on the wire, and body must already hold the length of the data that follows.
Result<uint32_t> Client::send(uint8_t type, std::string_view body, std::string_view tail) {
  if (broken_) return *broken_;
  uint32_t id = next_id_++;
  wbuf_.clear();
  Encoder head;
  // The length counts the type byte, the id and both parts, but not its own four bytes: a 20-byte
  // body with a 100-byte tail gives 125.
  head.U32(static_cast<uint32_t>(1 + 4 + body.size() + tail.size()));
  head.U8(type);
  head.U32(id);
  wbuf_.append(head.bytes());
  wbuf_.append(body);
  wbuf_.append(tail);
  if (auto st = stream_.Write(wbuf_); !st.ok()) return fail(st.error());
  // The slot is what allows wait to accept the reply. It is added only after a successful write,
  // so a failed send leaves nothing to wait for.
  pending_.emplace(id, std::nullopt);
  return id;
}

void Client::abandon(uint32_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  bool arrived = it->second.has_value();
  pending_.erase(it);
  // A reply that is already here was dropped with its slot. One still to come needs its id
  // remembered, or wait would take it for an answer to an unknown request and end the session.
  if (!arrived) abandoned_.emplace(id, true);
}

// Each id can be waited for once, as its slot is removed on return. A reply parked earlier is
// handed out without touching the stream, even if the session has broken since.
Result<Reply> Client::wait(uint32_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return malformed("waiting for a request never sent");
  while (!it->second) {
    if (broken_) return *broken_;
    Reply r = CV_TRY(readPacket());
    if (r.type == kVersion) return fail(malformed("a second version packet"));
    auto p = pending_.find(r.id);
    // A slot that is already filled doesn't match, so a second reply to the same request falls
    // through to the unknown case and ends the session. An abandoned id is likewise forgotten
    // after its one reply.
    if (p != pending_.end() && !p->second) {
      p->second = std::move(r);
    } else if (abandoned_.erase(r.id) == 0) {
      return fail(malformed(fmt::format("reply to unknown request {}", r.id)));
    }
  }
  Reply r = std::move(*it->second);
  pending_.erase(it);
  return r;
}

// Asked for 100000 bytes with 300 buffered, it copies the 300, then reads straight into out while
// at least 65536 are missing, and fetches the remainder through rbuf_. Bytes read beyond the
// request stay in rbuf_ between rpos_ and rend_ for the next call.
Status Client::readExact(char* out, size_t n) {
  while (n > 0) {
    if (rpos_ == rend_) {
      // Large reads go straight to their destination; small ones through the buffer.
      std::span<char> into = n >= rbuf_.size() ? std::span<char>(out, n) : std::span<char>(rbuf_);
      auto got = stream_.Read(into);
      if (!got.ok()) return fail(base::Wrap(got.error(), "sftp session: {}", got.error()));
      // A read of zero bytes means the stream has ended, and here that is an error because a
      // packet was still expected.
      if (*got == 0) return fail(base::Wrap(ErrSessionClosed, "sftp session closed by the server"));
      if (into.data() == out) {
        out += *got;
        n -= *got;
        continue;
      }
      rpos_ = 0;
      rend_ = *got;
    }
    size_t take = std::min(n, rend_ - rpos_);
    std::memcpy(out, rbuf_.data() + rpos_, take);
    rpos_ += take;
    out += take;
    n -= take;
  }
  return Ok();
}

Result<Reply> Client::readPacket() {
  if (broken_) return *broken_;
  char len_bytes[4];
  CV_TRY(readExact(len_bytes, 4));
  Decoder d(std::string_view(len_bytes, 4));
  uint32_t len = CV_TRY(d.U32());
  // Checked before the allocation, so a corrupt length can't demand a huge buffer. Once a length
  // is wrong the next packet's start is unknown, which is why the session ends.
  if (len == 0 || len > kMaxPacket) {
    return fail(malformed(fmt::format("packet of {} bytes", len)));
  }
  std::string packet(len, '\0');
  CV_TRY(readExact(packet.data(), len));
  auto r = SplitReply(packet);
  if (!r.ok()) return fail(r.error());
  return std::move(*r);
}

// Serves requests whose only valid answer is a status. op and path go into error messages and
// aren't sent; body already holds what the server needs.
Status Client::simple(uint8_t type, std::string_view op, const std::string& path,
                      std::string_view body) {
  uint32_t id = CV_TRY(send(type, body));
  Reply r = CV_TRY(wait(id));
  if (r.type != kStatus) return fail(unexpected(r, op));
  auto st = ParseStatus(r.body);
  if (!st.ok()) return fail(st.error());
  if (st->code != kOk) return StatusError(*st, op, path);
  return Ok();
}

Result<Attrs> Client::stat(uint8_t type, std::string_view op, const std::string& path) {
  uint32_t id = CV_TRY(send(type, pathBody(path)));
  Reply r = CV_TRY(wait(id));
  if (r.type == kStatus) {
    auto st = ParseStatus(r.body);
    if (!st.ok()) return fail(st.error());
    // Any status is an error here, even one with the ok code, because the attributes asked for
    // didn't come.
    return StatusError(*st, op, path);
  }
  if (r.type != kAttrs) return fail(unexpected(r, op));
  auto a = ParseAttrs(r.body);
  if (!a.ok()) return fail(a.error());
  return *a;
}

Result<Attrs> Client::Stat(const std::string& path) { return stat(kStat, "stat", path); }
Result<Attrs> Client::Lstat(const std::string& path) { return stat(kLstat, "lstat", path); }

Result<std::string> Client::RealPath(const std::string& path) {
  uint32_t id = CV_TRY(send(kRealpath, pathBody(path)));
  Reply r = CV_TRY(wait(id));
  if (r.type == kStatus) {
    auto st = ParseStatus(r.body);
    if (!st.ok()) return fail(st.error());
    return StatusError(*st, "realpath", path);
  }
  if (r.type != kName) return fail(unexpected(r, "realpath"));
  auto names = ParseName(r.body);
  if (!names.ok()) return fail(names.error());
  // Exactly one name is accepted; an empty list ends the session as well.
  if (names->size() != 1) return fail(malformed("realpath answered with several names"));
  return std::move(names->front().name);
}

Result<std::string> Client::openHandle(uint8_t type, const std::string& path,
                                       std::string_view body) {
  std::string_view op = type == kOpendir ? "opendir" : "open";
  uint32_t id = CV_TRY(send(type, body));
  Reply r = CV_TRY(wait(id));
  if (r.type == kStatus) {
    auto st = ParseStatus(r.body);
    if (!st.ok()) return fail(st.error());
    return StatusError(*st, op, path);
  }
  if (r.type != kHandle) return fail(unexpected(r, op));
  auto h = ParseHandle(r.body);
  if (!h.ok()) return fail(h.error());
  return std::move(*h);
}

Status Client::closeHandle(const std::string& handle, const std::string& path) {
  return simple(kClose, "close", path, pathBody(handle));
}

// Each request returns a batch of entries, and the loop goes on until the server answers with end
// of file. The listing is all or nothing: an error on the way, or in the final close, discards
// what was gathered.
Result<std::vector<NameEntry>> Client::ReadDir(const std::string& path) {
  std::string handle = CV_TRY(openHandle(kOpendir, path, pathBody(path)));
  std::vector<NameEntry> out;
  for (;;) {
    uint32_t id = CV_TRY(send(kReaddir, pathBody(handle)));
    Reply r = CV_TRY(wait(id));
    if (r.type == kName) {
      auto names = ParseName(r.body);
      if (!names.ok()) return fail(names.error());
      for (auto& n : *names) out.push_back(std::move(n));
      continue;
    }
    if (r.type != kStatus) return fail(unexpected(r, "readdir"));
    auto st = ParseStatus(r.body);
    if (!st.ok()) return fail(st.error());
    if (st->code == kEof) break;
    // Taken before the handle is closed, so the caller sees why the listing failed and not how the
    // close went.
    Error err = StatusError(*st, "readdir", path);
    (void)closeHandle(handle, path);
    return err;
  }
  CV_TRY(closeHandle(handle, path));
  return out;
}

Result<std::unique_ptr<File>> Client::Open(const std::string& path, uint32_t flags,
                                           const Attrs* attrs) {
  Encoder e;
  e.String(path);
  e.U32(flags);
  e.WriteAttrs(attrs ? *attrs : Attrs{});
  std::string handle = CV_TRY(openHandle(kOpen, path, e.bytes()));
  std::unique_ptr<File> f(new File(this, std::move(handle), path));
  // Truncation means the file starts out empty, so a skipped range reads back as zeros. Without it
  // old bytes could remain there, so zeros have to be sent.
  f->sparse_ = (flags & kOpenTruncate) != 0;
  return f;
}

Status Client::Mkdir(const std::string& path) {
  Encoder e;
  e.String(path);
  e.WriteAttrs(Attrs{});
  return simple(kMkdir, "mkdir", path, e.bytes());
}

Status Client::Remove(const std::string& path) {
  return simple(kRemove, "remove", path, pathBody(path));
}

Status Client::Rmdir(const std::string& path) {
  return simple(kRmdir, "rmdir", path, pathBody(path));
}

Status Client::Rename(const std::string& from, const std::string& to) {
  Encoder e;
  e.String(from);
  e.String(to);
  // An error names only the source path, though the cause may lie with the target.
  return simple(kRename, "rename", from, e.bytes());
}

// ---- File ----

File::~File() { (void)Close(); }

// inflight_ is kept in the order of the file, since Read takes answers from its front. front is
// for the rest of a short read, which belongs before everything already queued.
Status File::sendRead(uint64_t offset, uint32_t length, bool front) {
  Encoder e;
  e.String(handle_);
  e.U64(offset);
  e.U32(length);
  uint32_t id = CV_TRY(client_->send(kRead, e.bytes()));
  Pending p{id, offset, length};
  if (front) {
    inflight_.push_front(p);
  } else {
    inflight_.push_back(p);
  }
  return Ok();
}

void File::abandonReads() {
  for (const Pending& p : inflight_) client_->abandon(p.id);
  inflight_.clear();
}

// Returns bytes in file order, often fewer than buf holds; zero for a non-empty buf means the end.
// offset_ is where the next request will start, which runs ahead of what the caller has received.
Result<size_t> File::Read(std::span<char> buf) {
  if (closed_) return base::Errorf("read {}: file already closed", path_);
  if (error_) return *error_;
  if (buf.empty()) return size_t{0};
  const auto chunk = static_cast<uint32_t>(client_->read_chunk());
  for (;;) {
    // Whatever the last reply held beyond the caller's buffer goes out first. With a 32768-byte
    // reply and a 1000-byte buffer, 31768 bytes wait here for later calls.
    if (leftover_pos_ < leftover_.size()) {
      size_t n = std::min(buf.size(), leftover_.size() - leftover_pos_);
      std::memcpy(buf.data(), leftover_.data() + leftover_pos_, n);
      leftover_pos_ += n;
      return n;
    }
    if (eof_ && inflight_.empty()) return size_t{0};
    while (!eof_ && inflight_.size() < window_) {
      CV_TRY(sendRead(offset_, chunk, false));
      offset_ += chunk;
    }
    Pending p = inflight_.front();
    inflight_.pop_front();
    Reply r = CV_TRY(client_->wait(p.id));
    if (r.type == kStatus) {
      auto st = ParseStatus(r.body);
      if (!st.ok()) return client_->fail(st.error());
      // Requests beyond the end are answered with EOF too; nobody needs those answers.
      abandonReads();
      if (st->code == kEof) {
        eof_ = true;
        continue;
      }
      // Stops further requests, and error_ makes later reads return the same error. Data from
      // before the failed offset has already been handed out, since replies are taken in file
      // order.
      eof_ = true;
      error_ = StatusError(*st, "read", path_);
      return *error_;
    }
    if (r.type != kData) return client_->fail(unexpected(r, "read"));
    auto data = ParseData(r.body);
    if (!data.ok()) return client_->fail(data.error());
    if (data->size() > p.length) return client_->fail(malformed("more data than asked for"));
    // Passing on zero bytes would look like the end of the file, and asking again for the rest
    // could repeat without progress.
    if (data->empty()) return client_->fail(malformed("empty data reply"));
    if (data->size() < p.length) {
      // A short read: ask for the rest before anything further along the file.
      auto got = static_cast<uint32_t>(data->size());
      // If a request for 32768 bytes at 65536 brings 10000, the next one asks for 22768 at 75536.
      // Later requests keep their places behind it.
      CV_TRY(sendRead(p.offset + got, p.length - got, true));
    } else {
      // Only full replies widen the window, so a small file costs few needless requests. From 1
      // with a maximum of 10 it goes 2, 4, 8, 10.
      window_ = std::min(window_ * 2, client_->max_requests());
    }
    size_t n = std::min(buf.size(), data->size());
    std::memcpy(buf.data(), data->data(), n);
    if (n < data->size()) {
      leftover_.assign(data->substr(n));
      leftover_pos_ = 0;
    }
    return n;
  }
}

// Needs a non-empty inflight_. A refused write still returns Ok and is noted in error_, first one
// kept, so that Close can go on collecting answers; only a session failure is returned directly.
Status File::waitWrite() {
  Pending p = inflight_.front();
  inflight_.pop_front();
  Reply r = CV_TRY(client_->wait(p.id));
  if (r.type != kStatus) return client_->fail(unexpected(r, "write"));
  auto st = ParseStatus(r.body);
  if (!st.ok()) return client_->fail(st.error());
  if (st->code != kOk && !error_) error_ = StatusError(*st, "write", path_);
  return Ok();
}

namespace {
bool allZero(std::string_view data) {
  static const char kZeros[4096] = {};
  while (!data.empty()) {
    size_t n = std::min(data.size(), sizeof kZeros);
    if (std::memcmp(data.data(), kZeros, n) != 0) return false;
    data.remove_prefix(n);
  }
  return true;
}
}  // namespace

Status File::Seek(uint64_t offset) {
  // Answers to writes must still be collected, as one may report a failure, so they can't be
  // abandoned like reads.
  if (writing_ && !inflight_.empty()) return base::Errorf("seek {}: writes outstanding", path_);
  abandonReads();
  leftover_.clear();
  leftover_pos_ = 0;
  eof_ = false;
  // Reading ahead starts small again, since a caller that jumps about may want only a little at
  // each place.
  window_ = 1;
  offset_ = offset;
  return Ok();
}

// Ok means the data was sent or skipped, not that the server accepted it. A refusal surfaces in a
// later Write or in Close.
Status File::Write(std::string_view data) {
  if (closed_) return base::Errorf("write {}: file already closed", path_);
  writing_ = true;
  const size_t chunk = client_->write_chunk();
  while (!data.empty()) {
    // Checked for each chunk, so sending stops soon after a refusal becomes known. When the
    // maximum is in flight, the oldest answer is awaited first, which also bounds what is
    // outstanding.
    if (error_) return *error_;
    while (inflight_.size() >= client_->max_requests()) CV_TRY(waitWrite());
    size_t n = std::min(chunk, data.size());
    // Zeros are tested per chunk: one other byte and the whole chunk is sent. A skipped chunk
    // moves offset_ but not data_end_, which is how Close notices a hole at the end.
    if (sparse_ && allZero(data.substr(0, n))) {
      offset_ += n;
      data.remove_prefix(n);
      continue;
    }
    Encoder e;
    e.String(handle_);
    e.U64(offset_);
    e.U32(static_cast<uint32_t>(n));
    uint32_t id = CV_TRY(client_->send(kWrite, e.bytes(), data.substr(0, n)));
    inflight_.push_back(Pending{id, offset_, static_cast<uint32_t>(n)});
    offset_ += n;
    data_end_ = offset_;
    data.remove_prefix(n);
  }
  if (error_) return *error_;
  return Ok();
}

Status File::Close() {
  if (closed_) return Ok();
  // Set before anything can fail, so the close is attempted once and a repeated call, such as the
  // destructor's, returns Ok.
  closed_ = true;
  if (client_->broken_) return *client_->broken_;
  // A reader's outstanding requests are of no use now, and closing a handle that was only read
  // cannot lose data: its answer is not worth a round trip.
  if (!writing_) {
    abandonReads();
    uint32_t id = CV_TRY(client_->send(kClose, pathBody(handle_)));
    // The server will still answer; marking the id as abandoned lets a later wait discard that
    // reply.
    client_->abandon(id);
    return Ok();
  }
  // After 32768 bytes of data and 32768 skipped zeros, offset_ is 65536 and data_end_ is 32768.
  // Without setting the size the file would end at 32768.
  if (offset_ > data_end_) {
    // The file ends in a hole: give it its size. Its answer is waited for like a write's.
    Encoder e;
    e.String(handle_);
    Attrs size;
    size.flags = Attrs::kSize;
    size.size = offset_;
    e.WriteAttrs(size);
    uint32_t sid = CV_TRY(client_->send(kFsetstat, e.bytes()));
    inflight_.push_back(Pending{sid, offset_, 0});
    data_end_ = offset_;
  }
  // The close goes out behind the last write; the server answers in order, so one round trip
  // covers both.
  uint32_t id = CV_TRY(client_->send(kClose, pathBody(handle_)));
  while (!inflight_.empty()) CV_TRY(waitWrite());
  Reply r = CV_TRY(client_->wait(id));
  if (r.type != kStatus) return client_->fail(unexpected(r, "close"));
  auto st = ParseStatus(r.body);
  if (!st.ok()) return client_->fail(st.error());
  // A failed write is reported ahead of the close's own status, since it came first and says more
  // about what was lost.
  if (error_) return *error_;
  if (st->code != kOk) return StatusError(*st, "close", path_);
  return Ok();
}

}  // namespace cv::sftp
