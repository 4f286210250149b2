#pragma once
// Client: an SFTP version 3 client over one byte stream (the "sftp" subsystem of an SSH
// session, or anything else that speaks the protocol).
//
// Every request carries an id and replies may come in any order: a reply that arrives while we
// wait for another is kept until its own request asks for it. Reads and writes of a File are
// pipelined: a File keeps up to max_requests() requests of chunk size in flight (64 like
// OpenSSH; sizes from the server's limits@openssh.com answer when it offers one, else 32 KiB),
// which is what makes a transfer run at the speed of the connection rather than of its round
// trips.
//
// A reply that breaks the protocol (malformed, larger than kMaxPacket, an id nobody asked for)
// ends the session: the stream is closed and this and every later call fails with the error.
//
// Not thread-safe: one thread uses a Client and its Files at a time. A File must not outlive its
// Client.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sftp/packet.h"
#include "sshx/stream.h"

namespace cv::sftp {

/// "no such file" and "permission denied": wrapped by the errors of those status codes, whose
/// text names the operation and the path ("open /etc/x: no such file").
extern const base::Error ErrNoSuchFile;
extern const base::Error ErrPermissionDenied;
/// "sftp session closed": the session ended (closed here, or the server went away).
extern const base::Error ErrSessionClosed;

struct Options {
  /// Requests in flight per file for reads and writes.
  size_t max_requests = 64;
  /// Chunk size of reads and writes when the server states no limits.
  size_t chunk = 32 * 1024;
};

class Client;

/// An open remote file. Reading and writing are sequential (each continues where the last
/// stopped); use one direction per File.
class File {
 public:
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  /// Up to buf.size() bytes; 0 at end of file. Reads ahead.
  [[nodiscard]] base::Result<size_t> Read(std::span<char> buf);
  /// Queues all of `data`; returns once it is sent, not acknowledged. On a file opened with
  /// kOpenTruncate, chunks of zeros are not sent but left as holes. A failed earlier write is
  /// reported by a later Write or by Close.
  [[nodiscard]] base::Status Write(std::string_view data);
  /// Moves the position of the next Read or Write. Outstanding reads are dropped; writes must all
  /// have been acknowledged (Close does that) or the call fails.
  [[nodiscard]] base::Status Seek(uint64_t offset);
  /// Waits for every outstanding write and closes the handle; the first error of any write or
  /// of the close. Idempotent.
  [[nodiscard]] base::Status Close();

 private:
  friend class Client;
  File(Client* client, std::string handle, std::string path)
      : client_(client), handle_(std::move(handle)), path_(std::move(path)) {}
  struct Pending {
    uint32_t id;
    uint64_t offset;
    uint32_t length;
  };
  [[nodiscard]] base::Status sendRead(uint64_t offset, uint32_t length, bool front);
  [[nodiscard]] base::Status waitWrite();
  void abandonReads();

  Client* client_;
  std::string handle_;
  std::string path_;
  bool closed_ = false;
  bool writing_ = false;
  /// The file was truncated when opened, so runs of zeros need not be sent: they are left as
  /// holes and the size set at close.
  bool sparse_ = false;
  uint64_t data_end_ = 0;  // end of the last write sent
  uint64_t offset_ = 0;  // next byte to request
  std::deque<Pending> inflight_;
  size_t window_ = 1;  // reads in flight grow from 1 as full chunks come back
  bool eof_ = false;
  std::string leftover_;  // read data not yet handed out
  size_t leftover_pos_ = 0;
  std::optional<base::Error> error_;
};

class Client {
 public:
  /// Sends INIT, reads VERSION, and asks for limits@openssh.com when offered. Takes the stream.
  [[nodiscard]] static base::Result<std::unique_ptr<Client>> Start(sshx::Stream stream,
                                                                   Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// The server's canonical absolute form of `path` ("." is the login directory).
  [[nodiscard]] base::Result<std::string> RealPath(const std::string& path);
  /// Follows links.
  [[nodiscard]] base::Result<Attrs> Stat(const std::string& path);
  /// Does not follow links.
  [[nodiscard]] base::Result<Attrs> Lstat(const std::string& path);
  /// Every entry in the server's order, "." and ".." included as the server sends them.
  [[nodiscard]] base::Result<std::vector<NameEntry>> ReadDir(const std::string& path);
  /// `flags` of OpenFlags; `attrs` for a created file (none: the server's defaults).
  [[nodiscard]] base::Result<std::unique_ptr<File>> Open(const std::string& path, uint32_t flags,
                                                         const Attrs* attrs = nullptr);
  [[nodiscard]] base::Status Mkdir(const std::string& path);
  [[nodiscard]] base::Status Remove(const std::string& path);
  [[nodiscard]] base::Status Rmdir(const std::string& path);
  [[nodiscard]] base::Status Rename(const std::string& from, const std::string& to);

  /// Ends the session and closes the stream. Idempotent.
  void Close();

  [[nodiscard]] size_t read_chunk() const { return read_chunk_; }
  [[nodiscard]] size_t write_chunk() const { return write_chunk_; }
  [[nodiscard]] size_t max_requests() const { return options_.max_requests; }
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& extensions() const {
    return extensions_;
  }

 private:
  friend class File;
  Client(sshx::Stream stream, Options options);

  /// Sends `type` with a new id followed by `body`; returns the id.
  [[nodiscard]] base::Result<uint32_t> send(uint8_t type, std::string_view body,
                                            std::string_view tail = {});
  /// The reply to `id`, reading (and keeping) others until it comes.
  [[nodiscard]] base::Result<Reply> wait(uint32_t id);
  /// The reply to `id` will be dropped when it comes.
  void abandon(uint32_t id);
  [[nodiscard]] base::Result<Reply> readPacket();
  [[nodiscard]] base::Status readExact(char* out, size_t n);
  [[nodiscard]] base::Error fail(base::Error err);
  [[nodiscard]] base::Status handshake();
  /// Sends a request about `path` and waits for a status; errors name `op` and `path`.
  [[nodiscard]] base::Status simple(uint8_t type, std::string_view op, const std::string& path,
                                    std::string_view body);
  [[nodiscard]] base::Result<Attrs> stat(uint8_t type, std::string_view op,
                                         const std::string& path);
  [[nodiscard]] base::Result<std::string> openHandle(uint8_t type, const std::string& path,
                                                     std::string_view body);
  [[nodiscard]] base::Status closeHandle(const std::string& handle, const std::string& path);

  sshx::Stream stream_;
  Options options_;
  size_t read_chunk_;
  size_t write_chunk_;
  std::optional<base::Error> broken_;
  uint32_t next_id_ = 1;
  /// Requests sent and not yet answered: the reply once it has come, or nothing yet.
  std::map<uint32_t, std::optional<Reply>> pending_;
  /// Requests whose replies nobody waits for any more.
  std::map<uint32_t, bool> abandoned_;
  std::vector<std::pair<std::string, std::string>> extensions_;
  std::vector<char> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  std::string wbuf_;
};

/// The error for a STATUS reply to `op` on `path`: "%s %s: %s" (op, path, the status text, or
/// the server's message for a plain failure), wrapping ErrNoSuchFile or ErrPermissionDenied.
[[nodiscard]] base::Error StatusError(const StatusReply& status, std::string_view op,
                                      std::string_view path);

}  // namespace cv::sftp
