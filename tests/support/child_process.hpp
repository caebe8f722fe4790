#pragma once
// Test helpers: run a program with piped standard streams and a chosen environment, read
// its output with time limits, and talk plain HTTP/1.1 to a loopback server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace corv::test {

using Env = std::vector<std::pair<std::string, std::string>>;

struct ChildSpec {
  std::string program;             // run by path
  std::vector<std::string> argv;   // argv[0] included
  Env env;                         // added on top of ours (replacing same names)
  std::vector<std::string> unset;  // names removed from ours
  bool pipe_stdin = true;          // else /dev/null
};

// The variables the programs under test react to, so that the test's own environment never
// changes their behaviour.
inline std::vector<std::string> program_variables() {
  return {"CORV_HOME", "CORV_DATA_SOURCE", "CORV_DATA_NOTICE", "CORV_MIGRATE_FROM", "CORV_SAVE_TOKEN",
          "CORV_COMMAND", "CORV_DEMO_TEST"};
}

class TestChild {
 public:
  TestChild() = default;
  TestChild(const TestChild&) = delete;
  TestChild& operator=(const TestChild&) = delete;
  TestChild(TestChild&& o) noexcept { *this = std::move(o); }
  TestChild& operator=(TestChild&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(in_, o.in_);
    std::swap(out_, o.out_);
    std::swap(err_, o.err_);
    std::swap(outbuf_, o.outbuf_);
    std::swap(status_, o.status_);
    return *this;
  }
  ~TestChild() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }

  static TestChild start(const ChildSpec& spec) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      std::string name = kv.substr(0, kv.find('='));
      bool drop = false;
      for (const auto& u : spec.unset) drop |= u == name;
      for (const auto& [n, v] : spec.env) drop |= n == name;
      if (!drop) envs.push_back(kv);
    }
    for (const auto& [n, v] : spec.env) envs.push_back(n + "=" + v);
    std::vector<char*> argv, envp;
    for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int in[2] = {-1, -1}, out[2], err[2];
    if (spec.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) std::abort();
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(spec.pipe_stdin ? in[0] : devnull, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(spec.program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(devnull);
    TestChild c;
    c.pid_ = pid;
    if (spec.pipe_stdin) {
      ::close(in[0]);
      c.in_ = in[1];
    }
    ::close(out[1]);
    ::close(err[1]);
    c.out_ = out[0];
    c.err_ = err[0];
    return c;
  }

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }

  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next standard-output line without its newline; none at the end or after the limit.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (size_t nl = outbuf_.find('\n'); nl != std::string::npos) {
        std::string line = outbuf_.substr(0, nl);
        outbuf_.erase(0, nl + 1);
        return line;
      }
      if (!read_some(out_, outbuf_, deadline)) return std::nullopt;
    }
  }
  // Everything left on standard output (up to its end or the limit).
  std::string read_stdout(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_some(out_, outbuf_, deadline)) {
    }
    return std::exchange(outbuf_, {});
  }
  std::string read_stderr(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_some(err_, all, deadline)) {
    }
    return all;
  }

  // The wait status, or none when the child still runs after the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        return st;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Exit code, or -signal for a child ended by a signal, or none after the limit.
  std::optional<int> exit_code(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto st = wait(limit);
    if (!st) return std::nullopt;
    return WIFEXITED(*st) ? WEXITSTATUS(*st) : -WTERMSIG(*st);
  }

 private:
  static bool read_some(int fd, std::string& to, std::chrono::steady_clock::time_point deadline) {
    if (fd < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    to.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outbuf_;
  std::optional<int> status_;
};

// A child running the shell script; the caller reaps it.
inline pid_t start_sh(const char* script) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// A fresh folder under the system's temporary folder.
inline std::string make_temp_dir(const char* prefix = "corv-test") {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// A loopback TCP socket listening on a free port (close-on-exec, address reuse on).
inline int listen_loopback(int port, int* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound) *bound = ntohs(a.sin_port);
  return fd;
}

// A port that was free a moment ago.
inline int free_port() {
  int port = 0;
  int fd = listen_loopback(0, &port);
  ::close(fd);
  return port;
}

struct HttpReply {
  int status = 0;
  std::string headers;  // raw header block
  std::string body;
};

// One request on a new connection to 127.0.0.1:port ("Connection: close").
inline HttpReply http_request(int port, const std::string& method, const std::string& path,
                              const std::vector<std::string>& headers = {}, const std::string& body = "") {
  HttpReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return reply;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  size_t done = 0;
  while (done < req.size()) {
    ssize_t n = ::send(fd, req.data() + done, req.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::string all;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t end = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return reply;
  reply.status = std::atoi(all.c_str() + 9);
  reply.headers = all.substr(0, end);
  reply.body = all.substr(end + 4);
  return reply;
}

}  // namespace corv::test
