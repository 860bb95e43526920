// A raw HTTP/1.1 client for tests: sends exactly the bytes it is given to 127.0.0.1 and reads
// what comes back, so that malformed, slow and half-sent requests can be written out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tw::testing {

class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawConn() {
    if (fd_ >= 0) close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  // False when the peer has gone (the bytes could not all be written).
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void HalfClose() { shutdown(fd_, SHUT_WR); }

  // Reads until the peer closes, or the timeout passes; what arrived either way.
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) break;
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closedByPeer_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Reads one response (header and Content-Length body) without waiting for the close.
  std::string ReadResponse(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      size_t head = pending_.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t length = 0;
        std::string lower;
        for (char c : pending_.substr(0, head)) lower += static_cast<char>(std::tolower(c));
        size_t cl = lower.find("\r\ncontent-length:");
        if (cl != std::string::npos) length = std::stoul(lower.substr(cl + 17));
        if (pending_.size() >= head + 4 + length) {
          std::string out = pending_.substr(0, head + 4 + length);
          pending_.erase(0, head + 4 + length);
          return out;
        }
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return std::string();
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return std::string();
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closedByPeer_ = true;
        return std::string();
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  bool closedByPeer() const { return closedByPeer_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closedByPeer_ = false;
  std::string pending_;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; the last of repeats
  std::string body;
};

// Splits a whole response as read off the wire; status 0 when there is none.
inline Reply ParseReply(const std::string& raw) {
  Reply r;
  size_t head = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || head == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < head) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    std::string name;
    for (char c : line.substr(0, colon)) name += static_cast<char>(std::tolower(c));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[name] = value;
    pos = eol + 2;
  }
  r.body = raw.substr(head + 4);
  return r;
}

}  // namespace tw::testing
