/*
 * Parses the client's half of a SOCKS5 handshake through two callbacks, so it needs no socket of
 * its own. socksRequest stops once it knows the destination: it writes the method choice and the
 * replies for requests it rejects, while the reply that reports the dial's outcome is left to its
 * caller, which can build it with socksReply. A failed read or write ends the handshake with that
 * callback's error.
 */
#include "tunnel/socks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/strings.h"
#include "tunnel/net.h"

namespace cv::tunnel {

using base::Errorf;

std::string socksReply(unsigned char code) {
  std::string r(10, '\0');
  r[0] = 0x05;
  r[1] = static_cast<char>(code);
  r[3] = 0x01;
  return r;
}

namespace {

// The standard text form; an IPv4-mapped address comes out dotted, as the address it stands for.
std::string ipv6Text(const unsigned char (&b)[16]) {
  in6_addr a{};
  std::memcpy(&a, b, 16);
  char text[INET6_ADDRSTRLEN] = {};
  // A mapped address keeps its IPv4 part in the last four bytes, hence b + 12.
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    inet_ntop(AF_INET, b + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return text;
}

}  // namespace

base::Result<std::string> socksRequest(const ReadFull& read, const WriteAll& write) {
  unsigned char head[4];
  CV_TRY(read(reinterpret_cast<char*>(head), 2));
  if (head[0] != 5) return Errorf("socks: version {} not supported", head[0]);
  // The offered methods must be consumed even though they are ignored, or the next read would take
  // them for the request.
  std::string methods(head[1], '\0');
  CV_TRY(read(methods.data(), methods.size()));
  // Whatever the client offered, we answer "no authentication": the listener is ours and local.
  CV_TRY(write(std::string_view("\x05\x00", 2)));

  CV_TRY(read(reinterpret_cast<char*>(head), 4));
  if (head[1] != 1) {
    CV_TRY(write(socksReply(kSocksCommandNotSupported)));
    return Errorf("socks: command {} not supported", head[1]);
  }
  std::string host;
  switch (head[3]) {
    case 0x01: {
      unsigned char v4[4];
      CV_TRY(read(reinterpret_cast<char*>(v4), 4));
      host = fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
      break;
    }
    case 0x03: {
      // One length byte, so a name has at most 255 bytes; length 0 is accepted and leaves the host
      // empty.
      unsigned char len = 0;
      CV_TRY(read(reinterpret_cast<char*>(&len), 1));
      host.assign(len, '\0');
      CV_TRY(read(host.data(), len));
      break;
    }
    case 0x04: {
      unsigned char v6[16];
      CV_TRY(read(reinterpret_cast<char*>(v6), 16));
      host = ipv6Text(v6);
      break;
    }
    default:
      CV_TRY(write(socksReply(kSocksAddressNotSupported)));
      return Errorf("socks: malformed request");
  }
  unsigned char port[2];
  CV_TRY(read(reinterpret_cast<char*>(port), 2));
  // The port is big-endian: bytes 0x1f 0x90 give 8080. Nothing past it has been read, so data the
  // client sent early is still there for the destination.
  return base::JoinHostPort(host, port[0] << 8 | port[1]);
}

}  // namespace cv::tunnel
