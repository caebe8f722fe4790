/*
 * Listens on a free loopback port and answers each readable request with bytes chosen by the
 * test's handler. The constructor binds the socket and then starts one background thread, which
 * accepts a connection, reads and records its request, calls the handler, sends the result and
 * closes. Connections are therefore served strictly one after another. The test's thread and the
 * server thread share the request list under a mutex and an atomic connection count, and a pipe
 * tells the loop to stop.
 */
#pragma once
// A loopback HTTP/1.1 server for client tests that answers with whatever bytes the test
// scripts, so it can also break off a body or reset the connection. One request per
// connection; every request is recorded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corv::testing {

struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;

  // Matches exactly, which works because parse_head lowers the names. The first of several equal
  // names wins, and the pointer refers into this request's own list.
  const std::string* header(const std::string& lower_name) const {
    for (const auto& [k, v] : headers)
      if (k == lower_name) return &v;
    return nullptr;
  }
};

struct RawReply {
  std::string bytes;   // sent as they are
  bool reset = false;  // end with a TCP reset instead of an orderly close
};

// A complete answer with Content-Length and "Connection: close".
inline RawReply http_reply(int status, const std::string& body,
                           const std::string& content_type = "application/json",
                           const std::string& extra_headers = "") {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
  // extra_headers goes in just before the blank line, so each header in it must bring its own line
  // end, as in "X-A: 1\r\n".
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
          extra_headers + "\r\n";
  return {head + body, false};
}

class RawHttpServer {
 public:
  using Handler = std::function<RawReply(const RawRequest&)>;

  explicit RawHttpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one and getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("test server: cannot listen");
    port_ = ntohs(a.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe");
    thread_ = std::thread([this] { run(); });
  }
  // The byte wakes the poll in run(). The join waits for a request still being served, and the
  // descriptors are closed only after it because the thread uses them until then.
  ~RawHttpServer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Counts accepted connections, including those whose request could not be read, so it can exceed
  // the number of recorded requests.
  size_t connections() const { return connections_.load(); }
  std::vector<RawRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void run() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      serve(c);
    }
  }

  // Reads one request (head and a Content-Length body), bounded, within a few seconds.
  bool read_request(int c, RawRequest& rq) {
    std::string in;
    size_t head_end = std::string::npos;
    size_t want = 0;
    char buf[65536];
    for (;;) {
      // The 4 is the blank line's "\r\n\r\n": with a 60-byte head and Content-Length 5, reading
      // stops at 69 bytes.
      if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
      pollfd p{c, POLLIN, 0};
      // The five seconds apply to each wait for more bytes and start again after every read.
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      if (in.size() > (64u << 20)) return false;
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        parse_head(in.substr(0, head_end), rq);
        if (const auto* cl = rq.header("content-length")) want = std::stoul(*cl);
      }
    }
    rq.body = in.substr(head_end + 4, want);
    return true;
  }

  static void parse_head(const std::string& head, RawRequest& rq) {
    size_t eol = head.find("\r\n");
    std::string first = head.substr(0, eol);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4.
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    rq.method = first.substr(0, s1);
    rq.target = first.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        rq.headers.emplace_back(name, v == std::string::npos ? "" : line.substr(v));
      }
      pos = end + 2;
    }
  }

  void serve(int c) {
    RawRequest rq;
    if (read_request(c, rq)) {
      {
        std::lock_guard lk(mu_);
        // Recorded before the handler runs, so a client that has its reply finds the request
        // listed. The lock is released first, which lets the handler call requests() itself.
        requests_.push_back(rq);
      }
      RawReply reply = handler_(rq);
      const char* p = reply.bytes.data();
      size_t left = reply.bytes.size();
      while (left > 0) {
        // MSG_NOSIGNAL turns a client that has gone away into an error return instead of a SIGPIPE
        // that would end the test process.
        ssize_t n = ::send(c, p, left, MSG_NOSIGNAL);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
      }
      if (reply.reset) {
        // Lingering with a zero timeout makes the close below send a reset.
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      } else {
        ::shutdown(c, SHUT_WR);
      }
    }
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<size_t> connections_{0};
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
  std::thread thread_;
};

}  // namespace corv::testing
