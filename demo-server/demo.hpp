#pragma once
// Shared pieces of the demo server.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace demo {

// The name usage and error texts give the program: CORV_COMMAND, else argument zero.
extern std::string g_program;

// "{program}: {text}" on standard error, one line.
void diag(std::string_view text);
// One line on standard error as it is.
void raw_err(std::string_view line);

// Test behaviours asked for through CORV_DEMO_TEST ("name" or "name=value", comma-separated).
struct TestBehaviour {
  int stderr_lines = 0;
  bool stderr_invalid_utf8 = false;
  std::optional<int> exit_before_ready;
  bool quiet_exit = false;  // exit-before-ready without its error line
  bool silent = false;
  bool close_stdout = false;
  bool not_json = false;
  bool bad_origin = false;
  bool other_folder = false;
  int copying = 0;
  int copying_interval_ms = 500;
  bool ignore_stdin = false;
  std::optional<int> crash_after_ready_ms;
  int exit_status = 3;
  bool page_slicer = false;  // the page chooses a slicer and opens the export by itself
  bool page_saving = false;  // the page saves a component, an export and a download by itself
  bool page_update = false;  // the page checks for an update and installs it with restart by itself
};
TestBehaviour parse_test_behaviour(const char* spec);

// Files of the data folder.
// Writes data to path through a temporary file in the same folder and a rename. Empty on
// success, else the reason.
// The file gets exactly mode (a save into a file the user chose is theirs alone: 0600).
std::string write_file_atomic(const std::string& path, std::string_view data, unsigned mode = 0644);
std::string error_text(int err);

// The settings file: created with the theme "system" when missing.
std::string ensure_settings(const std::string& home);
nlohmann::json read_settings(const std::string& home, std::string* error);
std::string write_settings(const std::string& home, const nlohmann::json& settings);
// Moves a settings file that cannot be read aside and writes a fresh one; the report line.
std::string recover_settings(const std::string& home);

// Copies the data of an earlier folder (CORV_MIGRATE_FROM) once, announcing each step
// through announce().
void migrate_from(const std::string& from, const std::string& home, void (*announce)());

// Exports: the bytes of an export request, or a message when the request is not one.
struct Rendered {
  std::string bytes;
  std::string extension;
  bool three_mf = false;
};
std::optional<Rendered> render_export(const nlohmann::json& request, std::string* message);

// The HTTP side.
struct ServerConfig {
  std::string home;        // canonical data folder
  std::string save_token;  // empty: every save is refused
  bool has_save_token = false;
  bool desktop = false;
  std::string page_run;  // what the page runs by itself once loaded (tests)
};
class HttpServer;
HttpServer* make_http_server(const ServerConfig& config);
// Binds; on failure fills *error with the reason (naming EADDRINUSE for a busy port).
bool http_bind(HttpServer* s, const std::string& host, int port, int* bound_port,
               std::string* error);
void http_listen(HttpServer* s);  // returns after http_stop
void http_stop(HttpServer* s);

bool tokens_equal(std::string_view a, std::string_view b);

}  // namespace demo
