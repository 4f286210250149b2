// The SFTP client fed a server's whole output: the fuzz input is what the server "sent" before
// closing the stream. The client must end with an error or a result, never crash, hang or
// allocate more than a packet's worth for what it reads.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sftp/client.h"

namespace {

void parseAll(std::string_view packet) {
  auto r = cv::sftp::SplitReply(packet);
  if (!r.ok()) return;
  (void)cv::sftp::ParseStatus(r->body);
  (void)cv::sftp::ParseHandle(r->body);
  (void)cv::sftp::ParseData(r->body);
  (void)cv::sftp::ParseName(r->body);
  (void)cv::sftp::ParseAttrs(r->body);
  (void)cv::sftp::ParseVersion(r->body);
  (void)cv::sftp::ParseLimits(r->body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Must fit the socket buffer: the "server" writes everything before the client starts.
  if (size > 60000) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  parseAll(in);

  auto pair = cv::sshx::StreamPair();
  if (!pair.ok()) return 0;
  int buf = 1 << 20;
  ::setsockopt(pair->second.fd(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  ::setsockopt(pair->first.fd(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  if (!pair->second.Write(in).ok()) return 0;
  (void)pair->second.CloseWrite();
  cv::sftp::Options opts;
  opts.max_requests = 4;
  auto client = cv::sftp::Client::Start(std::move(pair->first), opts);
  if (!client.ok()) return 0;
  (void)(*client)->RealPath(".");
  (void)(*client)->ReadDir("/d");
  (void)(*client)->Stat("/f");
  auto f = (*client)->Open("/f", cv::sftp::kOpenRead);
  if (f.ok()) {
    char chunk[4096];
    for (int i = 0; i < 64; ++i) {
      auto n = (*f)->Read(chunk);
      if (!n.ok() || *n == 0) break;
    }
    (void)(*f)->Close();
  }
  auto w = (*client)->Open("/w", cv::sftp::kOpenWrite | cv::sftp::kOpenCreate);
  if (w.ok()) {
    (void)(*w)->Write(std::string(10000, 'x'));
    (void)(*w)->Close();
  }
  return 0;
}
