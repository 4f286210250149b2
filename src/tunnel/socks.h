#pragma once
// The server side of a SOCKS5 handshake (RFC 1928): CONNECT only, no authentication.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cv::tunnel {

inline constexpr unsigned char kSocksSucceeded = 0x00;
inline constexpr unsigned char kSocksRefused = 0x05;
inline constexpr unsigned char kSocksCommandNotSupported = 0x07;
inline constexpr unsigned char kSocksAddressNotSupported = 0x08;

/// The 10-byte reply: version 5, `code`, reserved, IPv4 and an all-zero bound address and port.
[[nodiscard]] std::string socksReply(unsigned char code);

/// Reads exactly `n` bytes into `buf`; an error on a short read.
using ReadFull = std::function<base::Status(char* buf, size_t n)>;
/// Writes all of the bytes.
using WriteAll = std::function<base::Status(std::string_view bytes)>;

/// Everything of the handshake up to the dial: the greeting, the method choice (always "no
/// authentication"), the request, and the error replies 0x07 and 0x08. Returns the destination
/// as "host:port" (IPv6 in brackets, host names unresolved). Nothing is written for a greeting
/// of another version.
[[nodiscard]] base::Result<std::string> socksRequest(const ReadFull& read, const WriteAll& write);

}  // namespace cv::tunnel
