// The demo server's HTTP side: the web client, settings and the two export endpoints.
#include <httplib.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "demo.hpp"
#include "web_assets.hpp"

namespace fs = std::filesystem;

namespace demo {

// Answers the web client's requests: pages from a built-in table, the settings, exports and
// downloads made on the fly. make_http_server creates the httplib server and has install_routes
// fill it; http_bind must then succeed before http_listen blocks in the accept loop, which
// http_stop ends from another thread. Handlers run on the library's worker threads and share the
// configuration by reference, so the object must stay in place while the server runs. JSON answers
// go through reply_json, and failures reach it through reply_error, which gives them one shape.
// Rendering and file writing are left to render_export and the storage functions.
class HttpServer {
 public:
  explicit HttpServer(ServerConfig c) : config(std::move(c)) {}
  // Declared before svr and so destroyed after it: the handlers stored in svr hold references into
  // this member.
  ServerConfig config;
  httplib::Server svr;
};

bool tokens_equal(std::string_view a, std::string_view b) {
  // Every byte is looked at whatever differs, so the time says nothing about the token.
  size_t n = a.size() > b.size() ? a.size() : b.size();
  // A length difference is recorded at once, because the zero padding below would make "a" equal
  // to "a" followed by a NUL byte.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

namespace {

// Goes by the end of the name, and case counts: "app.mjs" needs its own test because it does not
// end in ".js", and "A.PNG" falls through to the last line.
const char* content_type_of(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    // The sizes are compared first; for a name shorter than ext the subtraction would wrap round
    // and substr would throw.
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

void reply_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  // The replace handler turns bytes that are not UTF-8 into U+FFFD. By default dump throws on
  // them, and paths or request text in the body may hold such bytes.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& code,
                 const std::string& message) {
  reply_json(res, status, {{"error", {{"code", code}, {"message", message}}}});
}

// A file name of our own from the request's "name": letters, digits, '-', '_' and '.'.
std::string export_stem(const nlohmann::json& request) {
  std::string out;
  if (request.is_object() && request.contains("name") && request["name"].is_string()) {
    for (char c : request["name"].get<std::string>()) {
      // A dot counts only after another character has been kept, which rules out ".." and hidden
      // names. Of "../a b.3mf" the leading dots, the slash and the space are dropped and "ab.3mf"
      // is left.
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || (c == '.' && !out.empty());
      if (ok && out.size() < 64) out += c;
    }
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  // With no name, or none of its characters kept, the stem is "export". Trailing dots are gone by
  // now because the caller adds its own dot and extension.
  return out.empty() ? "export" : out;
}

// Byte i of every large download is big_block()[i % 65536].
const std::string& big_block() {
  static const std::string block = [] {
    std::string b(65536, '\0');
    // i * 131 alone would repeat every 256 bytes; i / 251 shifts the pattern along the block. For
    // i = 300 the sum is 39300 + 1 = 39301, whose low byte is 133.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return b;
  }();
  return block;
}

nlohmann::json export_reply(const std::string& path, const Rendered& r) {
  nlohmann::json reply = {{"bytes", r.bytes.size()}, {"path", path}};
  if (r.three_mf) reply["plateCount"] = 1;
  return reply;
}

// The handlers keep a reference to h.config, so h must not move or go away while the server runs.
void install_routes(HttpServer& h) {
  auto& svr = h.svr;
  const ServerConfig& cfg = h.config;

  auto serve_asset = [](const std::string& name, httplib::Response& res) {
    // The table ends at an entry with a null name. Only an exact match is served, and no file on
    // disk is opened.
    for (const WebAsset* a = kWebAssets; a->name; ++a) {
      if (name == a->name) {
        res.set_content(reinterpret_cast<const char*>(a->data), a->size, content_type_of(name));
        res.set_header("Cache-Control", "no-cache");
        return;
      }
    }
    reply_error(res, 404, "not_found", "Nothing is served at /" + name + ".");
  };
  svr.Get("/", [serve_asset](const httplib::Request&, httplib::Response& res) {
    serve_asset("index.html", res);
  });
  // The pattern admits no slash, so the /api/ paths pass it by and reach their own routes although
  // this one is registered first.
  svr.Get(R"(/([A-Za-z0-9_.-]+))", [serve_asset](const httplib::Request& req, httplib::Response& res) {
    serve_asset(req.matches[1], res);
  });

  svr.Get("/api/info", [&cfg](const httplib::Request&, httplib::Response& res) {
    auto env = [](const char* name) -> nlohmann::json {
      // An unset variable becomes JSON null; one that is set but empty stays an empty string.
      const char* v = std::getenv(name);
      return v ? nlohmann::json(v) : nlohmann::json(nullptr);
    };
    reply_json(res, 200,
               {{"data", cfg.home},
                {"version", CORV_DEMO_VERSION},
                {"mode", cfg.desktop ? "desktop" : "terminal"},
                {"source", env("CORV_DATA_SOURCE")},
                {"notice", env("CORV_DATA_NOTICE")},
                {"canSave", cfg.has_save_token},
                {"pageRun", cfg.page_run.empty() ? nlohmann::json(nullptr) : nlohmann::json(cfg.page_run)}});
  });

  // A line of the page's own on the server's output, so that tests of the whole program can
  // see what the page saw. One line, printable, bounded.
  svr.Post("/api/page-log", [](const httplib::Request& req, httplib::Response& res) {
    // With exceptions off, broken JSON gives a discarded value for which is_object is false, so
    // one test catches both bad syntax and a wrong shape.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("text") || !body["text"].is_string())
      return reply_error(res, 400, "bad_request", "The body must be an object with a text.");
    std::string line;
    // The unsigned type matters: as signed chars, the bytes of non-ASCII letters would be
    // negative, hence below 0x20, and turn into spaces.
    for (unsigned char c : body["text"].get<std::string>()) {
      if (line.size() >= 2000) break;
      line += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
    }
    diag("page: " + line);
    reply_json(res, 200, nlohmann::json::object());
  });

  svr.Get("/api/settings", [&cfg](const httplib::Request&, httplib::Response& res) {
    std::string error;
    auto s = read_settings(cfg.home, &error);
    if (s.is_null()) return reply_error(res, 500, "settings", error);
    reply_json(res, 200, s);
  });
  svr.Post("/api/settings", [&cfg](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("theme") || !body["theme"].is_string())
      return reply_error(res, 400, "bad_request", "Send {\"theme\": \"system\", \"light\" or \"dark\"}.");
    std::string theme = body["theme"];
    if (theme != "system" && theme != "light" && theme != "dark")
      return reply_error(res, 400, "bad_request", "The theme must be system, light or dark.");
    std::string error;
    // The whole document is read and only the theme replaced, so other settings in the file
    // survive. A damaged file ends in a 500 and is left as it is for --recover.
    auto s = read_settings(cfg.home, &error);
    if (s.is_null()) return reply_error(res, 500, "settings", error);
    s["settings"]["theme"] = theme;
    error = write_settings(cfg.home, s);
    if (!error.empty()) return reply_error(res, 500, "settings", error);
    reply_json(res, 200, s);
  });

  // Saves into a file the user chose in the shell's dialog: only with the shell's token.
  svr.Post("/api/exports/save", [&cfg](const httplib::Request& req, httplib::Response& res) {
    // Both token checks come before the body is parsed, so a request without the right token gets
    // 403 whatever its body holds.
    if (!cfg.has_save_token)
      return reply_error(res, 403, "forbidden", "This server was started without a save token, so it saves nothing.");
    if (!req.has_header("x-corv-save-token") ||
        !tokens_equal(req.get_header_value("x-corv-save-token"), cfg.save_token))
      return reply_error(res, 403, "forbidden", "The save token is missing or wrong.");
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) return reply_error(res, 400, "bad_request", "The request body must be a JSON object.");
    if (!body.contains("target") || !body["target"].is_string())
      return reply_error(res, 400, "bad_request", "The request names no target file.");
    std::string target = body["target"];
    if (target.empty() || target[0] != '/')
      return reply_error(res, 400, "bad_request", "The target must be an absolute path.");
    std::string message;
    // A missing "export" is passed on as null, which leaves the verdict and the wording to
    // render_export.
    auto rendered = render_export(body.contains("export") ? body["export"] : nlohmann::json(), &message);
    if (!rendered) return reply_error(res, 400, "bad_request", message);
    std::string err = write_file_atomic(target, rendered->bytes, 0600);
    if (!err.empty()) return reply_error(res, 500, "write_failed", "Could not write " + target + ": " + err);
    reply_json(res, 200, export_reply(target, *rendered));
  });

  // Exports into the server's own folder; nothing of the request names the place.
  svr.Post("/api/exports", [&cfg](const httplib::Request& req, httplib::Response& res) {
    auto request = nlohmann::json::parse(req.body, nullptr, false);
    if (request.is_discarded()) return reply_error(res, 400, "bad_request", "The request body must be JSON.");
    std::string message;
    auto rendered = render_export(request, &message);
    if (!rendered) return reply_error(res, 400, "bad_request", message);
    std::string folder = (fs::path(cfg.home) / "exports").string();
    // EEXIST is the normal result once the folder has been made. mkdir creates one level only, so
    // cfg.home must exist already; main sees to that.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
      return reply_error(res, 500, "write_failed", "Could not create " + folder + ": " + error_text(errno));
    // The stem holds no slash, so the file lands directly in the folder. A later export with the
    // same stem and extension replaces the earlier file.
    std::string path = folder + "/" + export_stem(request) + "." + rendered->extension;
    std::string err = write_file_atomic(path, rendered->bytes);
    if (!err.empty()) return reply_error(res, 500, "write_failed", "Could not write " + path + ": " + err);
    reply_json(res, 200, export_reply(path, *rendered));
  });

  // Downloads: an export by its file name (the extension picks the format), and a large
  // file of known bytes made while it is sent, for measuring downloads.
  svr.Get(R"(/api/files/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    std::string message;
    // "box.stl" gives the format "stl", and a name without a dot gives an empty one. A refusal is
    // answered with 404 because the name stands for a file that is not there.
    auto rendered = render_export({{"format", ext}, {"name", name}}, &message);
    if (!rendered) return reply_error(res, 404, "not_found", "There is no " + name + " to download.");
    res.set_content(rendered->bytes, "application/octet-stream");
  });
  svr.Get(R"(/api/big/(\d{1,5})MiB\.bin)", [](const httplib::Request& req, httplib::Response& res) {
    // At most five digits can match, so stoull cannot overflow.
    uint64_t mib = std::stoull(req.matches[1].str());
    if (mib > 16384) return reply_error(res, 400, "bad_request", "At most 16384 MiB.");
    res.set_header("Content-Disposition", "attachment");
    // The library calls the provider with rising offsets until the full size is sent, so the file
    // is not held in memory. The limit, 16384 << 20, is 17179869184 bytes and needs a 64-bit
    // size_t.
    res.set_content_provider(static_cast<size_t>(mib << 20), "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               const std::string& block = big_block();
                               size_t at = offset % block.size();
                               // A piece stops at the end of the block: at offset 65530 n is at
                               // most 6, and the next call, at offset 65536, starts again with at
                               // = 0.
                               size_t n = std::min(length, block.size() - at);
                               return sink.write(block.data() + at, n);
                             });
  });

  svr.Get("/api/sample-download", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"corvane-sample.txt\"");
    res.set_content("A sample download from the Corvane server.\n", "text/plain; charset=utf-8");
  });

  svr.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request& req, httplib::Response& res) -> httplib::Server::HandlerResponse {
    // The library also comes here for error statuses set by the handlers above. A body means that
    // reply_error has already filled in the answer, so only bare errors get one here.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 404)
      reply_error(res, 404, "not_found", "Nothing is served at " + req.path + ".");
    else if (res.status == 413)
      reply_error(res, 413, "too_large", "The request is too large.");
    else
      reply_error(res, res.status, "bad_request", "The request could not be handled.");
    return httplib::Server::HandlerResponse::Handled;
  }));
  // Method and path only: headers (the save token among them) never reach the log.
  svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    diag(req.method + " " + req.path + " " + std::to_string(res.status));
  });
}

// Why binding failed: bind a socket the same way and keep its error.
std::string bind_failure(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return std::string("cannot resolve ") + host + ": " + ::gai_strerror(rc);
  // Stays the answer if no address gives an error of its own, for example because the port has
  // become free in the meantime.
  std::string why = "the address cannot be used";
  for (addrinfo* a = list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = error_text(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 5) != 0) {
      why = error_text(errno);
      ::close(fd);
      // This relies on error_text adding the symbolic name. Stopping here keeps the next address
      // from overwriting the reason with a less telling one.
      if (why.find("EADDRINUSE") != std::string::npos) break;
      continue;
    }
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return why;
}

}  // namespace

HttpServer* make_http_server(const ServerConfig& config) {
  auto* h = new HttpServer(config);
  // Address reuse only: port sharing would let two servers bind the same port. The library
  // opens its listening socket without close-on-exec.
  h->svr.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
  // An orderly stop waits for open connections: keep idle ones short (loopback only).
  h->svr.set_keep_alive_timeout(1);
  h->svr.set_read_timeout(2, 0);
  // This is 67108864 bytes; a larger body ends in 413, which the error handler words as too_large.
  h->svr.set_payload_max_length(64u << 20);
  install_routes(*h);
  return h;
}

bool http_bind(HttpServer* h, const std::string& host, int port, int* bound_port, std::string* error) {
  if (port == 0) {
    // The result is the port the system picked, or negative on failure. *bound_port is written
    // only on success and *error only on failure.
    int p = h->svr.bind_to_any_port(host);
    if (p > 0) {
      *bound_port = p;
      return true;
    }
  } else if (h->svr.bind_to_port(host, port)) {
    *bound_port = port;
    return true;
  }
  *error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + bind_failure(host, port);
  return false;
}

void http_listen(HttpServer* h) { h->svr.listen_after_bind(); }
// Has no effect until the accept loop is running, which is why stop_server in main.cpp repeats the
// call.
void http_stop(HttpServer* h) { h->svr.stop(); }

}  // namespace demo
