// corvane-server: the small server the desktop shell embeds by default.
//
// Window mode (first argument "--desktop"): announce on standard output as JSON lines, end
// when standard input closes or on SIGTERM. Terminal mode: serve in the foreground until
// SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "demo.hpp"

namespace fs = std::filesystem;

namespace demo {

// Starts the demo server, announces it and brings it to an orderly stop. main reads the arguments
// and test switches and opens the data folder, then binds the port, migrates old data and ensures
// the settings before it announces the origin and blocks in http_listen. Detached threads wait for
// a signal or the end of standard input and call stop_server, which learns from g_listen_done that
// main is past the accept loop. Announcements go to standard output, diagnostics to standard error
// under the name held here.
std::string g_program = "corvane-server";

void raw_err(std::string_view line) {
  std::string l(line);
  l += "\n";
  // One unbuffered write carries the text and its newline together, and leaves nothing to flush
  // before _Exit.
  ssize_t ignored = ::write(2, l.data(), l.size());
  (void)ignored;
}

void diag(std::string_view text) { raw_err(g_program + ": " + std::string(text)); }

namespace {

bool parse_int(std::string_view s, long min, long max, long* out) {
  // Nine digits keep v at 999999999 or below, so the sum cannot overflow. Signs and spaces fail as
  // non-digits, and *out keeps its old value on failure.
  if (s.empty() || s.size() > 9) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

// The text is a comma-separated list of name or name=number. With "copying=3,silent" the first
// round sets copying to 3 and leaves "silent" in rest; the second sets silent and empties rest. A
// null spec gives the defaults.
TestBehaviour parse_test_behaviour(const char* spec) {
  TestBehaviour t;
  if (!spec) return t;
  std::string_view rest(spec);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::string_view name = item, value;
    if (size_t eq = item.find('='); eq != std::string_view::npos) {
      name = item.substr(0, eq);
      value = item.substr(eq + 1);
    }
    long n = 0;
    // A missing or bad number leaves num false, so "copying=x" passes its own branch by and is
    // reported as unknown. Plain switches ignore a value.
    bool num = parse_int(value, 0, INT_MAX, &n);
    int v = static_cast<int>(n);
    if (name == "stderr-lines" && num) t.stderr_lines = v;
    else if (name == "stderr-invalid-utf8") t.stderr_invalid_utf8 = true;
    else if (name == "exit-before-ready" && num) t.exit_before_ready = v;
    else if (name == "silent") t.silent = true;
    else if (name == "quiet-exit") t.quiet_exit = true;
    else if (name == "close-stdout") t.close_stdout = true;
    else if (name == "not-json") t.not_json = true;
    else if (name == "bad-origin") t.bad_origin = true;
    else if (name == "other-folder") t.other_folder = true;
    else if (name == "copying" && num) t.copying = v;
    else if (name == "copying-interval-ms" && num) t.copying_interval_ms = v;
    else if (name == "ignore-stdin") t.ignore_stdin = true;
    else if (name == "crash-after-ready" && num) t.crash_after_ready_ms = v;
    else if (name == "exit-status" && num) t.exit_status = v;
    else if (name == "page-slicer") t.page_slicer = true;
    else if (name == "page-saving") t.page_saving = true;
    else if (name == "page-update") t.page_update = true;
    else if (!name.empty()) diag("unknown test behaviour " + std::string(item));
  }
  return t;
}

}  // namespace demo

using namespace demo;

namespace {

void out_line(const std::string& line) {
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stdout);
  // Into a pipe stdout is fully buffered, so without the flush the reader would wait for the line.
  std::fflush(stdout);
}

void announce_copying() { out_line(R"({"corvane":"copying"})"); }
void announce_nothing() {}

void print_usage(FILE* to) {
  const std::string& p = g_program;
  std::string text =
      "Usage: " + p + " [--port N] [--host HOST]\n"
      "       " + p + " --recover\n"
      "       " + p + " --help | --version\n"
      "\n"
      "Runs the Corvane server in this terminal until Ctrl-C.\n"
      "\n"
      "  --port N      listen on port N (default 4820; 0 picks a free port)\n"
      "  --host HOST   listen on HOST (default 127.0.0.1)\n"
      "  --recover     replace a damaged settings file in the data folder, then exit\n"
      "  --help, -h    show this text\n"
      "  --version, -v show the version\n";
  std::fputs(text.c_str(), to);
  std::fflush(to);
}

struct Listen {
  std::string host = "127.0.0.1";
  int port = 4820;
};

// --port N, --port=N, --host H, --host=H; the last one wins. False after a usage error.
bool parse_listen(const std::vector<std::string>& args, bool desktop, Listen* l) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string value;
    bool port = false, host = false;
    if (a == "--port" || a == "--host") {
      // The next argument is taken as the value whatever it looks like, so "--port --host" fails
      // as a bad number.
      if (i + 1 >= args.size()) {
        diag(a + " needs a value. Try '" + g_program + " --help'.");
        return false;
      }
      value = args[++i];
      port = a == "--port";
      host = !port;
    } else if (a.rfind("--port=", 0) == 0) {
      value = a.substr(7);
      port = true;
    } else if (a.rfind("--host=", 0) == 0) {
      value = a.substr(7);
      host = true;
    } else {
      if (desktop) {
        // The shell passes its launch arguments on; ones we do not know are no reason to fail.
        diag("ignoring the argument " + a);
        continue;
      }
      diag("unknown argument " + a + ". Try '" + g_program + " --help'.");
      return false;
    }
    if (port) {
      long n = 0;
      // 0 is valid and makes http_bind pick a free port; 65536 is refused.
      if (!parse_int(value, 0, 65535, &n)) {
        diag("--port needs a number from 0 to 65535, not " + value + ".");
        return false;
      }
      l->port = static_cast<int>(n);
    } else if (host) {
      if (value.empty()) {
        diag("--host needs a host name or address.");
        return false;
      }
      l->host = value;
    }
  }
  return true;
}

std::string origin_of(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::atomic<bool> g_listen_done{false};

// Stops the server even when asked before the accept loop has begun.
void stop_server(HttpServer* h) {
  // A single http_stop before the accept loop runs would be lost, so the request is repeated every
  // 10 ms until main reports that http_listen has returned.
  while (!g_listen_done.load()) {
    http_stop(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* cmd = std::getenv("CORV_COMMAND"); cmd && *cmd) g_program = cmd;
  else if (argc > 0 && argv[0] && *argv[0]) g_program = argv[0];

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  bool desktop = !args.empty() && args[0] == "--desktop";
  if (desktop) args.erase(args.begin());
  TestBehaviour test = parse_test_behaviour(std::getenv("CORV_DEMO_TEST"));

  if (!desktop) {
    for (const auto& a : args) {
      if (a == "--help" || a == "-h") {
        print_usage(stdout);
        return 0;
      }
      if (a == "--version" || a == "-v") {
        std::printf("Corvane server %s\n", CORV_DEMO_VERSION);
        return 0;
      }
    }
  }
  // Recognised only as the first argument; further along, parse_listen refuses it as unknown.
  bool recover = !desktop && !args.empty() && args[0] == "--recover";
  if (recover) args.erase(args.begin());

  Listen listen;
  if (!recover && !parse_listen(args, desktop, &listen)) return 2;
  if (recover && !args.empty()) {
    diag("--recover takes no further arguments.");
    return 2;
  }

  for (int i = 1; i <= test.stderr_lines; ++i) raw_err("demo stderr line " + std::to_string(i));
  // The bytes ff and fe occur nowhere in valid UTF-8, so whoever reads this line cannot decode it
  // as such.
  if (test.stderr_invalid_utf8) raw_err("bad \xff\xfe byte");
  // The test asks whether a number was given, so exit-before-ready=0 also ends the program here,
  // with status 0 and before the data folder is touched.
  if (test.exit_before_ready) {
    if (!test.quiet_exit) raw_err("demo: failing on purpose");
    return *test.exit_before_ready;
  }

  const char* home_env = std::getenv("CORV_HOME");
  if (!home_env || !*home_env) {
    diag("CORV_HOME is not set, so there is no data folder to open.");
    return 1;
  }
  std::error_code ec;
  fs::create_directories(home_env, ec);
  // canonical sets ec afresh, so a failure of create_directories counts only if the folder cannot
  // be resolved now. The result is absolute and free of symbolic links.
  std::string home = fs::canonical(home_env, ec).string();
  if (ec || !fs::is_directory(home, ec)) {
    diag(std::string("cannot open the data folder ") + home_env + ": " + ec.message());
    return 1;
  }

  if (recover) {
    out_line(recover_settings(home));
    return 0;
  }

  // Signals go to one thread of ours; the server's threads never see them.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  if (test.ignore_stdin) {
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
  } else {
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // New threads inherit this mask, so it must be set before the migration, the server and the
    // stop threads start any. A blocked signal stays pending until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  }

  ServerConfig config;
  config.home = home;
  config.desktop = desktop;
  // If several page switches are set, the last assignment wins: update over saving over slicer.
  if (test.page_slicer) config.page_run = "slicer";
  if (test.page_saving) config.page_run = "saving";
  if (test.page_update) config.page_run = "update";
  // The token is removed from the environment once copied, so that a child process would not
  // inherit it.
  if (const char* token = std::getenv("CORV_SAVE_TOKEN")) {
    config.save_token = token;
    config.has_save_token = true;
    ::unsetenv("CORV_SAVE_TOKEN");
  }
  HttpServer* http = make_http_server(config);
  int port = 0;
  std::string error;
  // Binding comes before the migration, so a port already taken ends the program before anything
  // is written into the data folder.
  if (!http_bind(http, listen.host, listen.port, &port, &error)) {
    diag(error);
    return 1;
  }

  const char* from = std::getenv("CORV_MIGRATE_FROM");
  // This must run before ensure_settings: migrate_from skips whatever home already has, so a fresh
  // settings.json would keep the old settings out.
  migrate_from(from ? from : "", home, desktop && !test.silent ? announce_copying : announce_nothing);
  if (std::string e = ensure_settings(home); !e.empty()) diag(e);

  std::string origin = origin_of(listen.host, port);
  if (desktop) {
    for (int i = 0; i < test.copying; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(test.copying_interval_ms));
      announce_copying();
    }
    if (test.close_stdout) {
      std::fclose(stdout);
    } else if (test.not_json) {
      out_line("hello");
    } else if (!test.silent) {
      // The port is bound by now, so the shell may connect as soon as it reads this line; the
      // connection waits until http_listen accepts it.
      nlohmann::json ready = {{"corvane", "ready"},
                              {"origin", test.bad_origin ? "http://example.com:1" : origin},
                              {"data", test.other_folder ? "/nonexistent-other-folder" : home}};
      out_line(ready.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  } else {
    out_line("Corvane server listening on " + origin);
    out_line("Data folder: " + home);
    out_line("Press Ctrl-C to stop.");
  }
  diag("serving " + origin + " from " + home);

  // With ignore-stdin neither stop thread starts and both signals are ignored, which plays a
  // server that does not stop when asked.
  if (!test.ignore_stdin) {
    std::thread([http, stop_signals] {
      int sig = 0;
      sigwait(&stop_signals, &sig);
      stop_server(http);
    }).detach();
  }
  // Terminal mode leaves standard input alone; started with /dev/null there, the server would
  // otherwise stop at once.
  if (desktop && !test.ignore_stdin) {
    std::thread([http] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        // The bytes are thrown away: only the end of input or a real error matters, and an
        // interrupted read is tried again.
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
      }
      stop_server(http);
    }).detach();
  }
  if (test.crash_after_ready_ms) {
    int ms = *test.crash_after_ready_ms, status = test.exit_status;
    std::thread([ms, status] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      raw_err("demo: crashing on purpose");
      std::_Exit(status);
    }).detach();
  }

  http_listen(http);
  g_listen_done = true;
  diag("stopped");
  std::fflush(stdout);
  // Ends the process without waiting for the detached threads, which may still sit in read or
  // sigwait, and without destroying static objects they could be using.
  std::_Exit(0);
}
