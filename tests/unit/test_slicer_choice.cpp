// The per-printer slicer choice: where it lives, the strict reader, the writer, and the
// checks of a picked program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "app/slicer/choice.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace corv::app::slicer {
namespace {

using corv::testing::read_file;
using corv::testing::TempDir;

// The end of the invalid-file message, after the path. The reader test joins prefix, file and this
// tail, so a change of wording in the reader has to be repeated here.
const char* kInvalidTail = ". The file is unchanged. Choose a slicer again in the Printer panel.";

// The file name is the SHA-256 of the key in hex, and the long name below is the well-known digest
// of "abc". A digest has 64 hex digits whatever the key holds, so a slash in a key cannot lead to
// another folder.
TEST(SlicerChoiceFile, LivesUnderSlicersNamedByTheKeysDigest) {
  auto p = locate_slicer_choice(std::optional<std::string>("/d/app.corvane.Desktop"), "abc");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/d/app.corvane.Desktop/slicers/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.json");
  // The key's bytes as given: no trimming or case folding.
  EXPECT_NE(*locate_slicer_choice(std::optional<std::string>("/d"), "abc "), *p);
  EXPECT_NE(*locate_slicer_choice(std::optional<std::string>("/d"), "ABC"),
            *locate_slicer_choice(std::optional<std::string>("/d"), "abc"));
  // Without a data folder there is no path to build, so the locator must return an error and not a
  // path relative to the current folder.
  auto none = locate_slicer_choice(std::nullopt, "abc");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), internal_error("Could not locate slicer settings. Check the application data folder."));
}

// Each row is written to disk and read back through the real reader. The object form takes its two
// keys in either order and skips unknown ones, while the array form must hold exactly target and
// path, in that order. A repeated key or bytes after the value make the whole file invalid, even
// when a usable target and path came first.
TEST(SlicerChoiceFile, ReaderAcceptsEveryShapeOfASlicerAndNothingElse) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Slicer> want;  // none: the invalid-file error
  } cases[] = {
      {"declared order", R"({"target":"prusa","path":"/usr/bin/prusa-slicer"})", Slicer{"prusa", "/usr/bin/prusa-slicer"}},
      {"path first", R"({"path":"/p","target":"t"})", Slicer{"t", "/p"}},
      {"other keys skipped", R"({"target":"t","note":{"a":[1,2]},"path":"/p","v":1})", Slicer{"t", "/p"}},
      {"white space around", " \n{ \"target\" : \"t\" , \"path\" : \"/p\" }\n\t", Slicer{"t", "/p"}},
      {"array form", R"(["cura","/opt/Cura.AppImage"])", Slicer{"cura", "/opt/Cura.AppImage"}},
      {"escapes and UTF-8", R"({"target":"t\"x","path":"/opt/Sli\u00e7er ü"})", Slicer{"t\"x", "/opt/Sliçer ü"}},
      {"empty", "", std::nullopt},
      {"truncated", R"({"target":"t","path":"/)", std::nullopt},
      {"trailing data", R"({"target":"t","path":"/p"}x)", std::nullopt},
      {"two values", R"({"target":"t","path":"/p"}{})", std::nullopt},
      {"number as path", R"({"target":"t","path":5})", std::nullopt},
      {"null target", R"({"target":null,"path":"/p"})", std::nullopt},
      {"duplicate key", R"({"target":"t","path":"/p","target":"u"})", std::nullopt},
      {"missing path", R"({"target":"t"})", std::nullopt},
      {"array of one", R"(["t"])", std::nullopt},
      {"array of three", R"(["t","/p","x"])", std::nullopt},
      {"array with a number", R"([1,"/p"])", std::nullopt},
      {"a string", R"("t")", std::nullopt},
      {"invalid UTF-8", "{\"target\":\"t\xff\",\"path\":\"/p\"}", std::nullopt},
      {"invalid UTF-8 outside strings", "{\"target\":\"t\",\"path\":\"/p\"}\xc3", std::nullopt},
  };
  // One folder serves all the rows. Each row writes choice.json again, so the path in the expected
  // error is the same every time.
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir.write("choice.json", c.bytes);
    auto got = read_slicer_choice(file);
    // The result has two levels: the outer one says whether reading worked, the inner optional
    // whether a choice was stored. Comparing *got with the optional c.want therefore also fails
    // when the reader reports success but no choice.
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      // A damaged file must be an error and not "no choice", or the user would never learn that a
      // stored choice was lost.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), internal_error("Could not read the slicer choice in " + file + kInvalidTail));
    }
    // Checked after accepted and refused rows alike, because the error text promises that the file
    // is unchanged.
    EXPECT_EQ(read_file(file), c.bytes) << "the reader changed the file";
  }
}

// A missing file is a success holding an empty optional, the normal state before the first choice.
// A folder, a FIFO and a file without read permission all give one permissions error, which
// differs from the invalid-file error because no content was judged.
TEST(SlicerChoiceFile, MissingIsNoChoiceAndOtherReadFailuresSayPermissions) {
  TempDir dir;
  auto missing = read_slicer_choice(dir / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto cannot = internal_error("Cannot read slicer settings. Check permissions on the application data folder.");
  std::string folder = dir.mkdir("folder.json");
  auto is_folder = read_slicer_choice(folder);
  ASSERT_FALSE(is_folder);
  EXPECT_EQ(is_folder.error(), cannot);

  // A plain open of a FIFO for reading blocks until some writer opens it. A reader that opened the
  // path that way would hang the test at the next call.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0644), 0);
  auto fifo = read_slicer_choice(dir / "fifo.json");  // returns at once, with no writer
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), cannot);

  // Mode 0200 leaves the owner write permission but no read permission. Root reads a file whatever
  // its mode says, so the check has a meaning only in a process without root's rights.
  std::string locked = dir.write("locked.json", R"({"target":"t","path":"/p"})", 0200);
  auto out = corv::testing::run_child_output([&] {
    auto r = read_slicer_choice(locked);
    // The outcome comes back from the child as text. A read that wrongly succeeds shows up as
    // "read" in the comparison below.
    return r ? std::string("read") : r.error().message;
  }, true);
  ASSERT_EQ(out.status, 0);
  EXPECT_EQ(out.output, cannot.message);
}

// Neither app nor slicers is created here, so the writer has to make the missing parent folders
// itself.
TEST(SlicerChoiceFile, WriterStoresTheCompactObjectWithModeSixHundred) {
  TempDir dir;
  std::string file = dir / "app/slicers/key.json";
  ASSERT_TRUE(write_slicer_choice(file, Slicer{"prusa", "/opt/Sliçer \"x\"\\"}));
  EXPECT_EQ(read_file(file), "{\"target\":\"prusa\",\"path\":\"/opt/Sliçer \\\"x\\\"\\\\\"}");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the comparison
  // also proves that those are clear.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Written again over the old one; what was written reads back.
  ASSERT_TRUE(write_slicer_choice(file, Slicer{"cura", "/opt/Cura.AppImage"}));
  // The second text has 45 bytes against 48 for the first. Overwriting in place without truncating
  // would leave three old bytes at the end, which the exact comparison would catch.
  EXPECT_EQ(read_file(file), R"({"target":"cura","path":"/opt/Cura.AppImage"})");
  EXPECT_EQ(*read_slicer_choice(file), (Slicer{"cura", "/opt/Cura.AppImage"}));
}

// Two different causes, a path that cannot be encoded and a folder that refuses the write, must
// give the same message and leave the old bytes as they were. A writer that emptied the file
// before it knew the new text was valid would fail the first half.
TEST(SlicerChoiceFile, AFailedWriteKeepsTheEarlierChoice) {
  TempDir dir;
  std::string slicers = dir.mkdir("slicers");
  std::string file = slicers + "/key.json";
  std::string old = R"({"target":"t","path":"/old"})";
  dir.write("slicers/key.json", old);
  // The message names the folder and not the file, since permissions and free space are matters of
  // the folder.
  std::string saving_failed = "Could not save your slicer choice. Check permissions and free space in " + slicers + ".";

  // A path that is not UTF-8 cannot be a JSON string.
  auto bad = write_slicer_choice(file, Slicer{"t", "/opt/\xff"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), internal_error(saving_failed));
  EXPECT_EQ(read_file(file), old);

  // A folder the user cannot write.
  ::chmod(slicers.c_str(), 0755);
  // Mode 0755 lets the folder's owner write and everyone else only list and enter it, so the
  // refusal depends on the child running as a user other than the owner.
  auto out = corv::testing::run_child_output([&] {
    auto r = write_slicer_choice(file, Slicer{"t", "/new"});
    return r ? std::string("written") : r.error().message;
  }, true);
  ASSERT_EQ(out.status, 0);
  EXPECT_EQ(out.output, saving_failed);
  EXPECT_EQ(read_file(file), old);
}

// Clearing twice succeeds both times: the wanted state is "no file", and a file that is already
// missing meets it.
TEST(SlicerChoiceFile, ClearingRemovesTheFileAndAMissingOneIsFine) {
  TempDir dir;
  std::string file = dir.write("key.json", R"({"target":"t","path":"/p"})");
  ASSERT_TRUE(clear_slicer_choice(file));
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
  EXPECT_TRUE(clear_slicer_choice(file));
  // A folder at the path stands for a removal that fails for a reason other than a missing file.
  // That failure has to be reported.
  std::string folder = dir.mkdir("folder.json");
  auto r = clear_slicer_choice(folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Cannot clear the slicer choice. Check permissions on the application data folder.");
}

// No choice becomes the JSON literal null and not an empty object, so the receiver can tell the
// two cases apart with one test.
TEST(SlicerChoiceFile, CommandResultIsTheObjectInDeclaredOrderOrNull) {
  EXPECT_EQ(slicer_to_json(std::nullopt), "null");
  EXPECT_EQ(slicer_to_json(Slicer{"t", "/p"}), R"({"target":"t","path":"/p"})");
}

TEST(SlicerProgram, LaunchableMeansAbsoluteRegularAndExecutable) {
  TempDir dir;
  std::string exe = dir.write("slicer", "#!/bin/sh\n", 0755);
  // Mode 0610 gives execute permission to the group and none to the owner. It must pass, so one
  // execute bit of any class is enough, and the check does not ask whether the current user could
  // run the file.
  std::string group_only = dir.write("group-only", "x", 0610);
  std::string plain = dir.write("plain", "x", 0644);
  // Folders normally carry execute bits, which mean search permission there. The demand for a
  // regular file is what refuses this one.
  std::string folder = dir.mkdir("folder.app");
  ::symlink(exe.c_str(), (dir / "link").c_str());
  ::symlink((dir / "gone").c_str(), (dir / "dangling").c_str());
  struct Case {
    std::string path;
    bool launchable;
  } cases[] = {
      {exe, true},           {group_only, true},       {dir / "link", true}, {plain, false},
      {folder, false},       {dir / "dangling", false}, {dir / "gone", false}, {"slicer", false},
      {"./slicer", false},   {"", false},
  };
  // Links are followed: the one leading to the program passes and the dangling one fails. Relative
  // paths fail as well, so the result does not depend on the current folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = check_launchable_slicer(c.path);
    EXPECT_EQ(r.has_value(), c.launchable);
    if (!r) {
      // The message starts with the path exactly as given, so for the empty path it begins with a
      // space.
      EXPECT_EQ(r.error(), internal_error(c.path +
                                          " is missing or is not a launchable slicer. Choose an installed "
                                          "application in the Printer panel."));
    }
  }
}

// The name test compares the last path component without its final extension, ignoring ASCII case.
// Cura.AppImage gives "Cura" and matches; Cura-5.7.AppImage gives "Cura-5.7" and cura.tar.gz gives
// "cura.tar", which do not. A leading dot starts no extension, so .cura stays whole, and a
// trailing slash is ignored.
TEST(SlicerProgram, CuraByTargetNameOrWhereItsLinkLeads) {
  struct NameCase {
    const char* path;
    bool cura;
  } names[] = {
      {"/opt/Cura.AppImage", true},  {"/usr/bin/CURA", true},    {"/usr/bin/cura", true},
      {"/opt/Cura-5.7.AppImage", false}, {"/opt/cura.tar.gz", false}, {"/opt/.cura", false},
      {"/opt/cura.", true},          {"/opt/ultimaker-cura", false}, {"/", false},
      {"", false},                   {"/opt/cura/..", false},   {"/opt/cura/", true},
      {"/opt/c\xffra", false},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_cura(c.path), c.cura);
  }

  TempDir dir;
  // The link made below is called slicer, which says nothing about Cura. The match can come only
  // from the name of the file it leads to, again without regard to case.
  std::string real = dir.write("CuRa", "x", 0755);
  std::string other = dir.write("prusa", "x", 0755);
  ::symlink(real.c_str(), (dir / "slicer").c_str());
  ::symlink((dir / "gone/cura").c_str(), (dir / "dangling").c_str());
  // Three things make a choice Cura: the exact target "cura", the program's own name, or the name
  // of the file its link resolves to. The first is case-sensitive, unlike the other two.
  struct SlicerCase {
    const char* name;
    Slicer slicer;
    bool cura;
  } slicers[] = {
      {"target cura", {"cura", other}, true},
      {"target is case-sensitive", {"Cura", other}, false},
      {"stem", {"prusa", "/opt/Cura.AppImage"}, true},
      {"versioned name", {"prusa", "/opt/Cura-5.7.AppImage"}, false},
      {"link to cura", {"prusa", dir / "slicer"}, true},
      {"dangling link", {"prusa", dir / "dangling"}, false},
      {"other program", {"prusa", other}, false},
  };
  // The dangling link points at gone/cura, a name that would match. It still counts as false, so
  // the link has to resolve to an existing file and its text alone is not enough.
  for (const auto& c : slicers) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_cura_slicer(c.slicer), c.cura);
  }
}

}  // namespace
}  // namespace corv::app::slicer
