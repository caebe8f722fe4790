#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/updates/check.hpp"
#include "app/updates/update_state.hpp"
#include "update_host.hpp"

// Debian's nginx as the update host: a real peer with its own TLS, Content-Length and 404s,
// serving files signed with `openssl pkeyutl -sign -rawin`.

using namespace corv;
using namespace corv::app::updates;

namespace {

const std::string kName = "corvane-desktop-linux-x64";

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

class Nginx {
 public:
  Nginx(const std::string& prefix, const corv::testing::TestPki& pki) {
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      port_ = free_port();
      corv::testing::write_or_throw(
          prefix + "/nginx.conf",
          "worker_processes 1;\npid " + prefix + "/nginx.pid;\nerror_log " + prefix + "/error.log;\n"
          "events { worker_connections 16; }\n"
          "http {\n  access_log off;\n  client_body_temp_path " + prefix + "/tmp;\n"
          "  proxy_temp_path " + prefix + "/tmp;\n  fastcgi_temp_path " + prefix + "/tmp;\n"
          "  default_type application/octet-stream;\n"
          "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n"
          "    ssl_certificate " + pki.leaf_pem + ";\n    ssl_certificate_key " + pki.leaf_key + ";\n"
          "    root " + prefix + "/www;\n  }\n}\n");
      mkdir((prefix + "/tmp").c_str(), 0755);
      pid_t pid = fork();
      if (pid == 0) {
        execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", (prefix + "/nginx.conf").c_str(), "-g",
              "daemon off;", static_cast<char*>(nullptr));
        _exit(127);
      }
      for (int i = 0; i < 500 && !port_open(port_); ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
          pid = -1;
          break;
        }
        usleep(20000);
      }
      // The port was free a moment ago; make sure it is this nginx that answers there.
      if (pid > 0 && port_open(port_) && serves_marker(prefix)) pid_ = pid;
      else if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGQUIT);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  bool serves_marker(const std::string& prefix) {
    std::string marker = "nginx " + std::to_string(getpid()) + " " + std::to_string(port_);
    corv::testing::write_or_throw(prefix + "/www/marker", marker);
    auto body = fetch_update_resource(origin() + "/marker", true);
    if (!body) return false;
    auto text = read_body_limited(**body, 256);
    return text && *text == marker;
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace

TEST(UpdateCheckNginx, SignedManifestFromNginx) {
  ASSERT_EQ(access("/usr/sbin/nginx", X_OK), 0) << "nginx-light is not installed (scripts/install-deps.sh)";
  corv::testing::TempDir dir;
  corv::testing::TestPki pki(dir.path());
  corv::testing::TestSigner signer(dir.path());
  corv::testing::TestSigner stranger(dir.path(), "stranger");
  setenv("SSL_CERT_FILE", pki.ca_pem.c_str(), 1);
  for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(proxy);
  const std::string www = dir / "www";
  ASSERT_EQ(mkdir(www.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((www + "/updates").c_str(), 0755), 0);

  const std::string manifest = "{\"name\":\"" + kName + "\",\"timestamp\":2000,\"commit\":\"fedcba9\",\"size\":10,"
                               "\"sha256\":\"" + std::string(64, 'c') + "\"}\n";
  auto publish = [&](const std::string& served, const std::string& signed_text) {
    corv::testing::write_or_throw(www + "/updates/" + kName + ".json", served);
    std::string folder = www + "/updates/" + hex_digest(served);
    mkdir(folder.c_str(), 0755);
    corv::testing::write_or_throw(folder + "/" + kName + ".json.sig", signer.sign(dir.path(), signed_text));
  };

  Nginx nginx(dir.path(), pki);
  struct ShowLogOnFailure {
    std::string path;
    ~ShowLogOnFailure() {
      if (::testing::Test::HasFailure()) {
        auto log = fs::read_file(path);
        std::fprintf(stderr, "--- nginx error.log\n%s\n", log ? log->c_str() : "(none)");
      }
    }
  } show_log{dir / "error.log"};
  ASSERT_TRUE(nginx.running()) << corv::testing::read_or_throw(dir / "error.log");
  Build b;
  b.origin = nginx.origin();
  b.name = kName;
  b.commit = "1234567";
  b.timestamp = 1000;
  b.public_key = signer.public_key;
  CheckInputs in;
  in.build = [&b] { return std::optional<Build>(b); };

  publish(manifest, manifest);
  auto r = perform_check_update(in);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->commit, "fedcba9");
  EXPECT_EQ((*r)->size, 10u);

  // The same files under a key the build does not hold.
  Build wrong = b;
  wrong.public_key = stranger.public_key;
  in.build = [&wrong] { return std::optional<Build>(wrong); };
  r = perform_check_update(in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Invalid update manifest signature.");

  // A tampered manifest whose signature is that of the original.
  in.build = [&b] { return std::optional<Build>(b); };
  std::string tampered = manifest;
  tampered[tampered.find("10")] = '9';
  publish(tampered, manifest);
  r = perform_check_update(in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Invalid update manifest signature.");

  // No signature at all: nginx's 404 comes back as the client's error.
  corv::testing::write_or_throw(www + "/updates/" + kName + ".json", manifest + " ");
  r = perform_check_update(in);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("404"), std::string::npos) << r.error();
}
