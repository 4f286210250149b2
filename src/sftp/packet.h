#pragma once
// The SFTP version 3 wire format (draft-ietf-secsh-filexfer-02, as OpenSSH speaks it): packet
// types, status codes, file attributes, and a bounds-checked decoder for what the server sends.
//
// Everything a server sends is outside input. Decoding never reads past the packet, and every
// count or length read from the wire is checked against the bytes that are really there before
// anything is allocated for it, so a hostile reply costs at most the size of the packet, which
// the framer caps at kMaxPacket.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cv::sftp {

/// "malformed sftp packet": a reply that does not follow the protocol. It ends the session.
extern const base::Error ErrMalformed;

/// Largest packet accepted from the server (OpenSSH's own limit, SFTP_MAX_MSG_LENGTH).
inline constexpr uint32_t kMaxPacket = 256 * 1024;

enum PacketType : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kSymlink = 20,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

enum StatusCode : uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

/// Open flags (SSH_FXF_*).
enum OpenFlags : uint32_t {
  kOpenRead = 0x01,
  kOpenWrite = 0x02,
  kOpenAppend = 0x04,
  kOpenCreate = 0x08,
  kOpenTruncate = 0x10,
  kOpenExclusive = 0x20,
};

/// File attributes; a field is meaningful only when its flag is set.
struct Attrs {
  static constexpr uint32_t kSize = 0x1, kUidGid = 0x2, kPermissions = 0x4, kAcModTime = 0x8,
                            kExtended = 0x80000000;
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t uid = 0, gid = 0;
  /// POSIX st_mode: file type bits and permission bits.
  uint32_t permissions = 0;
  uint32_t atime = 0, mtime = 0;

  [[nodiscard]] bool IsDir() const {
    return (flags & kPermissions) && (permissions & 0170000) == 0040000;
  }
  [[nodiscard]] bool IsLink() const {
    return (flags & kPermissions) && (permissions & 0170000) == 0120000;
  }
};

/// One entry of a NAME reply.
struct NameEntry {
  std::string name;
  std::string longname;
  Attrs attrs;
};

/// A STATUS reply's content.
struct StatusReply {
  uint32_t code = 0;
  std::string message;
};

/// Reads big-endian fields from one packet; every read checks the remaining length.
class Decoder {
 public:
  explicit Decoder(std::string_view data) : data_(data) {}
  [[nodiscard]] base::Result<uint8_t> U8();
  [[nodiscard]] base::Result<uint32_t> U32();
  [[nodiscard]] base::Result<uint64_t> U64();
  /// A length-prefixed string, viewed inside the packet.
  [[nodiscard]] base::Result<std::string_view> String();
  [[nodiscard]] base::Result<Attrs> ReadAttrs();
  [[nodiscard]] size_t remaining() const { return data_.size(); }

 private:
  std::string_view data_;
};

/// Appends big-endian fields to a request.
class Encoder {
 public:
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U32(uint32_t v);
  void U64(uint64_t v);
  void String(std::string_view s);
  void WriteAttrs(const Attrs& a);
  [[nodiscard]] std::string& bytes() { return out_; }

 private:
  std::string out_;
};

/// A reply packet split into its type, request id and the rest (VERSION has no id: 0).
struct Reply {
  uint8_t type = 0;
  uint32_t id = 0;
  std::string body;
};

/// Splits one packet's content (after the length field). Fails with ErrMalformed.
[[nodiscard]] base::Result<Reply> SplitReply(std::string_view packet);

/// The typed contents of reply bodies; each consumes the whole body or fails with ErrMalformed.
[[nodiscard]] base::Result<StatusReply> ParseStatus(std::string_view body);
[[nodiscard]] base::Result<std::string> ParseHandle(std::string_view body);
/// A DATA reply: the bytes, viewed inside `body`.
[[nodiscard]] base::Result<std::string_view> ParseData(std::string_view body);
[[nodiscard]] base::Result<std::vector<NameEntry>> ParseName(std::string_view body);
[[nodiscard]] base::Result<Attrs> ParseAttrs(std::string_view body);

/// The VERSION packet's version and extension pairs.
struct Version {
  uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
};
[[nodiscard]] base::Result<Version> ParseVersion(std::string_view body);

/// The limits@openssh.com reply: maximum packet, read and write lengths and open handles.
struct Limits {
  uint64_t packet = 0, read = 0, write = 0, handles = 0;
};
[[nodiscard]] base::Result<Limits> ParseLimits(std::string_view body);

/// The text of a status code ("no such file", "permission denied", ...).
[[nodiscard]] std::string_view StatusText(uint32_t code);

}  // namespace cv::sftp
