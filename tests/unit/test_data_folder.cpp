/*
 * Checks how the program chooses the folder for its data, when it names an earlier folder to copy
 * from, and which of the two is in use meanwhile. Table rows build a small tree in a temporary
 * folder, run the function under test in a child and compare the text the child returns. The child
 * keeps changes of working folder and environment out of the test process, and can run without
 * root's rights where a row depends on permissions. Row texts write the tree's root as "$T", which
 * is expanded on the way in and folded back on the way out.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "data/data_folder.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

using namespace corv;
namespace ct = corv::testing;

namespace {

// The common ending of the messages about unwritable folders. Messages are compared whole, so a
// change of wording in the program has to be made here as well.
const std::string kMakeWritable =
    "\n\nMake the folder writable, or start Corvane with --data <folder> to keep the data in "
    "another folder.";

// "$T" in a table text stands for the case's temporary tree.
std::string expand(std::string s, const std::string& root) {
  // The search restarts at the beginning after each replacement, so root must not contain "$T"
  // itself or the loop would not end. With root /tmp/x, "$T/a and $T/b" becomes "/tmp/x/a and
  // /tmp/x/b".
  for (size_t at; (at = s.find("$T")) != std::string::npos;) s.replace(at, 2, root);
  return s;
}
std::string fold(std::string s, const std::string& root) {
  // The reverse of expand, which lets a row spell out a whole message although the root differs on
  // each run. The root must not be empty, because an empty string is found at every position.
  for (size_t at; (at = s.find(root)) != std::string::npos;) s.replace(at, root.size(), "$T");
  return s;
}
// Keeps an unset value unset, so that a row can tell a missing variable from an empty one.
std::optional<std::string> expand(const std::optional<std::string>& s, const std::string& root) {
  if (!s) return s;
  // The dereferenced string matches the plain overload exactly, so this does not call itself.
  return expand(*s, root);
}

// Counts everything except "." and "..", hidden files included, so a leftover of the write check
// shows up whatever its name. The result is -1 if the folder cannot be opened, which keeps a
// missing folder apart from an empty one.
int entries_in(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++n;
  closedir(d);
  return n;
}

// What the resolution would learn from its surroundings. All but cwd start unset, so a row names
// just the inputs it is about and a designated initializer leaves the rest absent.
struct Inputs {
  std::optional<std::string> corv_home = {}, exe = {}, xdg = {}, home = {}, user = {};
  // Differs from the folder the child really runs in, so a relative path resolved against the
  // process instead of this input gives a wrong result.
  std::string cwd = "$T/cwd";
};

using TreeSetup = std::function<void(const ct::TempDir&)>;

// One row: the tree to build, the inputs, and the complete text that describe must return.
struct Case {
  const char* name;
  TreeSetup setup;
  std::optional<std::string> data;  // --data
  Inputs in;
  // Set where a row relies on permission bits, since root may write to a 0555 folder and look into
  // a 0700 one.
  bool unprivileged;
  std::string want;
  // Passes a failed option parse instead of options, so data is ignored; the parse error must come
  // back unchanged.
  bool options_fail = false;
};

// What a resolution did, as one text: its result, whether the folder exists (and how many
// entries it holds: the write check leaves none) and what went over the channel.
std::string describe(const Expected<ResolvedLaunch, std::string>& r, Receiver<std::string>& rx) {
  // Does not wait, because a failed resolution sends nothing and a blocking receive could hang the
  // child.
  auto sent = rx.try_recv();
  std::string s = sent.ok() ? *sent.value : "none";
  // The error text still carries what was sent, so a folder announced before a failure would break
  // the comparison.
  if (!r) return "error=" + r.error() + " sent=" + s;
  const auto& f = r->data_folder;
  return "path=" + f.path + " source=" + data_source_name(f.source) +
         " migrate=" + f.migrate_from.value_or("-") + " notice=" + f.notice.value_or("-") +
         " entries=" + std::to_string(entries_in(f.path)) + " sent=" + s;
}

// The expected text for a success. ok("$T/d", "flag") gives "path=$T/d source=flag migrate=-
// notice=- entries=0 sent=$T/d/cache/server", so each success also checks that the cache folder
// below the chosen path was announced. A row whose folder already holds something passes its count
// in entries.
std::string ok(const std::string& path, const char* source, const std::string& migrate = "-",
               const std::string& notice = "-", int entries = 0) {
  return "path=" + path + " source=" + source + " migrate=" + migrate + " notice=" + notice +
         " entries=" + std::to_string(entries) + " sent=" + path + "/cache/server";
}
// A failed resolution must not have announced a folder.
std::string err(const std::string& message) { return "error=" + message + " sent=none"; }
// The parameter what names the rule that chose the folder, so the user learns which setting to
// change; e is the system's reason.
std::string cannot_write(const std::string& what, const std::string& folder, const char* e) {
  return err("Corvane cannot write to " + what + ", " + folder + ": " + e + kMakeWritable);
}

constexpr const char* kDenied = "Permission denied (os error 13)";

void mk(const ct::TempDir& t, const std::string& rel, mode_t mode = 0755) { t.mkdir(rel, mode); }
// The target is expanded but need not exist, which is how rows make dangling links. A failed
// assertion leaves only this helper, and the row would go on without its link.
void link_to(const ct::TempDir& t, const std::string& target, const std::string& rel) {
  ASSERT_EQ(symlink(expand(target, t.path()).c_str(), (t / rel).c_str()), 0);
}

}  // namespace

// Rows are grouped by the rule that decides, in order of precedence: --data, CORV_HOME, the
// installed app's folder, data next to the executable, then .corvane in the home folder. Rows that
// set several inputs pin this order: --data $T/d together with CORV_HOME=$T/e gives $T/d.
TEST(DataFolder, ResolutionRules) {
  const std::string home_unknown =
      "Corvane found no folder for its data: the home folder is unknown. Start it with --data "
      "<folder>.";
  const std::string no_copy_home = "$T/h/.corvane";
  // An app is installed if a marker named after the executable lies beside it: for inst/app.bin
  // that is inst/app.installed. It then uses Corvane/data below XDG_DATA_HOME, or below
  // .local/share in the home folder if that variable is unset or relative. Without the marker,
  // data next to the app is used. If that folder cannot be created, the home folder takes over
  // with a notice; if it exists but is not a writable folder, the result is an error, so existing
  // data is not silently left behind.
  Case cases[] = {
      // --data
      {"flag", nullptr, "$T/d", {.exe = "$T/p/app", .home = "$T/h"}, false, ok("$T/d", "flag")},
      {"flag relative", nullptr, "rel", {}, false, ok("$T/cwd/rel", "flag")},
      {"flag relative without current directory", nullptr, "rel", {.cwd = ""}, false,
       ok("rel", "flag")},
      {"flag before env", nullptr, "$T/d", {.corv_home = "$T/e"}, false, ok("$T/d", "flag")},
      {"flag names a file", [](auto& t) { t.write("f", "x"); }, "$T/f", {}, false,
       cannot_write("the folder given with --data", "$T/f", "File exists (os error 17)")},
      {"flag under a read-only folder", [](auto& t) { mk(t, "ro", 0555); }, "$T/ro/d", {}, true,
       cannot_write("the folder given with --data", "$T/ro/d", kDenied)},
      {"flag folder read-only", [](auto& t) { mk(t, "ro", 0555); }, "$T/ro", {}, true,
       cannot_write("the folder given with --data", "$T/ro", kDenied)},
      {"failed --data option", nullptr, std::nullopt, {.home = "$T/h"}, false,
       err("--data needs a folder."), true},
      // CORV_HOME
      {"env", nullptr, std::nullopt, {.corv_home = "$T/e", .exe = "$T/p/app"}, false, ok("$T/e", "env")},
      {"env relative", nullptr, std::nullopt, {.corv_home = "e"}, false, ok("$T/cwd/e", "env")},
      {"env empty counts as unset", nullptr, std::nullopt, {.corv_home = "", .home = "$T/h"}, false,
       ok("$T/h/.corvane", "home")},
      {"env read-only", [](auto& t) { mk(t, "ro", 0555); }, std::nullopt, {.corv_home = "$T/ro/e"},
       true, cannot_write("the folder CORV_HOME names", "$T/ro/e", kDenied)},
      // installed
      {"installed",
       [](auto& t) { mk(t, "inst"); t.write("inst/app.installed", ""); },
       std::nullopt, {.exe = "$T/inst/app.bin", .xdg = "$T/xdg", .home = "$T/h"}, false,
       ok("$T/xdg/Corvane/data", "installed")},
      {"installed migrates from the home data folder",
       [](auto& t) { mk(t, "inst"); t.write("inst/app.installed", ""); mk(t, "h/.corvane"); },
       std::nullopt, {.exe = "$T/inst/app.bin", .xdg = "$T/xdg", .home = "$T/h"}, false,
       ok("$T/xdg/Corvane/data", "installed", "$T/h/.corvane")},
      {"installed marker through a link",
       [](auto& t) { mk(t, "inst"); t.write("m", ""); link_to(t, "$T/m", "inst/app.installed"); },
       std::nullopt, {.exe = "$T/inst/app", .xdg = "$T/xdg"}, false,
       ok("$T/xdg/Corvane/data", "installed")},
      {"dangling marker link is no marker",
       [](auto& t) { mk(t, "inst"); link_to(t, "$T/nowhere", "inst/app.installed"); },
       std::nullopt, {.exe = "$T/inst/app", .xdg = "$T/xdg"}, false, ok("$T/inst/data", "portable")},
      {"relative XDG_DATA_HOME is ignored",
       [](auto& t) { mk(t, "inst"); t.write("inst/app.installed", ""); },
       std::nullopt, {.exe = "$T/inst/app", .xdg = "rel", .home = "$T/h"}, false,
       ok("$T/h/.local/share/Corvane/data", "installed")},
      {"empty HOME falls back to the user database",
       [](auto& t) { mk(t, "inst"); t.write("inst/app.installed", ""); },
       std::nullopt, {.exe = "$T/inst/app", .home = "", .user = "$T/u"}, false,
       ok("$T/u/.local/share/Corvane/data", "installed")},
      {"installed without a data home",
       [](auto& t) { mk(t, "inst"); t.write("inst/app.installed", ""); },
       std::nullopt, {.exe = "$T/inst/app"}, false,
       err("Cannot locate local application data for the installed app.")},
      {"marker cannot be checked", [](auto& t) { mk(t, "locked", 0700); }, std::nullopt,
       {.exe = "$T/locked/app", .home = "$T/h"}, true,
       err(std::string("Cannot check $T/locked/app.installed: ") + kDenied)},
      {"installed data home read-only",
       [](auto& t) { mk(t, "inst"); t.write("inst/app.installed", ""); mk(t, "xdg", 0555); },
       std::nullopt, {.exe = "$T/inst/app", .xdg = "$T/xdg"}, true,
       cannot_write("the installed app's data folder", "$T/xdg/Corvane/data", kDenied)},
      {"interrupted copy names the home data folder",
       [](auto& t) { mk(t, "inst"); t.write("inst/app.installed", ""); mk(t, "xdg/Corvane/data");
                     // The .copying marker means that a copy was begun, so the source is named
                     // although $T/h/.corvane does not exist here. The marker itself is the one
                     // entry counted.
                     t.write("xdg/Corvane/data/.copying", ""); },
       std::nullopt, {.exe = "$T/inst/app", .xdg = "$T/xdg", .home = "$T/h"}, false,
       ok("$T/xdg/Corvane/data", "installed", "$T/h/.corvane", "-", 1)},
      {"interrupted copy without a home folder",
       [](auto& t) { mk(t, "inst"); t.write("inst/app.installed", ""); mk(t, "xdg/Corvane/data");
                     // The same marker with no home folder known: the source of the copy cannot be
                     // named, so the folder is refused instead of being used half filled.
                     t.write("xdg/Corvane/data/.copying", ""); },
       std::nullopt, {.exe = "$T/inst/app", .xdg = "$T/xdg"}, false,
       err("Cannot verify the interrupted copy in $T/xdg/Corvane/data/.copying without the "
           "original home folder path.")},
      // portable
      {"portable created", [](auto& t) { mk(t, "p"); }, std::nullopt,
       {.exe = "$T/p/app", .home = "$T/h"}, false, ok("$T/p/data", "portable")},
      {"portable migrates while the home data folder exists",
       [](auto& t) { mk(t, "p/data"); mk(t, "h/.corvane"); }, std::nullopt,
       {.exe = "$T/p/app", .home = "$T/h"}, false, ok("$T/p/data", "portable", "$T/h/.corvane")},
      {"portable through a link",
       [](auto& t) { mk(t, "p"); mk(t, "real"); link_to(t, "$T/real", "p/data"); }, std::nullopt,
       {.exe = "$T/p/app"}, false, ok("$T/p/data", "portable")},
      {"portable name is a file", [](auto& t) { mk(t, "p"); t.write("p/data", "x"); }, std::nullopt,
       {.exe = "$T/p/app", .home = "$T/h"}, false,
       err("Corvane keeps its data in a folder named data next to the app, but $T/p/data is not a "
           "folder.\n\nMove it away, or start Corvane with --data <folder> to keep the data in "
           "another folder.")},
      {"portable name is a dangling link",
       [](auto& t) { mk(t, "p"); link_to(t, "$T/nowhere", "p/data"); }, std::nullopt,
       {.exe = "$T/p/app", .home = "$T/h"}, false,
       err("Corvane keeps its data in a folder named data next to the app, but $T/p/data is not a "
           "folder.\n\nMove it away, or start Corvane with --data <folder> to keep the data in "
           "another folder.")},
      {"portable folder read-only", [](auto& t) { mk(t, "p"); mk(t, "p/data", 0555); }, std::nullopt,
       {.exe = "$T/p/app", .home = "$T/h"}, true,
       err(std::string("Corvane keeps its data in $T/p/data, but cannot write there: ") + kDenied +
           kMakeWritable)},
      {"portable not creatable: home with a notice",
       [](auto& t) { mk(t, "p", 0555); mk(t, "h"); ct::give_to_unprivileged(t / "h"); },
       std::nullopt, {.exe = "$T/p/app", .home = "$T/h"}, true,
       ok("$T/h/.corvane", "home", "-",
          std::string("Corvane could not create its data folder $T/p/data (") + kDenied +
              "), so it keeps its data in $T/h/.corvane.")},
      {"portable not creatable and home read-only",
       [](auto& t) { mk(t, "p", 0555); mk(t, "h", 0555); }, std::nullopt,
       {.exe = "$T/p/app", .home = "$T/h"}, true,
       cannot_write("the data folder in the home folder", "$T/h/.corvane", kDenied)},
      {"portable not creatable and home unknown", [](auto& t) { mk(t, "p", 0555); }, std::nullopt,
       {.exe = "$T/p/app"}, true, err(home_unknown)},
      {"portable interrupted copy names the home data folder",
       [](auto& t) { mk(t, "p/data"); t.write("p/data/.copying", ""); }, std::nullopt,
       {.exe = "$T/p/app", .home = "$T/h"}, false,
       ok("$T/p/data", "portable", "$T/h/.corvane", "-", 1)},
      {"portable interrupted copy without a home folder",
       [](auto& t) { mk(t, "p/data"); t.write("p/data/.copying", ""); }, std::nullopt,
       {.exe = "$T/p/app"}, false,
       err("Cannot verify the interrupted copy in $T/p/data/.copying without the original home "
           "folder path.")},
      // home
      {"executable unknown", nullptr, std::nullopt, {.home = "$T/h"}, false, ok(no_copy_home, "home")},
      {"home created with its parents", nullptr, std::nullopt, {.home = "$T/new/home"}, false,
       ok("$T/new/home/.corvane", "home")},
      {"home unknown", nullptr, std::nullopt, {}, false, err(home_unknown)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own tree, so folders created by one resolution cannot decide the next.
    ct::TempDir t;
    mk(t, "cwd");
    mk(t, "scratch");
    ct::give_to_unprivileged(t / "cwd");
    // The child makes this its working folder, and the row without a current directory creates
    // "rel" right in it. Otherwise that folder would land wherever the tests were started.
    ct::give_to_unprivileged(t / "scratch");
    // Runs in the test process, before the child starts, so a row can prepare folders the child
    // has no right to change. Rows that need no tree leave setup null.
    if (c.setup) c.setup(t);
    auto x = [&](const std::optional<std::string>& s) { return expand(s, t.path()); };
    DataFolderInputs in{x(c.in.corv_home), x(c.in.exe),  x(c.in.xdg),
                        x(c.in.home),      x(c.in.user), expand(c.in.cwd, t.path())};
    // "--x" stands for an argument that is not about the data folder and has to survive the
    // resolution.
    Expected<LaunchOptions, std::string> options =
        c.options_fail ? Expected<LaunchOptions, std::string>(unexpected(std::string("--data needs a folder.")))
                       : Expected<LaunchOptions, std::string>(LaunchOptions{x(c.data), {"--x"}});
    auto child = ct::run_child_output(
        [&] {
          if (chdir((t / "scratch").c_str()) != 0) return std::string("no scratch");
          auto [tx, rx] = channel<std::string>();
          auto r = resolve_data_folder(tx, options, in);
          // Checked apart from describe, so that the expected texts need not repeat the arguments
          // in each row.
          if (r && r->args != std::vector<std::string>{"--x"}) return std::string("args changed");
          // The description is made inside the child because a relative path such as "rel" can be
          // opened only from its working folder.
          return describe(r, rx);
        },
        c.unprivileged);
    // Checked before the text, so that a child that died is not reported as a wrong resolution. A
    // failure here ends the whole table, not just the row.
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(fold(child.output, t.path()), c.want);
  }
}

// Creating the data folder must not depend on who runs the resolution.
TEST(DataFolder, GathersTheProcessState) {
  ct::TempDir t;
  // The variables are set in the child, so later tests still see the real HOME.
  auto child = ct::run_child_output(
      [&] {
        // A relative value must come back as it is: gathering only records, and resolution later
        // joins it to the current directory.
        setenv("CORV_HOME", "e", 1);
        setenv("XDG_DATA_HOME", "/x", 1);
        setenv("HOME", "/h", 1);
        if (chdir(t.path().c_str()) != 0) return std::string("no dir");
        auto in = gather_data_folder_inputs();
        // readlink writes no terminating NUL. The zeroed buffer and the size reduced by one make
        // sure that there is one.
        char exe[4096] = {};
        readlink("/proc/self/exe", exe, sizeof exe - 1);
        return in.corv_home.value_or("-") + " " + in.xdg_data_home.value_or("-") + " " +
               in.home_env.value_or("-") + " " + in.current_dir + " " +
               (in.executable == std::string(exe) ? "exe" : "no exe") + " " +
               (in.user_home ? "user" : "no user");
      },
      false);
  // The last word shows that the user's home is looked up even though HOME is set, so resolution
  // has it to fall back on when HOME is empty.
  EXPECT_EQ(child.output, "e /x /h " + t.path() + " exe user");
}

// Without a .copying marker, the home data folder is a source only if it is an existing folder
// other than the chosen one. With the marker it is named even if it does not exist, as in the
// dangling link row, where $T/hd was never made. If both are the same folder, an interrupted copy
// is an error, since there is no other place to resume from; "$T/h//.corvane/" still counts as the
// same as "$T/h/.corvane".
TEST(DataFolder, MigrationSource) {
  struct MCase {
    const char* name;
    TreeSetup setup;
    std::string folder;
    std::optional<std::string> home_data;
    bool unprivileged;
    // The result as text: "none", the source path, or "error=" and the message.
    std::string want;
  } cases[] = {
      {"home data folder is the folder itself",
       [](auto& t) { mk(t, "h/.corvane"); t.write("h/.corvane/.copying", ""); },
       "$T/h/.corvane", "$T/h//.corvane/", false,
       "error=Cannot verify the interrupted copy in $T/h/.corvane/.copying without the original "
       "home folder path."},
      {"same folder, no copy", [](auto& t) { mk(t, "h/.corvane"); }, "$T/h/.corvane",
       "$T/h/.corvane", false, "none"},
      {"existing home data folder", [](auto& t) { mk(t, "f"); mk(t, "h/.corvane"); }, "$T/f",
       "$T/h/.corvane", false, "$T/h/.corvane"},
      {"home data folder is a file", [](auto& t) { mk(t, "f"); t.write("hd", ""); }, "$T/f", "$T/hd",
       false, "none"},
      {"marker as a dangling link",
       [](auto& t) { mk(t, "f"); link_to(t, "$T/nowhere", "f/.copying"); }, "$T/f", "$T/hd", false,
       "$T/hd"},
      {"marker cannot be checked", [](auto& t) { mk(t, "locked", 0700); }, "$T/locked",
       "$T/h/.corvane", true,
       std::string("error=Cannot check $T/locked/.copying: ") + kDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ct::TempDir t;
    // Called without a check for null, unlike in the resolution table, so each row here must
    // supply a setup.
    c.setup(t);
    std::string folder = expand(c.folder, t.path());
    auto home = expand(c.home_data, t.path());
    auto child = ct::run_child_output(
        [&] {
          auto r = migration_source(folder, home);
          if (!r) return "error=" + r.error();
          return r->value_or("none");
        },
        c.unprivileged);
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(fold(child.output, t.path()), c.want);
  }
}

// The earlier folder stays in use while the new one shows no sign of data. migration.json,
// projects, settings.json or printers in the new folder switch to it; an unrelated entry or a
// dangling link does not. If the earlier folder is gone or is a file, the new one is used in any
// case.
TEST(DataFolder, InUse) {
  struct UCase {
    const char* name;
    TreeSetup setup;
    bool migrate;
    bool unprivileged;
    const char* want;  // "new" or "old"
  } cases[] = {
      {"no earlier folder", [](auto& t) { mk(t, "old"); }, false, false, "new"},
      {"empty new folder, earlier folder exists", [](auto& t) { mk(t, "old"); }, true, false, "old"},
      {"migration begun", [](auto& t) { mk(t, "old"); t.write("new/migration.json", "{}"); }, true,
       false, "new"},
      {"new folder holds projects", [](auto& t) { mk(t, "old"); mk(t, "new/projects"); }, true,
       false, "new"},
      {"new folder holds settings", [](auto& t) { mk(t, "old"); t.write("new/settings.json", "{}"); },
       true, false, "new"},
      {"new folder holds printers", [](auto& t) { mk(t, "old"); t.write("new/printers", ""); }, true,
       false, "new"},
      {"dangling entry counts as missing",
       [](auto& t) { mk(t, "old"); link_to(t, "$T/nowhere", "new/catalog"); }, true, false, "old"},
      {"unrelated entry", [](auto& t) { mk(t, "old"); t.write("new/other", ""); }, true, false, "old"},
      {"earlier folder gone", [](auto& t) { (void)t; }, true, false, "new"},
      {"earlier folder is a file", [](auto& t) { t.write("old", ""); }, true, false, "new"},
      {"entries that cannot be examined count as missing",
       [](auto& t) { mk(t, "old"); mk(t, "new/projects"); chmod((t / "new").c_str(), 0700); }, true,
       true, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ct::TempDir t;
    // Made before setup runs, because rows write into it or take away access to it. In the last
    // row its mode is 0700, so the unprivileged child cannot see projects inside and the answer is
    // "old".
    mk(t, "new");
    c.setup(t);
    DataFolder f;
    f.path = t / "new";
    // Set from the row's flag and not from what is on disk, so rows can name an earlier folder
    // that does not exist.
    if (c.migrate) f.migrate_from = t / "old";
    auto child = ct::run_child_output(
        [&] {
          // Bound as a reference on purpose: the function must return one of f's own strings, and
          // its address tells which one was chosen. A copy or a temporary would match neither.
          const std::string& r = data_folder_in_use(f);
          if (&r != &f.path && &r != &*f.migrate_from) return std::string("not borrowed");
          return std::string(&r == &f.path ? "new" : "old");
        },
        c.unprivileged);
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(child.output, c.want);
  }
}

TEST(DataFolder, SmallHelpers) {
  ct::TempDir t;
  mk(t, "w");
  ct::give_to_unprivileged(t / "w");
  mk(t, "ro", 0555);
  t.write("file", "");
  // Needs the unprivileged user, because root could also create entries in the 0555 folder and the
  // second digit would become 1.
  auto child = ct::run_unprivileged_output([&] {
    std::string out;
    // One digit for each path. Only w/x has a parent that can be written to; the others have a
    // read-only parent, a missing one, a file as parent, no parent at all, and a NUL inside. Cut
    // at that NUL, the last parent would read as the writable w and wrongly give 1. The explicit
    // length 3 is needed because the literal starts with the NUL.
    for (std::string p : {t / "w/x", t / "ro/x", t / "none/x", t / "file/x", std::string("/"),
                          t / "w" + std::string("\0/x", 3)})
      out += parent_is_writable(p) ? "1" : "0";
    return out;
  });
  EXPECT_EQ(child.output, "100000");
  // With no home folder known, the bare folder name is shown instead of a path.
  EXPECT_EQ(describe_home_data_folder(std::nullopt), ".corvane");
  // The text is for display, so the invalid byte becomes the replacement character; a path changed
  // like this no longer opens the folder.
  EXPECT_EQ(describe_home_data_folder("/h/\xff/.corvane"), "/h/\xEF\xBF\xBD/.corvane");
  // the write check leaves nothing behind and fails where nothing can be created
  ASSERT_TRUE(write_check(t / "w"));
  // 0 and not -1, so the folder itself is still there as well.
  EXPECT_EQ(entries_in(t / "w"), 0);
  auto missing = write_check(t / "none");
  ASSERT_FALSE(missing);
  // The system's code must survive, since the messages to the user are built from it.
  EXPECT_EQ(missing.error().code, ENOENT);
}
