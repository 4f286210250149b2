/*
 * Turns SFTP reply packets into typed values and request fields into bytes. SplitReply peels off
 * the type and id and copies the rest into Reply::body, then the parser for that type runs its own
 * Decoder over the body. A Decoder keeps no offset: its view shrinks from the front with each
 * read, so the size of the view is the number of unread bytes. A failed read leaves through CV_TRY
 * as an error wrapping ErrMalformed. Encoder appends the same big-endian layout to a string.
 */
#include "sftp/packet.h"

namespace cv::sftp {

using base::Error;
using base::Errorf;
using base::Result;
using base::Status;

const Error ErrMalformed("malformed sftp packet");

namespace {

// Keeps ErrMalformed in the chain, so callers can test for the kind of failure while the text says
// which check failed.
Error malformed(std::string_view what) {
  return base::Wrap(ErrMalformed, "malformed sftp packet: {}", what);
}

// Each NAME entry needs at least two empty strings and the attribute flags.
constexpr size_t kMinNameEntry = 4 + 4 + 4;

}  // namespace

Result<uint8_t> Decoder::U8() {
  if (data_.empty()) return malformed("truncated");
  auto v = static_cast<uint8_t>(data_[0]);
  data_.remove_prefix(1);
  return v;
}

Result<uint32_t> Decoder::U32() {
  if (data_.size() < 4) return malformed("truncated");
  uint32_t v = 0;
  // The cast stops a signed char of 0x80 or more from being sign-extended over the higher bytes.
  // Bytes 00 00 01 02 give 258.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(data_[i]);
  data_.remove_prefix(4);
  return v;
}

Result<uint64_t> Decoder::U64() {
  // Two statements fix the order of the reads: the high half comes first on the wire.
  uint64_t hi = CV_TRY(U32());
  uint64_t lo = CV_TRY(U32());
  return (hi << 32) | lo;
}

Result<std::string_view> Decoder::String() {
  uint32_t n = CV_TRY(U32());
  // Must come before the cut, because remove_prefix beyond the end of a view is undefined. A
  // length of 0 passes and gives an empty view.
  if (n > data_.size()) return malformed("string longer than its packet");
  std::string_view s = data_.substr(0, n);
  data_.remove_prefix(n);
  return s;
}

Result<Attrs> Decoder::ReadAttrs() {
  Attrs a;
  // The flags decide which fields follow, in this fixed order; a field that is absent takes no
  // bytes and keeps its zero.
  a.flags = CV_TRY(U32());
  if (a.flags & Attrs::kSize) a.size = CV_TRY(U64());
  if (a.flags & Attrs::kUidGid) {
    a.uid = CV_TRY(U32());
    a.gid = CV_TRY(U32());
  }
  if (a.flags & Attrs::kPermissions) a.permissions = CV_TRY(U32());
  if (a.flags & Attrs::kAcModTime) {
    a.atime = CV_TRY(U32());
    a.mtime = CV_TRY(U32());
  }
  if (a.flags & Attrs::kExtended) {
    uint32_t count = CV_TRY(U32());
    // Each pair is at least two length fields; the loop is bounded by the packet either way.
    if (count > data_.size() / 8) return malformed("extended attribute count");
    // The pairs are not kept, but they must be consumed: in a NAME reply the next entry starts
    // right after them.
    for (uint32_t i = 0; i < count; ++i) {
      CV_TRY(String());
      CV_TRY(String());
    }
  }
  return a;
}

void Encoder::U32(uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out_.append(b, 4);
}

void Encoder::U64(uint64_t v) {
  U32(static_cast<uint32_t>(v >> 32));
  U32(static_cast<uint32_t>(v));
}

void Encoder::String(std::string_view s) {
  U32(static_cast<uint32_t>(s.size()));
  out_.append(s);
}

void Encoder::WriteAttrs(const Attrs& a) {
  // Attrs does not store the extended pairs, so the flag is cleared; otherwise the receiver would
  // expect a count that is not written.
  U32(a.flags & ~Attrs::kExtended);
  if (a.flags & Attrs::kSize) U64(a.size);
  if (a.flags & Attrs::kUidGid) {
    U32(a.uid);
    U32(a.gid);
  }
  if (a.flags & Attrs::kPermissions) U32(a.permissions);
  if (a.flags & Attrs::kAcModTime) {
    U32(a.atime);
    U32(a.mtime);
  }
}

Result<Reply> SplitReply(std::string_view packet) {
  Decoder d(packet);
  Reply r;
  r.type = CV_TRY(d.U8());
  // In a VERSION packet the bytes after the type are the version number, which stays in the body
  // for ParseVersion.
  if (r.type != kVersion) r.id = CV_TRY(d.U32());
  // Size minus remaining is what was consumed: 5 bytes normally, 1 for VERSION.
  r.body.assign(packet.substr(packet.size() - d.remaining()));
  return r;
}

namespace {
Status done(const Decoder& d) {
  if (d.remaining() != 0) return malformed("trailing bytes");
  return base::Ok();
}
}  // namespace

Result<StatusReply> ParseStatus(std::string_view body) {
  Decoder d(body);
  StatusReply s;
  s.code = CV_TRY(d.U32());
  // Version 3 servers may leave out the message and language tag.
  if (d.remaining() == 0) return s;
  s.message = std::string(CV_TRY(d.String()));
  if (d.remaining() == 0) return s;
  // The language tag is read only to check its form and to reach the end.
  CV_TRY(d.String());
  CV_TRY(done(d));
  return s;
}

Result<std::string> ParseHandle(std::string_view body) {
  Decoder d(body);
  std::string h(CV_TRY(d.String()));
  CV_TRY(done(d));
  // The protocol caps handles at 256 bytes; we send them back with every request.
  if (h.size() > 256) return malformed("handle longer than 256 bytes");
  return h;
}

Result<std::string_view> ParseData(std::string_view body) {
  Decoder d(body);
  std::string_view data = CV_TRY(d.String());
  CV_TRY(done(d));
  return data;
}

Result<std::vector<NameEntry>> ParseName(std::string_view body) {
  Decoder d(body);
  uint32_t count = CV_TRY(d.U32());
  // Bounds the reserve below: with 24 bytes left, at most 24 / 12 = 2 entries are believed.
  if (count > d.remaining() / kMinNameEntry) return malformed("name count");
  std::vector<NameEntry> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    NameEntry e;
    e.name = std::string(CV_TRY(d.String()));
    e.longname = std::string(CV_TRY(d.String()));
    e.attrs = CV_TRY(d.ReadAttrs());
    out.push_back(std::move(e));
  }
  CV_TRY(done(d));
  return out;
}

Result<Attrs> ParseAttrs(std::string_view body) {
  Decoder d(body);
  Attrs a = CV_TRY(d.ReadAttrs());
  CV_TRY(done(d));
  return a;
}

Result<Version> ParseVersion(std::string_view body) {
  Decoder d(body);
  Version v;
  v.version = CV_TRY(d.U32());
  // Pairs run to the end of the body, so no check for trailing bytes is needed; a name without its
  // data fails in String.
  while (d.remaining() > 0) {
    std::string name(CV_TRY(d.String()));
    std::string data(CV_TRY(d.String()));
    v.extensions.emplace_back(std::move(name), std::move(data));
  }
  return v;
}

Result<Limits> ParseLimits(std::string_view body) {
  Decoder d(body);
  Limits l;
  l.packet = CV_TRY(d.U64());
  l.read = CV_TRY(d.U64());
  l.write = CV_TRY(d.U64());
  l.handles = CV_TRY(d.U64());
  CV_TRY(done(d));
  return l;
}

std::string_view StatusText(uint32_t code) {
  switch (code) {
    case kOk: return "ok";
    case kEof: return "end of file";
    case kNoSuchFile: return "no such file";
    case kPermissionDenied: return "permission denied";
    case kFailure: return "failure";
    case kBadMessage: return "bad message";
    case kNoConnection: return "no connection";
    case kConnectionLost: return "connection lost";
    case kOpUnsupported: return "operation unsupported";
    default: return "unknown status";
  }
}

}  // namespace cv::sftp
