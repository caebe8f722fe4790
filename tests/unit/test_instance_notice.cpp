/*
 * Checks the text shown when a second launch meets an open window, and the path helpers behind it.
 * Each table row describes the running window, the forwarded arguments and folder, and the
 * environment; run_case expands the "$T" markers, calls second_launch_notice and folds the result
 * back into one comparable string. Rows get their own temporary tree, which app_tree fills before
 * the row's setup adds to it. Rows that depend on file permissions run in an unprivileged child
 * process, which returns the string as output. Further tests check that predicting a folder
 * creates nothing and how paths are joined, compared and searched.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "instance/second_launch_notice.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

using namespace corv;
using namespace corv::instance;
namespace ct = corv::testing;

namespace {

// "$T" in a table text stands for the case's temporary tree.
std::string expand(std::string s, const std::string& root) {
  // Searches from the start again after each replacement, so the root itself must not contain
  // "$T", or the loop would never end.
  for (size_t at; (at = s.find("$T")) != std::string::npos;) s.replace(at, 2, root);
  return s;
}
// Keeps nullopt as nullopt, so an unset variable stays distinct from one that is set but empty.
std::optional<std::string> expand(const std::optional<std::string>& s, const std::string& root) {
  if (!s) return s;
  return expand(*s, root);
}
std::vector<std::string> expand(std::vector<std::string> v, const std::string& root) {
  for (auto& s : v) s = expand(s, root);
  return v;
}

// The target may hold "$T" and need not exist, while rel is a plain path inside the tree. A failed
// ASSERT here returns only from this helper; the calling test is marked failed but carries on.
void link_to(const ct::TempDir& t, const std::string& target, const std::string& rel) {
  ASSERT_EQ(symlink(expand(target, t.path()).c_str(), (t / rel).c_str()), 0);
}

// The running window of every case: $T/app/corvane-desktop with its data in $T/app/data.
void app_tree(const ct::TempDir& t) {
  t.mkdir("app/data");
  t.write("app/corvane-desktop", "", 0755);
}

// The defaults describe the window that app_tree lays out, still in "$T" form. A row overrides
// just the fields it is about, and run_case expands them.
struct Running {
  std::string data = "$T/app/data";
  std::vector<std::string> args = {};
  std::string cwd = "$T";
  std::optional<std::string> exe = "$T/app/corvane-desktop";
};

struct Env {
  // home is the value of CORV_HOME, home_dir the user's home folder and path the value of PATH.
  // Leaving home or path at nullopt means the variable is not set.
  std::optional<std::string> home = {}, home_dir = "$T/home", path = {};
};

struct Case {
  const char* name;
  // May be null when the row needs nothing beyond app_tree; the loop tests it before calling.
  std::function<void(const ct::TempDir&)> setup;
  std::vector<std::string> argv;
  std::string cwd = "$T";
  Running running = {};
  Env env = {};
  // The data home used for the installed layout: with "$T/xdg" the data folder is
  // $T/xdg/Corvane/data, and with nullopt the notice reports that it cannot be located.
  std::optional<std::string> xdg = "$T/xdg";
  bool unprivileged = false;
  std::string want;  // the whole body; "|native" appended when native_only
};

// The opening sentence for a running window with default data and exe. Rows that change either one
// have to spell out their own opening instead.
const std::string kFirst = "This window runs $T/app/corvane-desktop with its data in $T/app/data.";
const std::string kCloseForData = ". Close this window first to work with that data.";
const std::string kCloseForOptions = ". Close this window first to start Corvane with other options.";

std::string run_case(const Case& c, const ct::TempDir& t) {
  RunningInstance running;
  running.data = expand(c.running.data, t.path());
  running.args = expand(c.running.args, t.path());
  running.cwd = expand(c.running.cwd, t.path());
  running.exe = expand(c.running.exe, t.path());
  LaunchEnvironment env{expand(c.env.home, t.path()), expand(c.env.home_dir, t.path()),
                        expand(c.env.path, t.path())};
  Notice n = second_launch_notice(running, expand(c.argv, t.path()), expand(c.cwd, t.path()), env,
                                  expand(c.xdg, t.path()));
  // The title does not vary with the launch, so it is checked here once for all rows and left out
  // of the compared string.
  EXPECT_EQ(n.title, "Corvane is already open");
  std::string out = n.body + (n.native_only ? "|native" : "");
  // Back to "$T" so the result reads like the table.
  for (size_t at; (at = out.find(t.path())) != std::string::npos;) out.replace(at, t.path().size(), "$T");
  return out;
}

}  // namespace

TEST(SecondLaunchNotice, Table) {
  const std::string exe = "$T/app/corvane-desktop";
  // Forwarded text beyond what a dialog can show: cut by characters, not bytes.
  std::vector<std::string> many_args{exe};
  // Joined with spaces, 300 copies of "ab" come to 899 characters, far past the 200 that are
  // shown.
  for (int i = 0; i < 300; ++i) many_args.push_back("ab");
  std::string shown_args;
  // A hundred copies give 2 + 99 * 3 = 299 characters, enough to cut from. The first 200 are 66
  // times "ab " (198) plus one more "ab", so the expected text ends on a whole word before the
  // ellipsis.
  for (int i = 0; i < 100; ++i) shown_args += i ? " ab" : "ab";
  shown_args = shown_args.substr(0, 200) + "\u2026";
  std::string accents;
  // Each accented letter takes two bytes in UTF-8, so this is 250 characters in 500 bytes. The row
  // below expects the first 400 bytes, which is 200 characters; a cut at 200 bytes would show only
  // 100 letters.
  for (int i = 0; i < 250; ++i) accents += "\u00e9";
  // 401 characters with the slash, of which the notice keeps 300. It lies outside "$T", so the
  // point of the cut does not depend on how long the temporary path is.
  const std::string long_folder = "/" + std::string(400, 'd');
  const std::string unknown =
      "Corvane cannot work out which data folder the Corvane you started would use: it did not "
      "say which folder it was started in. Close this window first to start Corvane there.";
  // Rows are filled in by position, so the field order of Case is part of the table: name, setup,
  // argv, cwd, running, env, xdg, unprivileged, want. Inserting a field in the middle would shift
  // the values in every row.
  Case cases[] = {
      {"same program, same folder", nullptr, {exe}, "$T", {}, {}, "$T/xdg", false, kFirst},
      {"same program through a relative argument zero", nullptr, {"./corvane-desktop"}, "$T/app",
       {}, {}, "$T/xdg", false, kFirst},
      {"without a known executable", nullptr, {exe}, "$T", {.exe = std::nullopt}, {}, "$T/xdg", false,
       "This window keeps its data in $T/app/data."},
      {"without a known executable, another folder", nullptr, {exe, "--data", "$T/other"}, "$T",
       {.exe = std::nullopt}, {}, "$T/xdg", false,
       "This window keeps its data in $T/app/data.\n\nThe Corvane you started would use $T/other" +
           kCloseForData + "|native"},
      // A link to this window's program is the same program, but its folder is its own.
      {"linked program, its own folder",
       [](auto& t) { t.mkdir("link"); link_to(t, "$T/app/corvane-desktop", "link/corvane"); },
       {"$T/link/corvane"}, "$T", {}, {}, "$T/xdg", false,
       kFirst + "\n\nThe Corvane you started would use $T/link/data" + kCloseForData + "|native"},
      {"linked program, same folder given",
       [](auto& t) { t.mkdir("link"); link_to(t, "$T/app/corvane-desktop", "link/corvane"); },
       {"$T/link/corvane", "--data", "$T/app/data"}, "$T", {}, {}, "$T/xdg", false, kFirst},
      {"another program, same folder",
       [](auto& t) { t.mkdir("other"); t.write("other/corvane", "", 0755); },
       {"$T/other/corvane", "--data=$T/app/data/"}, "$T", {}, {}, "$T/xdg", false,
       kFirst + "\n\n$T/other/corvane uses the same data folder, so this window serves it."},
      {"another --data folder", nullptr, {exe, "--data", "other"}, "$T", {}, {}, "$T/xdg", false,
       kFirst + "\n\nThe Corvane you started would use $T/other" + kCloseForData + "|native"},
      {"a climbing --data folder is not normalised", [](auto& t) { t.mkdir("sub"); },
       {exe, "--data", "../nowhere"}, "$T/sub", {}, {}, "$T/xdg", false,
       kFirst + "\n\nThe Corvane you started would use $T/sub/../nowhere" + kCloseForData + "|native"},
      {"a --data folder reached through a link counts as the same",
       [](auto& t) { link_to(t, "$T/app/data", "alias"); }, {exe, "--data", "alias"}, "$T", {}, {},
       "$T/xdg", false, kFirst},
      {"lone --data", nullptr, {exe, "--data"}, "$T", {}, {}, "$T/xdg", false,
       kFirst + "\n\n--data needs a folder.\n\nIt was not started again with --data" +
           kCloseForOptions + "|native"},
      {"CORV_HOME", nullptr, {exe}, "$T", {}, {.home = "elsewhere"}, "$T/xdg", false,
       kFirst + "\n\nThe Corvane you started would use $T/elsewhere" + kCloseForData + "|native"},
      {"empty CORV_HOME counts as unset", nullptr, {exe}, "$T", {}, {.home = ""}, "$T/xdg", false,
       kFirst},
      // PATH: relative entries against the forwarded directory, empty ones meaning it.
      {"relative PATH entry",
       [](auto& t) { t.mkdir("bin"); t.write("bin/corvane", "", 0755); },
       {"corvane", "--data", "$T/app/data"}, "$T", {}, {.path = "/nonexistent-corv-bin:bin"},
       "$T/xdg", false,
       kFirst + "\n\n$T/bin/corvane uses the same data folder, so this window serves it."},
      {"empty PATH entry is the forwarded directory",
       [](auto& t) { t.mkdir("bin"); t.write("bin/corvane", "", 0755); },
       {"corvane", "--data", "$T/app/data"}, "$T/bin", {}, {.path = "/nonexistent-corv-bin:"},
       "$T/xdg", false,
       kFirst + "\n\n$T/bin/corvane uses the same data folder, so this window serves it."},
      {"PATH skips folders and finds nothing", [](auto& t) { t.mkdir("bin/corvane"); },
       {"corvane", "--data", "$T/app/data"}, "$T", {}, {.path = "bin"}, "$T/xdg", false,
       kFirst + "\n\n$T/corvane uses the same data folder, so this window serves it."},
      // Installed layout.
      {"installed-layout marker",
       [](auto& t) {
         t.mkdir("inst");
         t.write("inst/corvane-desktop", "", 0755);
         // An empty file named after the program with ".installed" added selects the installed
         // layout. The expected folder then moves from beside the program to the data home.
         t.write("inst/corvane-desktop.installed", "");
       },
       {"$T/inst/corvane-desktop"}, "$T", {}, {}, "$T/xdg", false,
       kFirst + "\n\n$T/inst/corvane-desktop would use $T/xdg/Corvane/data" + kCloseForData +
           "|native"},
      {"installed layout without a data home",
       [](auto& t) {
         t.mkdir("inst");
         // The marker alone is enough: the program file is not created in this row, and the layout
         // is still recognised from the path in argument zero.
         t.write("inst/corvane-desktop.installed", "");
       },
       {"$T/inst/corvane-desktop"}, "$T", {}, {}, std::nullopt, false,
       kFirst + "\n\nCannot locate local application data for the installed app.|native"},
      {"installed layout, interrupted copy without a home folder",
       [](auto& t) {
         t.mkdir("inst");
         t.write("inst/corvane-desktop.installed", "");
         // A .copying entry inside the data folder stands for an interrupted copy. With the home
         // folder unknown it cannot be verified, so the notice carries that error instead of a
         // predicted folder.
         t.mkdir("xdg/Corvane/data/.copying");
       },
       {"$T/inst/corvane-desktop"}, "$T", {}, {.home_dir = std::nullopt}, "$T/xdg", false,
       kFirst +
           "\n\nCannot verify the interrupted copy in $T/xdg/Corvane/data/.copying without the "
           "original home folder path.|native"},
      {"installed layout, interrupted copy with a home folder", 
       [](auto& t) {
         t.mkdir("inst");
         t.write("inst/corvane-desktop.installed", "");
         // The same leftover as in the row above, but the home folder is known here, so the
         // prediction goes through. The window's data is set to that very folder, which gives the
         // "same data folder" ending and no "|native".
         t.mkdir("xdg/Corvane/data/.copying");
       },
       {"$T/inst/corvane-desktop"}, "$T", {.data = "$T/xdg/Corvane/data"}, {}, "$T/xdg", false,
       "This window runs $T/app/corvane-desktop with its data in $T/xdg/Corvane/data.\n\n"
       "$T/inst/corvane-desktop uses the same data folder, so this window serves it."},
      // Portable layout.
      {"data is a file",
       [](auto& t) {
         t.mkdir("filed");
         // A regular file sits where the data folder would be. The launch is expected to report it
         // by name rather than fall back to the home folder.
         t.write("filed/data", "x");
       },
       {"$T/filed/corvane-desktop"}, "$T", {}, {}, "$T/xdg", false,
       kFirst +
           "\n\nCorvane keeps its data in a folder named data next to the app, but $T/filed/data "
           "is not a folder.\n\nMove it away, or start Corvane with --data <folder> to keep the "
           "data in another folder.|native"},
      {"portable folder with an interrupted copy and no home",
       [](auto& t) { t.mkdir("app/data/.copying"); }, {exe}, "$T", {}, {.home_dir = std::nullopt},
       "$T/xdg", false,
       kFirst +
           "\n\nCannot verify the interrupted copy in $T/app/data/.copying without the original "
           "home folder path.|native"},
      {"unknown program and no home folder", nullptr, {""}, "$T", {}, {.home_dir = std::nullopt},
       "$T/xdg", false,
       kFirst +
           "\n\nCorvane found no folder for its data: the home folder is unknown. Start it with "
           "--data <folder>.|native"},
      {"unknown program uses the home data folder", nullptr, {}, "$T", {.data = "$T/home/.corvane"},
       {}, "$T/xdg", false,
       "This window runs $T/app/corvane-desktop with its data in $T/home/.corvane."},
      // Other options.
      {"other arguments", nullptr, {exe, "--verbose", "x y"}, "$T", {}, {}, "$T/xdg", false,
       kFirst + "\n\nIt was not started again with --verbose x y" + kCloseForOptions + "|native"},
      {"other arguments than this window's", nullptr, {exe, "--port", "5001"}, "$T",
       {.args = {"--port", "0"}}, {}, "$T/xdg", false,
       kFirst + "\n\nIt was not started again with --port 5001" + kCloseForOptions + "|native"},
      {"the same arguments", nullptr, {exe, "--port", "0"}, "$T", {.args = {"--port", "0"}}, {},
       "$T/xdg", false, kFirst},
      {"no arguments, whatever this window was started with", nullptr, {exe}, "$T",
       {.args = {"--port", "0"}}, {}, "$T/xdg", false, kFirst},
      {"--project relative equals --project= absolute", [](auto& t) { t.mkdir("w/proj"); },
       {exe, "--project", "proj"}, "$T/w", {.args = {"--project=$T/w/./proj/"}, .cwd = "/"}, {},
       "$T/xdg", false, kFirst},
      {"--project naming another folder", [](auto& t) { t.mkdir("w/proj"); },
       {exe, "--project=../w"}, "$T/w", {.args = {"--project", "$T/w/proj"}}, {}, "$T/xdg", false,
       kFirst + "\n\nIt was not started again with --project=../w" + kCloseForOptions + "|native"},
      {"other folder and other arguments", nullptr, {exe, "--data", "$T/other", "--verbose"}, "$T",
       {}, {}, "$T/xdg", false,
       kFirst + "\n\nThe Corvane you started would use $T/other" + kCloseForData +
           "\n\nIt was not started again with --verbose" + kCloseForOptions + "|native"},
      // What the notice shows of a forwarded launch is bounded.
      {"a long argument list is cut", nullptr, many_args, "$T", {}, {}, "$T/xdg", false,
       kFirst + "\n\nIt was not started again with " + shown_args + kCloseForOptions + "|native"},
      {"an argument is cut by characters", nullptr, {exe, accents}, "$T", {}, {}, "$T/xdg", false,
       kFirst + "\n\nIt was not started again with " + accents.substr(0, 400) + "\u2026" +
           kCloseForOptions + "|native"},
      {"an argument that is not UTF-8 is shown replaced", nullptr, {exe, "caf\xE9"}, "$T", {}, {},
       "$T/xdg", false,
       kFirst + "\n\nIt was not started again with caf\uFFFD" + kCloseForOptions + "|native"},
      {"a long folder is cut", nullptr, {exe, "--data", long_folder}, "$T", {}, {}, "$T/xdg", false,
       kFirst + "\n\nThe Corvane you started would use " + long_folder.substr(0, 300) + "\u2026" +
           kCloseForData + "|native"},
      // A working folder that is empty or relative is unknown; nothing is resolved against
      // this process's own.
      {"an empty working folder", nullptr, {exe}, "", {}, {}, "$T/xdg", false,
       kFirst + "\n\n" + unknown + "|native"},
      {"a relative working folder", nullptr, {"app/corvane-desktop", "--data", "$T/app/data"}, "app",
       {}, {}, "$T/xdg", false, kFirst + "\n\n" + unknown + "|native"},
      {"an unknown working folder and a relative --project", [](auto& t) { t.mkdir("proj"); },
       {exe, "--project", "proj"}, "", {.args = {"--project=$T/proj"}}, {}, "$T/xdg", false,
       kFirst + "\n\n" + unknown + "\n\nIt was not started again with --project proj" +
           kCloseForOptions + "|native"},
      {"an unknown working folder and the same absolute --project",
       [](auto& t) { t.mkdir("proj"); }, {exe, "--project", "$T/proj"}, "",
       {.args = {"--project=$T/proj"}}, {}, "$T/xdg", false, kFirst + "\n\n" + unknown + "|native"},
      // Write permission decides the fallback: only as an unprivileged user.
      {"missing data folder under a read-only folder falls back to the home folder",
       [](auto& t) {
         // Mode 0555 forbids creating "data" beside the program. Root is not held back by mode
         // bits, which is why this row sets unprivileged.
         t.mkdir("ro", 0555);
         // The fallback folder, which is also this window's data folder in the row, so the two
         // launches are found to share it.
         t.mkdir("home/.corvane");
       },
       {"$T/ro/corvane-desktop"}, "$T", {.data = "$T/home/.corvane"}, {}, "$T/xdg", true,
       "This window runs $T/app/corvane-desktop with its data in $T/home/.corvane.\n\n"
       "$T/ro/corvane-desktop uses the same data folder, so this window serves it."},
      {"missing data folder under a writable folder is used",
       [](auto& t) {
         t.mkdir("rw");
         // The tree is made by the user running the tests, so the child needs "rw" handed over
         // before it counts as writable. The row then expects $T/rw/data although that folder does
         // not exist yet.
         ct::give_to_unprivileged(t / "rw");
       },
       {"$T/rw/corvane-desktop"}, "$T", {}, {}, "$T/xdg", true,
       kFirst + "\n\n$T/rw/corvane-desktop would use $T/rw/data" + kCloseForData + "|native"},
      {"installed marker that cannot be checked",
       [](auto& t) { t.mkdir("locked/sub"); chmod((t / "locked").c_str(), 0700); },
       {"$T/locked/sub/corvane-desktop"}, "$T", {}, {}, "$T/xdg", true,
       kFirst +
           "\n\nCannot check $T/locked/sub/corvane-desktop.installed: Permission denied (os error "
           "13)|native"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ct::TempDir t;
    // Has to come before setup, because some rows link to the program or add entries below
    // app/data.
    app_tree(t);
    if (c.setup) c.setup(t);
    std::string got;
    if (c.unprivileged) {
      auto child = ct::run_unprivileged_output([&] { return run_case(c, t); });
      // A child that fails ends the whole test here, so later rows are not run; a plain text
      // mismatch below lets the loop continue.
      ASSERT_EQ(child.status, 0);
      got = child.output;
    } else {
      got = run_case(c, t);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(SecondLaunchNotice, NothingIsCreated) {
  ct::TempDir t;
  app_tree(t);
  RunningInstance running{t / "app/data", {}, t.path(), t / "app/corvane-desktop"};
  // CORV_HOME is unset, so the three launches below are decided by layout alone: beside the
  // program, in the data home for the marked one, and in the home folder when the program is
  // unknown.
  LaunchEnvironment env{std::nullopt, t / "home", std::nullopt};
  (void)second_launch_notice(running, {t / "portable/corvane-desktop"}, t.path(), env, t / "xdg");
  // The test makes "inst" itself to plant the marker, so only the data home is checked for that
  // launch, not this folder.
  t.mkdir("inst");
  t.write("inst/corvane-desktop.installed", "");
  (void)second_launch_notice(running, {t / "inst/corvane-desktop"}, t.path(), env, t / "xdg");
  (void)second_launch_notice(running, {""}, t.path(), env, t / "xdg");
  struct stat st;
  // A non-zero result from stat means the path is not there. Working out a notice must leave the
  // disk as it was, because the running window, not the new launch, goes on serving.
  EXPECT_NE(stat((t / "portable").c_str(), &st), 0);
  EXPECT_NE(stat((t / "xdg").c_str(), &st), 0);
  EXPECT_NE(stat((t / "home").c_str(), &st), 0);
}

TEST(SecondLaunchNotice, PathHelpers) {
  // Pure text joining, with no look at the disk: "." parts, doubled slashes and trailing slashes
  // go, an absolute path ignores its base, and ".." stays. So "../a" on "/b/c" gives "/b/c/../a";
  // folding it to "/b/a" would be wrong if "c" were a link.
  struct Norm {
    const char *path, *base, *want;
  } norms[] = {
      {"a", "/b", "/b/a"},          {"/a", "/b", "/a"},
      {"./a/./b/", "/c//d/", "/c/d/a/b"}, {"../a", "/b/c", "/b/c/../a"},
      {"a", "", "a"},               {"", "/b", "/b"},
      {".", "", ""},                {"/", "/x", "/"},
  };
  for (const auto& n : norms)
    EXPECT_EQ(normalize_joined_path(n.path, n.base), n.want) << n.path << " on " << n.base;

  ct::TempDir t;
  t.mkdir("real");
  link_to(t, "$T/real", "alias");
  // The base comes first here, the reverse of normalize_joined_path. An existing path is followed
  // through its links, so "alias/." becomes "real"; a missing one keeps the joined text, "alias"
  // included.
  EXPECT_EQ(resolve_joined_path(t.path(), "alias/."), t / "real");
  EXPECT_EQ(resolve_joined_path(t.path(), "alias/missing"), t / "alias/missing");

  // Existing folders match through links. Missing ones are compared as tidied text, so "gone//x/"
  // equals "gone/x", but "gone/../real" does not equal "real": "gone" does not exist and ".." is
  // not folded away.
  EXPECT_TRUE(same_folder(t / "alias", t / "real/"));
  EXPECT_TRUE(same_folder(t / "gone//x/", t / "gone/x"));
  EXPECT_FALSE(same_folder(t / "gone/../real", t / "real"));
  EXPECT_FALSE(same_folder(t / "alias", t / "alias/missing"));

  t.write("real/prog", "");
  // A folder with the program's name, which the search must step over to reach the real file in a
  // later entry.
  t.mkdir("dir/prog");
  EXPECT_EQ(find_in_path("dir:real", "prog", t.path()), t / "real/prog");
  // The hit is returned under the PATH entry as written, so the result keeps "alias" rather than
  // the folder it links to.
  EXPECT_EQ(find_in_path(t / "dir:" + t / "alias", "prog", "/"), t / "alias/prog");
  EXPECT_EQ(find_in_path("dir", "prog", t.path()), std::nullopt);
  EXPECT_EQ(find_in_path("", "prog", t / "real"), t / "real/prog");
  // The trailing colon leaves an empty second entry, which means the base folder. "dir" is looked
  // up below "real", where it does not exist, so the match comes from that empty entry.
  EXPECT_EQ(find_in_path("dir:", "prog", t / "real"), t / "real/prog");

  using V = std::vector<std::string>;
  // Both spellings come out as two separate arguments, so they can be compared directly. An empty
  // value resolves to the base folder itself, and a final --project with no value is left as it
  // was.
  EXPECT_EQ(absolutize_project_args(V{"--project", "alias", "-x", "--project=", "--project"},
                                    t.path()),
            (V{"--project", t / "real", "-x", "--project", t.path(), "--project"}));
  // A byte that is not valid UTF-8 has to survive the join unchanged, and "--projects" must not be
  // taken for --project merely because it starts the same way.
  EXPECT_EQ(absolutize_project_args(V{"--project", std::string("\xff", 1), "--projects"}, "/b"),
            (V{"--project", std::string("/b/\xff"), "--projects"}));
}
