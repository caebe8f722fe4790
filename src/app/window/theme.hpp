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

// Where the decision and the update get the desktop's state. The GTK reads and the
// prefer-dark update run on the GTK main thread (the window shell's settings calls); the
// portal call blocks for up to 5 s and runs only on worker threads.
struct ThemeSources {
  // "gtk-application-prefer-dark-theme": outer none when the event loop gave no answer,
  // inner none when GTK has no default settings.
  std::function<std::optional<std::optional<bool>>()> prefer_dark;
  std::function<GtkThemeName()> theme_name;  // NoAnswer when the loop gave no answer
  std::function<std::optional<uint32_t>()> portal;             // portal_color_scheme
  std::function<std::optional<std::string>()> gtk_theme_env;   // GTK_THEME, lossy text
  std::function<void(bool)> apply_prefer_dark;  // only when it differs; not waited for
};

// The first decision, made on a worker thread; waits for the main thread without limit.
struct InitialTheme {
  ThemePreference preference = ThemePreference::System;
  ThemeDecision decision = ThemeDecision::Undecided;
};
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
