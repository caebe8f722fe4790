#pragma once
// Light or dark: the user's choice from settings.json, the desktop's colour scheme (portal,
// GTK settings, GTK_THEME), the main window's first theme and background, and the update
// made whenever the window reports a theme change.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>


namespace corv::app {

enum class ThemePreference : uint8_t { System = 0, Light = 1, Dark = 2 };
// "system", "light", "dark"
const char* theme_preference_name(ThemePreference p);

// settings.json in folder; every unreadable or unrecognised case is System.
ThemePreference theme_preference(const std::string& folder);

struct Rgba {
  uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};
inline constexpr Rgba kDarkBackground{9, 11, 14, 255};
inline constexpr Rgba kLightBackground{238, 240, 243, 255};

// One Settings.Read of org.freedesktop.appearance color-scheme on a private session-bus
// connection, at most 5 s. 1 prefer dark, 2 prefer light, 0 none; none on any failure.
// bus_address replaces the session bus (tests).
std::optional<uint32_t> portal_color_scheme(const char* bus_address = nullptr);

// GTK's "gtk-application-prefer-dark-theme" as read just before the main window was first
// built; unset when GTK gave no value. Set at most once per process.
std::optional<bool> initial_prefer_dark();
void store_initial_prefer_dark(bool value);  // keeps the first value

// The answer of read_gtk_theme_name.
struct GtkThemeName {
  enum Kind { NoAnswer, NoSettings, NoName, Name } kind = NoAnswer;
  std::string name;  // bytes as GTK gave them, for Name
};

enum class ThemeDecision { Light, Dark, Undecided };

// The rule of the first decision for the preference System, from what was gathered.
ThemeDecision decide_system_theme(std::optional<bool> initial_prefer_dark,
                                  std::optional<uint32_t> portal, const GtkThemeName& theme_name,
                                  const std::optional<std::string>& gtk_theme_env);

// The GTK main thread's three small theme operations. Each runs only on that thread.
std::optional<bool> read_prefer_dark();
GtkThemeName read_gtk_theme_name();
void apply_prefer_dark(bool dark);

// Hands a task to the GTK main thread; false when the event loop refused it.
using PostToMain = std::function<bool(std::function<void()>)>;

// The first decision, made on a worker thread; waits for the main thread without limit.
struct InitialTheme {
  ThemePreference preference = ThemePreference::System;
  ThemeDecision decision = ThemeDecision::Undecided;
};
struct ThemeSources {
  PostToMain post;
  std::function<std::optional<uint32_t>()> portal;                 // portal_color_scheme
  std::function<std::optional<std::string>()> gtk_theme_env;        // GTK_THEME, lossy text
};
ThemeSources desktop_theme_sources(PostToMain post);
// folder: the data folder in use.
InitialTheme initial_theme_decision(const std::string& folder, const ThemeSources& src);

// The value "gtk-application-prefer-dark-theme" should get after a theme change; none when
// nothing is to be done. portal is asked only when the preference is System.
std::optional<bool> wanted_prefer_dark(ThemePreference preference,
                                       std::optional<bool> initial_prefer_dark,
                                       const std::function<std::optional<uint32_t>()>& portal);

// One run-time update after a theme change; folder: the data folder in use.
void update_prefer_dark(const std::string& folder, const ThemeSources& src);

}  // namespace corv::app
