/*
 * Covers the window's decisions that can run without a real window: its size, its theme, its
 * injected script, its placeholder page and its paint reports. The theme tests follow the data
 * from settings.json through theme_preference to initial_theme_decision, which consults the
 * desktop sources only when the preference is System. The paint tests send raw JSON payloads to
 * on_page_painted and watch the channel and the log, whose state is shared by the whole process
 * and so is reset around the summary test. The last test drives CoalescedRunner from several
 * threads.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/placeholder.hpp"
#include "app/window/geometry.hpp"
#include "app/window/init_scripts.hpp"
#include "app/window/paint.hpp"
#include "app/window/portal_watch.hpp"
#include "app/window/theme.hpp"
#include "data/log.hpp"
#include "data/log_testing.hpp"

using namespace corv;
using namespace corv::app;

// The wanted size is 1440 by 900, kept when the area leaves 32 units spare each way: 1472 by 932
// just fits, 1471 by 932 does not. Otherwise each side becomes 92 percent of the area, at most the
// wanted size, and the window opens maximized: 1366 * 0.92 = 1256.72, while 1600 * 0.92 = 1472 is
// cut to 1440.
TEST(AppWindowGeometry, FromTheWorkArea) {
  struct Case {
    // The third member is the scale that divides the area: 2880x1800 at 2 counts as 1440x900, and
    // 92 percent of that is 1324.8 by 828. The minimum of 960 by 600 shrinks with a smaller area,
    // so 800x560 gives 800 by 560 as both size and minimum. With no area, the size is the minimum.
    std::optional<WorkArea> area;
    WindowGeometry want;
  } cases[] = {
      {WorkArea{1920, 1040, 1}, {1440, 900, 960, 600, false}},
      {WorkArea{1366, 728, 1}, {1256.72, 669.76, 960, 600, true}},
      {WorkArea{2880, 1800, 2}, {1324.8, 828, 960, 600, true}},
      {WorkArea{1600, 900, 1}, {1440, 828, 960, 600, true}},
      {WorkArea{800, 560, 1}, {800, 560, 800, 560, true}},
      {WorkArea{1472, 932, 1}, {1440, 900, 960, 600, false}},
      {WorkArea{1471, 932, 1}, {1353.32, 857.44, 960, 600, true}},
      {std::nullopt, {960, 600, 960, 600, true}},
  };
  for (const auto& c : cases) {
    auto g = window_geometry(c.area);
    std::string at = c.area ? std::to_string(c.area->width) + "x" + std::to_string(c.area->height)
                            : "no monitor";
    // Products with 0.92 are not exact in binary, so the size is compared with a tolerance; the
    // minimums come out exact.
    EXPECT_NEAR(g.width, c.want.width, 1e-9) << at;
    EXPECT_NEAR(g.height, c.want.height, 1e-9) << at;
    EXPECT_EQ(g.min_width, c.want.min_width) << at;
    EXPECT_EQ(g.min_height, c.want.min_height) << at;
    EXPECT_EQ(g.maximized, c.want.maximized) << at;
  }
}

namespace {

// Gives each test its own empty folder, which acts as the data folder that holds settings.json.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corv-app-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  void write_settings(const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the caller reads it. Opening also truncates, so no bytes of an earlier case remain.
    std::ofstream(dir_ + "/settings.json", std::ios::binary) << text;
  }
  std::string dir_;
};

// The arguments are pasted in as raw JSON, so a string value must bring its own quotes. That lets
// a case pass 1.0, "1" or null where the reader expects something else.
std::string settings(const std::string& format, const std::string& version,
                     const std::string& theme) {
  return "{\"format\": " + format + ", \"formatVersion\": " + version +
         ", \"settings\": {\"theme\": " + theme + "}}";
}

}  // namespace

using AppThemePreference = TempFolder;

// A theme counts only when the format string, the version and the theme name all match exactly,
// including case and JSON type. Anything else falls back to System instead of reporting an error.
// The version 18446744073709551617 is 2^64 + 1, which would pass as 1 if it wrapped in 64 bits.
TEST_F(AppThemePreference, ReadsOnlyTheExactFormat) {
  const std::string fmt = "\"corvane-settings\"";
  struct Case {
    std::string text;
    ThemePreference want;
  } cases[] = {
      {settings(fmt, "1", "\"dark\""), ThemePreference::Dark},
      {settings(fmt, "1", "\"light\""), ThemePreference::Light},
      {settings(fmt, "1", "\"system\""), ThemePreference::System},
      {settings(fmt, "1", "\"Dark\""), ThemePreference::System},
      {settings(fmt, "1", "\"LIGHT\""), ThemePreference::System},
      {settings(fmt, "1", "2"), ThemePreference::System},
      {settings(fmt, "1", "null"), ThemePreference::System},
      {settings(fmt, "1.0", "\"dark\""), ThemePreference::System},
      {settings(fmt, "\"1\"", "\"dark\""), ThemePreference::System},
      {settings(fmt, "2", "\"dark\""), ThemePreference::System},
      {settings(fmt, "-1", "\"dark\""), ThemePreference::System},
      {settings(fmt, "18446744073709551617", "\"dark\""), ThemePreference::System},
      {settings("\"Corvane-settings\"", "1", "\"dark\""), ThemePreference::System},
      {settings("1", "1", "\"dark\""), ThemePreference::System},
      {"{\"format\": \"corvane-settings\", \"formatVersion\": 1, \"settings\": {}}",
       ThemePreference::System},
      {"{\"format\": \"corvane-settings\", \"formatVersion\": 1, \"settings\": \"dark\"}",
       ThemePreference::System},
      {"{\"format\": \"corvane-settings\", \"formatVersion\": 1}", ThemePreference::System},
      {"{\"formatVersion\": 1, \"settings\": {\"theme\": \"dark\"}}", ThemePreference::System},
      {"[\"corvane-settings\", 1]", ThemePreference::System},
      {"not json", ThemePreference::System},
      {"", ThemePreference::System},
      // A duplicate key makes the file unreadable.
      {"{\"format\": \"corvane-settings\", \"formatVersion\": 1, \"settings\": {\"theme\": "
       "\"dark\", \"theme\": \"dark\"}}",
       ThemePreference::System},
      // Members besides the three named ones do not matter.
      {"{\"format\": \"corvane-settings\", \"formatVersion\": 1, \"other\": [1], \"settings\": "
       "{\"grid\": true, \"theme\": \"light\"}}",
       ThemePreference::Light},
  };
  for (const auto& c : cases) {
    write_settings(c.text);
    EXPECT_EQ(theme_preference(dir_), c.want) << c.text;
  }
}

TEST_F(AppThemePreference, MissingOrUnreadableFileIsSystem) {
  // The folder is still empty here, so this is the case of a missing file; the next line is the
  // case of a missing folder.
  EXPECT_EQ(theme_preference(dir_), ThemePreference::System);
  EXPECT_EQ(theme_preference(dir_ + "/absent"), ThemePreference::System);
  // A folder named settings.json cannot be read as a file.
  ASSERT_EQ(mkdir((dir_ + "/settings.json").c_str(), 0700), 0);
  EXPECT_EQ(theme_preference(dir_), ThemePreference::System);
}

// A missing snapshot or missing GTK settings give Undecided first, even when the portal says 1.
// Then a portal value replaces the prefer-dark snapshot: 1 means dark, and 0 gives Light although
// the snapshot is true. A dark GTK_THEME still wins over portal value 2.
TEST(AppThemeDecision, SystemPreferenceRule) {
  using N = GtkThemeName;
  const std::optional<std::string> unset;
  struct Case {
    const char* what;
    // The prefer-dark value saved at start-up; nullopt means that no snapshot was taken.
    std::optional<bool> initial;
    std::optional<uint32_t> portal;
    // The theme name counts only when GTK_THEME is unset. Its ending must be exactly -dark or
    // -Dark, so Yaru-DARK and Yaru:dark are light, while a name that is nothing but -Dark is dark.
    GtkThemeName name;
    // A set variable hides the theme name: Adwaita here gives Light even though the theme is
    // Yaru-dark. Unlike the name, it may also use the :dark ending.
    std::optional<std::string> env;
    ThemeDecision want;
  } cases[] = {
      {"portal 2 with GTK_THEME Adwaita:dark", false, 2u, {N::Name, "Adwaita"},
       std::string("Adwaita:dark"), ThemeDecision::Dark},
      {"portal 1 wins over a light theme", false, 1u, {N::Name, "Adwaita"},
       std::string("Adwaita"), ThemeDecision::Dark},
      {"portal 0 does not fall back to prefer-dark", true, 0u, {N::Name, "Adwaita"}, unset,
       ThemeDecision::Light},
      {"no portal, prefer-dark true", true, std::nullopt, {N::Name, "Adwaita"}, unset,
       ThemeDecision::Dark},
      {"no portal, Yaru-dark", false, std::nullopt, {N::Name, "Yaru-dark"}, unset,
       ThemeDecision::Dark},
      {"no portal, Yaru", false, std::nullopt, {N::Name, "Yaru"}, unset, ThemeDecision::Light},
      {"no portal, -Dark is five bytes", false, std::nullopt, {N::Name, "-Dark"}, unset,
       ThemeDecision::Dark},
      {"no portal, Yaru-DARK", false, std::nullopt, {N::Name, "Yaru-DARK"}, unset,
       ThemeDecision::Light},
      {"no portal, Yaru:dark is not a theme-name rule", false, std::nullopt,
       {N::Name, "Yaru:dark"}, unset, ThemeDecision::Light},
      {"no name gives light", false, std::nullopt, {N::NoName, ""}, unset, ThemeDecision::Light},
      {"GTK_THEME set but empty", false, std::nullopt, {N::Name, "Yaru-dark"}, std::string(""),
       ThemeDecision::Light},
      {"GTK_THEME -dark", false, std::nullopt, {N::Name, "Yaru"}, std::string("Arc-dark"),
       ThemeDecision::Dark},
      {"GTK_THEME -Dark", false, std::nullopt, {N::NoName, ""}, std::string("Arc-Dark"),
       ThemeDecision::Dark},
      {"GTK_THEME beats the theme name", false, std::nullopt, {N::Name, "Yaru-dark"},
       std::string("Adwaita"), ThemeDecision::Light},
      {"no GTK settings", true, 1u, {N::NoSettings, ""}, unset, ThemeDecision::Undecided},
      {"GTK did not answer", true, 1u, {N::NoAnswer, ""}, unset, ThemeDecision::Undecided},
      {"no prefer-dark snapshot", std::nullopt, 1u, {N::Name, "Yaru-dark"}, unset,
       ThemeDecision::Undecided},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_system_theme(c.initial, c.portal, c.name, c.env), c.want) << c.what;
}

using AppThemeInitial = TempFolder;

// The whole first decision over scripted desktop sources.
TEST_F(AppThemeInitial, PreferenceDecidesBeforeTheDesktop) {
  // The counters show which sources were asked; the lambdas capture by reference, so changing
  // has_settings later changes the answers of the same src.
  int portal_calls = 0, name_calls = 0, prefer_calls = 0;
  bool has_settings = true;
  ThemeSources src;
  src.prefer_dark = [&]() -> std::optional<std::optional<bool>> {
    ++prefer_calls;
    // in_place builds an outer optional that holds an empty inner one: GTK answered, but has no
    // settings. Default construction would leave the outer one empty, which is a different answer.
    std::optional<std::optional<bool>> answer(std::in_place);
    if (has_settings) *answer = false;
    return answer;
  };
  src.theme_name = [&] {
    ++name_calls;
    return has_settings ? GtkThemeName{GtkThemeName::Name, "Yaru"}
                        : GtkThemeName{GtkThemeName::NoSettings, {}};
  };
  src.portal = [&] {
    ++portal_calls;
    return std::optional<uint32_t>(1);
  };
  src.gtk_theme_env = [] { return std::optional<std::string>(); };

  write_settings(settings("\"corvane-settings\"", "1", "\"light\""));
  auto light = initial_theme_decision(dir_, src);
  EXPECT_EQ(light.preference, ThemePreference::Light);
  EXPECT_EQ(light.decision, ThemeDecision::Light);
  write_settings(settings("\"corvane-settings\"", "1", "\"dark\""));
  EXPECT_EQ(initial_theme_decision(dir_, src).decision, ThemeDecision::Dark);
  // A fixed preference asks neither the portal nor the theme name, but the prefer-dark
  // snapshot is taken for every preference.
  EXPECT_EQ(portal_calls, 0);
  EXPECT_EQ(name_calls, 0);
  // One call for each of the two fixed preferences decided so far.
  EXPECT_EQ(prefer_calls, 2);
  // The snapshot outlives the call that took it and is read back without arguments; the later
  // theme updates need it as their fallback.
  EXPECT_EQ(initial_prefer_dark(), std::optional<bool>(false));

  write_settings(settings("\"corvane-settings\"", "1", "\"system\""));
  auto system = initial_theme_decision(dir_, src);
  EXPECT_EQ(system.preference, ThemePreference::System);
  EXPECT_EQ(system.decision, ThemeDecision::Dark);  // the portal says 1
  EXPECT_EQ(portal_calls, 1);

  // No GTK default settings: the decision waits for the window's own theme.
  has_settings = false;
  // The portal source would still say 1 here, but without GTK settings that answer must not settle
  // the theme.
  EXPECT_EQ(initial_theme_decision(dir_, src).decision, ThemeDecision::Undecided);
}

// The fixed preferences and a missing snapshot settle the result without calling the portal, which
// could block for seconds. With System, 1 gives true and 0 or 2 give false; only a failed query
// uses the snapshot. A nullopt result means that the setting should be left alone.
TEST(AppThemeUpdate, WantedPreferDark) {
  struct Case {
    const char* what;
    ThemePreference pref;
    std::optional<bool> initial;
    std::optional<uint32_t> portal;
    std::optional<bool> want;
    bool asks_portal;
  } cases[] = {
      {"dark whatever the portal says", ThemePreference::Dark, false, 2u, true, false},
      {"light whatever the portal says", ThemePreference::Light, true, 1u, false, false},
      {"system without snapshot does nothing", ThemePreference::System, std::nullopt, 1u,
       std::nullopt, false},
      {"system, portal dark", ThemePreference::System, false, 1u, true, true},
      {"system, portal light", ThemePreference::System, true, 2u, false, true},
      {"system, portal no preference", ThemePreference::System, true, 0u, false, true},
      {"system, portal failed: snapshot", ThemePreference::System, true, std::nullopt, true,
       true},
  };
  for (const auto& c : cases) {
    bool asked = false;
    // The portal is passed as a callable so that the function can decide not to ask; asked records
    // whether it did.
    auto got = wanted_prefer_dark(c.pref, c.initial, [&] {
      asked = true;
      return c.portal;
    });
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(asked, c.asks_portal) << c.what;
  }
}

TEST(AppWindowScripts, DesktopInfo) {
  // A missing commit is written as a bare null, not as a quoted string.
  EXPECT_EQ(desktop_info_script(std::nullopt, ThemePreference::System),
            "window.__CORV_DESKTOP__ = Object.freeze({ platform: \"linux\", commit: null, "
            "theme: \"system\" });");
  EXPECT_EQ(desktop_info_script(std::string("0123abc"), ThemePreference::Dark),
            "window.__CORV_DESKTOP__ = Object.freeze({ platform: \"linux\", commit: "
            "\"0123abc\", theme: \"dark\" });");
  // The commit is written by the JSON writer, so it cannot break out of its string.
  EXPECT_EQ(desktop_info_script(std::string("a\"b\\c\n"), ThemePreference::Light),
            "window.__CORV_DESKTOP__ = Object.freeze({ platform: \"linux\", commit: "
            "\"a\\\"b\\\\c\\n\", theme: \"light\" });");
}

// The payload is compared as raw JSON text and is not parsed, so the quotes are part of the match
// and even a space around a valid string makes it fail.
TEST(AppWindowPaint, OnlyTheExactPlaceholderText) {
  struct Case {
    const char* payload;
    bool placeholder;
  } cases[] = {
      {"\"placeholder\"", true},    {"placeholder", false},      {"\"Placeholder\"", false},
      {" \"placeholder\"", false},  {"\"placeholder\" ", false}, {"{\"placeholder\":1}", false},
      {"\"placeholder\\n\"", false}, {"\"app\"", false},          {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_placeholder_paint(c.payload), c.placeholder) << c.payload;
  // 11 letters and two quotes, the exact length that a match must have.
  EXPECT_EQ(std::string_view("\"placeholder\"").size(), 13u);
}

// Each exact report sends one value, so two sends give two receives. The third report differs in
// case and sends nothing, which is why the third receive fails.
TEST(AppWindowPaint, PlaceholderPaintSignalsEachTime) {
  auto [tx, rx] = channel<Unit>();
  on_page_painted("\"placeholder\"", tx);
  on_page_painted("\"placeholder\"", tx);
  on_page_painted("\"Placeholder\"", tx);
  EXPECT_TRUE(rx.try_recv().ok());
  EXPECT_TRUE(rx.try_recv().ok());
  EXPECT_FALSE(rx.try_recv().ok());
  // A send after the start-up thread dropped its end is ignored.
  rx.reset();
  on_page_painted("\"placeholder\"", tx);
}

TEST(AppPlaceholder, ServesTheFixedPage) {
  auto r = placeholder_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_STREQ(r.content_type, "text/html; charset=utf-8");
  // The response must carry the same bytes as placeholder_page, which the checks below then
  // inspect.
  EXPECT_EQ(r.body, placeholder_page());
  auto page = placeholder_page();
  // rfind with position 0 can match only at the start, so this is a prefix check that does not
  // search the rest of the page.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">", 0), 0u);
  // Pieces that other code depends on: the button commands, the paint payload that on_page_painted
  // compares, and a background for each colour scheme.
  for (const char* needed :
       {"<title>Corvane</title>", "aria-label=\"Minimize\" data-command=\"minimize\"",
        "aria-label=\"Maximize\" data-command=\"toggle_maximize\"",
        "aria-label=\"Close\" data-command=\"close\" class=\"close\"", "<nav hidden>",
        "\"(prefers-color-scheme: light)\"", "payload: \"placeholder\"",
        "--background: oklch(0.15 0.006 255)", "--background: oklch(0.955 0.004 255)"})
    EXPECT_NE(page.find(needed), std::string_view::npos) << needed;
}

TEST(AppWindowPaint, FirstApplicationPaintWritesOneSummary) {
  // Earlier tests in this process also report paints, so the log state must be cleared before the
  // steps are counted.
  corv::testing::reset_log();
  process_start_instant();
  log_startup_step("main");
  auto [tx, rx] = channel<Unit>();
  on_page_painted("\"placeholder\"", tx);
  log_startup_step("server ready");
  // The first payload other than the placeholder's counts as the application's paint and closes
  // the summary.
  on_page_painted("\"app\"", tx);
  on_page_painted("{\"x\":1}", tx);  // later reports log nothing
  std::vector<std::string> summaries, steps;
  for (const auto& line : corv::testing::pending_log_lines()) {
    // The summary has to be tested first, because its lines would also match the shorter startup
    // pattern and be counted as steps.
    if (line.find("] startup summary ") != std::string::npos) summaries.push_back(line);
    else if (line.find("] startup ") != std::string::npos) steps.push_back(line);
  }
  ASSERT_EQ(summaries.size(), 1u);
  // The steps appear in the order they were logged, and a space in a name becomes a dash: server
  // ready is written as server-ready.
  EXPECT_TRUE(std::regex_search(
      summaries[0],
      std::regex("\\] startup summary main=[0-9]+ placeholder-painted=[0-9]+ server-ready=[0-9]+ "
                 "page-painted=[0-9]+\n?$")))
      << summaries[0];
  // main, placeholder painted, server ready and page painted; the report after the application's
  // first paint adds none.
  EXPECT_EQ(steps.size(), 4u);
  corv::testing::reset_log();
}

// A burst of portal notices: one update at a time, and one that starts after the last notice.
TEST(PortalNotices, ABurstRunsOneUpdateAtATimeAndOneAfterTheLastNotice) {
  // generation counts the notices and seen holds the count that the latest update read. seen
  // starts at -1 so that a missing run cannot look like one that read 0.
  std::atomic<int> generation{0}, seen{-1}, runs{0}, inside{0}, overlaps{0};
  auto runner = std::make_shared<CoalescedRunner>([&] {
    // fetch_add returns the value from before the addition, so anything but 0 means that another
    // update is still inside.
    if (inside.fetch_add(1) != 0) ++overlaps;
    // The value is read when the update begins, so 1000 can only come from an update that saw the
    // last increment.
    seen.store(generation.load());
    ++runs;
    // Makes an update slow compared with a notice, so that many notices arrive during one run and
    // have to be merged.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    inside.fetch_sub(1);
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        // Raised before notify, so an update caused by this notice cannot miss its increment.
        ++generation;
        EXPECT_TRUE(runner->notify());
      }
    });
  for (auto& th : senders) th.join();
  // Bounded: a lost notice fails here instead of waiting for ever.
  for (int i = 0; i < 500 && (seen.load() != 1000 || inside.load() != 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // 4 threads with 250 notices each make 1000.
  EXPECT_EQ(seen.load(), 1000) << "no update ran after the last notice";
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_LT(runs.load(), 1000) << "every notice ran its own update";
}
