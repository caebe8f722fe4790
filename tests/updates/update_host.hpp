/*
 * Makes keys and certificates by running openssl in a given folder, and serves HTTPS GET requests
 * from a map of paths to answers. A TestPki comes first, because UpdateHost loads its leaf
 * certificate and key, and the client must trust its CA file. Tests fill the map with put() and
 * read the traffic back with requests(), while server threads look answers up, so one mutex guards
 * both the map and the request list. An answer is copied out under that lock and sent after it is
 * released, so a stalled reply does not block the test. TestSigner works apart from the host and
 * shares only the file and command helpers, which turn failures into exceptions.
 */
#pragma once
// A local HTTPS update host for tests: a throwaway CA and a leaf certificate for 127.0.0.1
// made with the openssl command at test time, a throwaway Ed25519 signing key, and files
// served from memory with per-path answers.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/updates/build.hpp"
#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "support/temp_dir.hpp"

namespace corv::testing {

// The command goes through the shell and callers paste paths in unquoted, so folder names must
// hold no spaces or shell characters. Output is dropped; the exception carries the command
// instead.
inline void run_or_throw(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("failed: " + command);
}

inline std::string read_or_throw(const std::string& path) {
  auto text = fs::read_file(path);
  if (!text) throw std::runtime_error("cannot read " + path);
  // The move takes the string out of the result object; returning *text alone would copy it.
  return std::move(*text);
}

// Binary mode keeps the bytes exactly as given, and truncation lets sign() reuse its input file
// for a shorter message.
inline void write_or_throw(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A CA and a leaf for 127.0.0.1 signed by it, in folder.
struct TestPki {
  std::string ca_pem, leaf_pem, leaf_key;
  explicit TestPki(const std::string& folder) {
    ca_pem = folder + "/ca.pem";
    leaf_pem = folder + "/leaf.pem";
    leaf_key = folder + "/leaf.key";
    const std::string ca_key = folder + "/ca.key", csr = folder + "/leaf.csr", ext = folder + "/leaf.ext";
    // The CA signs itself. CA:TRUE and keyCertSign let verifiers accept it as an issuer, and
    // -nodes leaves the key unencrypted so that openssl never asks for a passphrase.
    run_or_throw("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + ca_key +
                 " -out " + ca_pem + " -days 2 -subj '/CN=Corvane test CA' -addext basicConstraints=critical,CA:TRUE"
                 " -addext keyUsage=critical,keyCertSign,cRLSign");
    run_or_throw("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + leaf_key +
                 " -out " + csr + " -subj '/CN=127.0.0.1'");
    // Clients that connect to an IP address match it against the subjectAltName, not the common
    // name. The extensions go in a file of their own because the signing step below reads them
    // from there and not from the request.
    write_or_throw(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run_or_throw("openssl x509 -req -in " + csr + " -CA " + ca_pem + " -CAkey " + ca_key +
                 " -CAcreateserial -days 2 -out " + leaf_pem + " -extfile " + ext);
  }
};

// An Ed25519 key pair; signs with `openssl pkeyutl -sign -rawin`.
struct TestSigner {
  std::string key_path, pub_path;
  std::array<uint8_t, 32> public_key{};
  explicit TestSigner(const std::string& folder, const std::string& name = "sign") {
    key_path = folder + "/" + name + ".key";
    pub_path = folder + "/" + name + ".pub";
    run_or_throw("openssl genpkey -algorithm ed25519 -out " + key_path);
    run_or_throw("openssl pkey -in " + key_path + " -pubout -out " + pub_path);
    const std::string der = folder + "/" + name + ".der";
    run_or_throw("openssl pkey -in " + key_path + " -pubout -outform DER -out " + der);
    std::string bytes = read_or_throw(der);
    // Keeps the subtraction below from wrapping round on a short file.
    if (bytes.size() < 32) throw std::runtime_error("short public key");
    // The DER form of an Ed25519 public key is a 12-byte header followed by the raw key, 44 bytes
    // in all, so the last 32 bytes are the key.
    std::memcpy(public_key.data(), bytes.data() + bytes.size() - 32, 32);
  }
  // Returns the raw 64-byte signature over the message itself, as -rawin passes it unhashed. The
  // file names are fixed, so two calls must not use the same folder at once.
  std::string sign(const std::string& folder, const std::string& message) const {
    const std::string in = folder + "/to-sign", out = folder + "/signature";
    write_or_throw(in, message);
    run_or_throw("openssl pkeyutl -sign -rawin -inkey " + key_path + " -in " + in + " -out " + out);
    return read_or_throw(out);
  }
};

// What the host answers for one path.
struct Answer {
  Answer(int status_ = 200, std::string body_ = {}, std::map<std::string, std::string> headers_ = {})
      : status(status_), body(std::move(body_)), headers(std::move(headers_)) {}
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  // Called before answering (runs on the server's thread): stalls, latches.
  std::function<void()> before;
  // Sends the head and this many body bytes, then waits this long before the rest.
  size_t stall_after = std::string::npos;
  // Has an effect only when stall_after is set, and stall_after must then be smaller than the
  // body.
  int stall_ms = 0;
};

struct SeenRequest {
  std::string path;
  std::multimap<std::string, std::string> headers;
};

class UpdateHost {
 public:
  UpdateHost(const TestPki& pki) : server_(pki.leaf_pem.c_str(), pki.leaf_key.c_str()) {
    // The pattern matches every path, so requests for unknown paths also reach answer() and are
    // recorded.
    server_.Get(".*", [this](const httplib::Request& rq, httplib::Response& rs) { answer(rq, rs); });
    // Binding before the thread starts means the port is known, and origin() valid, once the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("no port for the update host");
    // listen_after_bind() blocks until stop(), hence the thread. The wait that follows keeps a
    // test from using the host before it is running.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~UpdateHost() {
    // Stopping makes the listening call return. The join must follow before the members that the
    // handler uses are destroyed.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

  void put(const std::string& path, Answer a) {
    std::lock_guard lk(mu_);
    answers_[path] = std::move(a);
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    answers_.clear();
    seen_.clear();
  }

 private:
  void answer(const httplib::Request& rq, httplib::Response& rs) {
    Answer a;
    bool found = false;
    {
      std::lock_guard lk(mu_);
      // Recorded before the lookup, so a request answered with 404 counts as seen too.
      seen_.push_back(SeenRequest{rq.path, {rq.headers.begin(), rq.headers.end()}});
      auto it = answers_.find(rq.path);
      if (it != answers_.end()) {
        a = it->second;
        found = true;
      }
    }
    if (!found) {
      rs.status = 404;
      rs.set_content("not found", "text/plain");
      return;
    }
    // Runs with the lock released, so the callback may block or call put() without holding up
    // other users of the host.
    if (a.before) a.before();
    rs.status = a.status;
    for (const auto& [k, v] : a.headers) rs.set_header(k, v);
    if (a.stall_after == std::string::npos) {
      // Responses with status 204 or 304 carry no body by the HTTP standard.
      if (a.status != 204 && a.status != 304) rs.set_content(a.body, "application/octet-stream");
      return;
    }
    // The provider below runs after this function has returned and its local answer is gone, so
    // the lambda shares ownership of the body.
    auto body = std::make_shared<std::string>(a.body);
    size_t cut = a.stall_after;
    int ms = a.stall_ms;
    rs.set_content_provider(body->size(), "application/octet-stream",
                            [body, cut, ms](size_t offset, size_t, httplib::DataSink& sink) {
                              // With a body of 1000 bytes and a cut of 100, the first call at
                              // offset 0 sends 100 bytes. The next comes at offset 100, sleeps,
                              // and sends the other 900.
                              if (offset < cut) return sink.write(body->data(), cut);
                              std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                              return sink.write(body->data() + offset, body->size() - offset);
                            });
  }

  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  // Guards answers_ and seen_; mutable so that the const requests() can lock it.
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<SeenRequest> seen_;
};

}  // namespace corv::testing
