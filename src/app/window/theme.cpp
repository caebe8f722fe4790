/*
 * Decides between light and dark from the settings file, the desktop portal and GTK. At start-up,
 * initial_theme_decision reads the preference, takes a snapshot of GTK's prefer-dark value and,
 * when following the desktop, weighs the sources in decide_system_theme. Later changes go through
 * update_prefer_dark, which works out a value and has it applied to GTK. Those writes change the
 * setting the snapshot came from, so the first stored value is kept for the whole process, and the
 * start-up decision must come before any update.
 */
#include "app/window/theme.hpp"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "common/json.hpp"
#include "common/path.hpp"
#include "common/utf8.hpp"

namespace corv::app {

const char* theme_preference_name(ThemePreference p) {
  switch (p) {
    case ThemePreference::Light: return "light";
    case ThemePreference::Dark: return "dark";
    case ThemePreference::System: break;
  }
  return "system";
}

namespace {

std::optional<std::string> read_whole_file(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried. Any other error drops what was read so far, so
      // a partial file is not parsed.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// A missing file, a parse failure or an unexpected shape at any level gives System, so a damaged
// settings file does not stop start-up. Names are matched exactly: "Dark" counts as System.
ThemePreference theme_preference(const std::string& folder) {
  auto text = read_whole_file(path::join(folder, "settings.json"));
  if (!text) return ThemePreference::System;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return ThemePreference::System;
  const auto& root = *doc;
  auto format = root.find("format");
  if (format == root.end() || !format->is_string() || *format != "corvane-settings")
    return ThemePreference::System;
  // An integer 1 only: 1.0, "1" and out-of-range numbers (read as floats) do not count.
  auto version = root.find("formatVersion");
  if (version == root.end() || !version->is_number_integer()) return ThemePreference::System;
  // Compared in the signedness it was parsed with, so a negative number is not converted to a
  // large unsigned one first.
  if (version->is_number_unsigned() ? version->get<uint64_t>() != 1 : version->get<int64_t>() != 1)
    return ThemePreference::System;
  auto settings = root.find("settings");
  if (settings == root.end() || !settings->is_object()) return ThemePreference::System;
  auto theme = settings->find("theme");
  if (theme == settings->end() || !theme->is_string()) return ThemePreference::System;
  const auto& name = theme->get_ref<const std::string&>();
  if (name == "dark") return ThemePreference::Dark;
  if (name == "light") return ThemePreference::Light;
  return ThemePreference::System;
}

// Opens a private connection for each call and blocks, waiting up to five seconds for the reply
// alone, so it belongs on a worker thread. Failure at any stage gives none, and callers then fall
// back to the snapshot.
std::optional<uint32_t> portal_color_scheme(const char* bus_address) {
  dbus_threads_init_default();
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* conn = nullptr;
  if (bus_address) {
    conn = dbus_connection_open_private(bus_address, &err);
    if (conn) {
      dbus_connection_set_exit_on_disconnect(conn, FALSE);
      // A connection opened by address is not yet known to the bus; it must register before it can
      // send other messages. The session branch below gets this done by dbus_bus_get_private.
      if (!dbus_bus_register(conn, &err)) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        conn = nullptr;
      }
    }
  } else {
    conn = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
  }
  if (!conn) {
    dbus_error_free(&err);
    return std::nullopt;
  }
  // A private bus connection would otherwise end the process when the bus goes away.
  dbus_connection_set_exit_on_disconnect(conn, FALSE);

  std::optional<uint32_t> result;
  DBusMessage* call = dbus_message_new_method_call(
      "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", "Read");
  if (call) {
    const char* ns = "org.freedesktop.appearance";
    const char* key = "color-scheme";
    if (dbus_message_append_args(call, DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key,
                                 DBUS_TYPE_INVALID)) {
      DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, call, 5000, &err);
      if (reply) {
        DBusMessageIter outer, mid, inner;
        // The value arrives inside two nested variants, so both are unwrapped before the integer
        // is read. Any other shape leaves the result empty.
        if (dbus_message_iter_init(reply, &outer) &&
            dbus_message_iter_get_arg_type(&outer) == DBUS_TYPE_VARIANT) {
          dbus_message_iter_recurse(&outer, &mid);
          if (dbus_message_iter_get_arg_type(&mid) == DBUS_TYPE_VARIANT) {
            dbus_message_iter_recurse(&mid, &inner);
            if (dbus_message_iter_get_arg_type(&inner) == DBUS_TYPE_UINT32) {
              dbus_uint32_t v = 0;
              dbus_message_iter_get_basic(&inner, &v);
              result = v;
            }
          }
        }
        dbus_message_unref(reply);
      }
    }
    dbus_message_unref(call);
  }
  dbus_error_free(&err);
  // libdbus requires a private connection to be closed before its last reference is dropped.
  dbus_connection_close(conn);
  dbus_connection_unref(conn);
  return result;
}

namespace {
struct PreferDarkCell {
  std::mutex mu;
  std::optional<bool> value;
};
// Allocated once and not deleted, so a detection thread still running at exit does not meet a
// destroyed mutex.
PreferDarkCell& prefer_dark_cell() {
  static PreferDarkCell* c = new PreferDarkCell();
  return *c;
}
}  // namespace

std::optional<bool> initial_prefer_dark() {
  auto& c = prefer_dark_cell();
  std::lock_guard lk(c.mu);
  return c.value;
}

void store_initial_prefer_dark(bool value) {
  auto& c = prefer_dark_cell();
  std::lock_guard lk(c.mu);
  if (!c.value) c.value = value;
}

ThemeDecision decide_system_theme(std::optional<bool> initial, std::optional<uint32_t> portal,
                                  const GtkThemeName& theme_name,
                                  const std::optional<std::string>& gtk_theme_env) {
  if (theme_name.kind == GtkThemeName::NoAnswer || theme_name.kind == GtkThemeName::NoSettings)
    return ThemeDecision::Undecided;
  if (!initial) return ThemeDecision::Undecided;
  // A portal answer replaces the snapshot entirely: scheme 2 with a snapshot of true gives false
  // here. The theme checks below can still turn that into dark.
  const bool dark = portal ? *portal == 1 : *initial;
  if (dark) return ThemeDecision::Dark;
  // A set GTK_THEME settles the matter before the theme name is looked at: "Adwaita:dark" gives
  // dark, and "Adwaita" gives light even when the configured name ends in "-dark".
  if (gtk_theme_env) {
    const auto& t = *gtk_theme_env;
    return ends_with(t, ":dark") || ends_with(t, "-dark") || ends_with(t, "-Dark")
               ? ThemeDecision::Dark
               : ThemeDecision::Light;
  }
  if (theme_name.kind == GtkThemeName::Name && theme_name.name.size() >= 5 &&
      (ends_with(theme_name.name, "-dark") || ends_with(theme_name.name, "-Dark")))
    return ThemeDecision::Dark;
  return ThemeDecision::Light;
}

InitialTheme initial_theme_decision(const std::string& folder, const ThemeSources& src) {
  InitialTheme out;
  out.preference = theme_preference(folder);
  // The prefer-dark snapshot is taken for every preference: later updates fall back to it.
  auto prefer = src.prefer_dark();
  if (prefer && *prefer) store_initial_prefer_dark(**prefer);
  if (out.preference == ThemePreference::Light) {
    out.decision = ThemeDecision::Light;
    return out;
  }
  if (out.preference == ThemePreference::Dark) {
    out.decision = ThemeDecision::Dark;
    return out;
  }
  auto portal = src.portal();
  auto name = src.theme_name();
  std::optional<std::string> env;
  // For these two kinds decide_system_theme returns Undecided without looking at the environment,
  // so it is not read.
  if (name.kind != GtkThemeName::NoAnswer && name.kind != GtkThemeName::NoSettings)
    env = src.gtk_theme_env();
  out.decision = decide_system_theme(initial_prefer_dark(), portal, name, env);
  return out;
}

std::optional<bool> wanted_prefer_dark(ThemePreference preference,
                                       std::optional<bool> initial,
                                       const std::function<std::optional<uint32_t>()>& portal) {
  if (preference == ThemePreference::Light) return false;
  if (preference == ThemePreference::Dark) return true;
  // Without a snapshot there is nothing to fall back to, so the result is none and the portal is
  // not asked.
  if (!initial) return std::nullopt;
  auto scheme = portal();
  if (scheme) return *scheme == 1;
  return *initial;
}

void update_prefer_dark(const std::string& folder, const ThemeSources& src) {
  auto wanted = wanted_prefer_dark(theme_preference(folder), initial_prefer_dark(), src.portal);
  if (!wanted) return;
  src.apply_prefer_dark(*wanted);
}

}  // namespace corv::app
