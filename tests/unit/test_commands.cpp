/*
 * Covers the path of a command from the page: match_command finds it by name, ArgReader pulls
 * typed values out of its JSON arguments, and the result or error goes back as JSON or text. The
 * argument tests compare whole error messages, since that text is what the caller receives. The
 * transfer tests share two atomics, a counter for the next id and the id that is active now, and
 * check them from one thread and from eight. The last tests fix the JSON of errors and save
 * results and the advice given for a failed save.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "app/command_errors.hpp"
#include "app/commands.hpp"
#include "common/io_error.hpp"

using namespace corv;
using namespace corv::app;
using namespace std::string_literals;

TEST(CommandNames, MatchExactlyTheElevenNames) {
  struct Case {
    // A std::string and not a char pointer, so that the case built with the s suffix keeps its NUL
    // as an eleventh byte and is rejected for it.
    std::string name;
    bool known;
  } cases[] = {
      {"get_slicer", true},        {"choose_slicer", true},     {"open_in_slicer", true},
      {"read_dropped_file", true}, {"next_project_file", true}, {"save_component", true},
      {"save_export", true},       {"check_update", true},      {"reserve_update", true},
      {"cancel_update", true},     {"install_update", true},    {"Get_Slicer", false},
      {"get_slicer ", false},      {" get_slicer", false},      {"get_slicer\0"s, false},
      {"", false},                 {"get-slicer", false},       {"read_dropped_files", false},
      {"save_exports", false},     {"READ_DROPPED_FILE", false},
  };
  int known = 0;
  for (const auto& c : cases) {
    auto m = match_command(c.name);
    EXPECT_EQ(m.has_value(), c.known) << c.name;
    if (m) {
      // The name must survive the round trip, so the two directions cannot drift apart.
      EXPECT_EQ(command_name(*m), c.name);
      ++known;
    }
  }
  // Every command must be in the table above: adding one without a case here makes this count
  // fail.
  EXPECT_EQ(known, kCommandCount);
  int inline_count = 0;
  for (const auto& c : cases)
    if (auto m = match_command(c.name)) inline_count += runs_inline(*m);
  // Three of the commands run inline; a change to that set has to be made here as well.
  EXPECT_EQ(inline_count, 3);
}

namespace {
// Wraps a problem in the text that names the key and the command. Most argument errors have this
// form.
std::string invalid(const std::string& key, const std::string& cmd, const std::string& problem) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + problem;
}
}  // namespace

// Accepts whole numbers from 0 to 4294967295 only. The message shows the value as it was written:
// 4294967296 is an invalid value, while 1.0 is an invalid type, because a floating point number is
// refused even when it is whole. Arguments that are an array count as lacking the key.
TEST(CommandArgs, U32ErrorsNameTheKeyAndTheMismatch) {
  const std::string cmd = "cancel_update";
  struct Case {
    const char* args;
    std::optional<uint32_t> value;
    std::string error;
  } cases[] = {
      {R"({"transfer": 0})", 0u, ""},
      {R"({"transfer": 4294967295})", 4294967295u, ""},
      {R"({})", {}, invalid("transfer", cmd, "command cancel_update missing required key transfer")},
      {R"([1])", {}, invalid("transfer", cmd, "command cancel_update missing required key transfer")},
      {R"({"transfer": "1"})", {}, invalid("transfer", cmd, R"(invalid type: string "1", expected u32)")},
      {R"({"transfer": -1})", {}, invalid("transfer", cmd, "invalid value: integer `-1`, expected u32")},
      {R"({"transfer": 4294967296})", {},
       invalid("transfer", cmd, "invalid value: integer `4294967296`, expected u32")},
      {R"({"transfer": 1.5})", {}, invalid("transfer", cmd, "invalid type: floating point `1.5`, expected u32")},
      {R"({"transfer": 1.0})", {}, invalid("transfer", cmd, "invalid type: floating point `1.0`, expected u32")},
      {R"({"transfer": null})", {}, invalid("transfer", cmd, "invalid type: null, expected u32")},
      {R"({"transfer": true})", {}, invalid("transfer", cmd, "invalid type: boolean `true`, expected u32")},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.args);
    // The reader below gets a pointer into v, so a failed parse has to stop the test here.
    ASSERT_TRUE(v) << c.args;
    auto r = ArgReader(cmd, &*v).u32("transfer");
    if (c.value) {
      ASSERT_TRUE(r) << c.args << ": " << r.error();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error(), c.error) << c.args;
    }
  }
}

TEST(CommandArgs, TakeMovesTheValueOutOfOwnedArguments) {
  auto v = json::parse(R"({"req": {"k": [1, 2]}})");
  ASSERT_TRUE(v);
  // Passing the value itself lets the reader move parts out of it; passing a pointer, as further
  // down, gives a reader that only looks.
  ArgReader owned("open_in_slicer", *v);
  auto taken = owned.take("req");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->dump(), R"({"k":[1,2]})");
  // The key stays but its value is now null, so a second take of the same key would not find the
  // data again.
  EXPECT_TRUE((*v)["req"].is_null());
  EXPECT_EQ(owned.take("absent").error(),
            invalid("absent", "open_in_slicer", "command open_in_slicer missing required key absent"));

  auto w = json::parse(R"({"req": [3]})");
  ArgReader viewing("open_in_slicer", &*w);
  EXPECT_EQ(viewing.take("req")->dump(), "[3]");
  EXPECT_EQ((*w)["req"].dump(), "[3]");  // a view copies
}

TEST(CommandArgs, EachKindAndTheRawBytesBody) {
  auto v = json::parse(R"({"name": "a.stl", "flag": false, "req": {"k": [1]}, "target": null,
                           "num": 3, "chosen": "__CHANNEL__:17"})");
  ASSERT_TRUE(v);
  ArgReader r("save_export", &*v);
  EXPECT_EQ(*r.text("name"), "a.stl");
  // A number is not converted to text; the error names both the type found and the type wanted.
  EXPECT_EQ(r.text("num").error(), invalid("num", "save_export", "invalid type: integer `3`, expected a string"));
  EXPECT_EQ(*r.boolean("flag"), false);
  EXPECT_EQ(r.boolean("name").error(),
            invalid("name", "save_export", R"(invalid type: string "a.stl", expected a boolean)"));
  EXPECT_EQ(r.any("req")->dump(), R"({"k":[1]})");
  // null and a missing key both mean no text. A value of another type, such as num below, is an
  // error and not an absent value.
  EXPECT_EQ(*r.optional_text("target"), std::nullopt);
  EXPECT_EQ(*r.optional_text("absent"), std::nullopt);
  // The first star opens the Expected and the second the optional inside it.
  EXPECT_EQ(**r.optional_text("name"), "a.stl");
  EXPECT_FALSE(r.optional_text("num"));
  EXPECT_EQ(*r.channel("chosen"), 17u);

  // A null pointer stands for a call whose body was raw bytes, so there are no named arguments to
  // read.
  ArgReader bytes("save_export", nullptr);
  for (const char* key : {"name", "req", "chosen", "flag", "target"}) {
    std::string k = key;
    std::string want = invalid(k, "save_export",
                               "command save_export expected a value for key " + k +
                                   " but the IPC call used a bytes payload");
    // Stays empty if a key matches none of the branches, so a key added to the list without a
    // branch fails the comparison.
    std::optional<std::string> got;
    if (k == "name") got = bytes.text(k).error();
    if (k == "req") got = bytes.any(k).error();
    if (k == "chosen") got = bytes.channel(k).error();
    if (k == "flag") got = bytes.boolean(k).error();
    // Even the optional kind reports the error here: with a bytes body, a missing value must not
    // pass as one left out on purpose.
    if (k == "target") got = bytes.optional_text(k).error();
    EXPECT_EQ(got, want);
  }
}

// The id is the decimal number after the exact, case-sensitive prefix, and it must fill the rest
// of the string and fit in 32 bits. A string of the wrong form gets its own message without the
// wrapper, while a value that is not a string gets the wrapped type error.
TEST(CommandArgs, ChannelForm) {
  struct Case {
    const char* value;  // JSON
    std::optional<uint32_t> id;
    std::string error;
  } cases[] = {
      {R"("__CHANNEL__:0")", 0u, ""},
      {R"("__CHANNEL__:4294967295")", 4294967295u, ""},
      {R"("__CHANNEL__:")", {}, "invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format"},
      {R"("__CHANNEL__:12x")", {}, "invalid channel value `__CHANNEL__:12x`, expected a string in the `__CHANNEL__:ID` format"},
      {R"("__CHANNEL__:-1")", {}, "invalid channel value `__CHANNEL__:-1`, expected a string in the `__CHANNEL__:ID` format"},
      {R"("__CHANNEL__:4294967296")", {}, "invalid channel value `__CHANNEL__:4294967296`, expected a string in the `__CHANNEL__:ID` format"},
      {R"("__channel__:1")", {}, "invalid channel value `__channel__:1`, expected a string in the `__CHANNEL__:ID` format"},
      {R"("7")", {}, "invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format"},
      {R"(7)", {}, invalid("chosen", "save_export", "invalid type: integer `7`, expected a string")},
  };
  for (const auto& c : cases) {
    auto v = json::parse(std::string(R"({"chosen": )") + c.value + "}");
    ASSERT_TRUE(v) << c.value;
    auto r = ArgReader("save_export", &*v).channel("chosen");
    if (c.id) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(*r, *c.id);
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Transfers, ReserveAndCancel) {
  std::atomic<uint32_t> next{1}, active{0};
  EXPECT_TRUE(cancel_transfer(active, 0));  // nothing reserved: cancelling 0 succeeds
  EXPECT_EQ(reserve_transfer(next, active), 1u);
  // A new reservation replaces the active one without a cancel, so id 1 can no longer be cancelled
  // below.
  EXPECT_EQ(reserve_transfer(next, active), 2u);
  EXPECT_FALSE(cancel_transfer(active, 1));
  EXPECT_EQ(active.load(), 2u);  // a refused cancel keeps the active id
  // A cancel works only for the active id and sets active back to 0, which is why repeating it
  // fails.
  EXPECT_TRUE(cancel_transfer(active, 2));
  EXPECT_EQ(active.load(), 0u);
  EXPECT_FALSE(cancel_transfer(active, 2));

  next = 4294967295u;
  EXPECT_EQ(reserve_transfer(next, active), 4294967295u);
  // The counter is unsigned, so adding 1 to the largest value wraps to 0.
  EXPECT_EQ(next.load(), 0u);
}

TEST(Transfers, ConcurrentReservationsAreUniqueAndCancelOnlyTheirOwn) {
  std::atomic<uint32_t> next{1}, active{0};
  constexpr int kThreads = 8, kEach = 20000;
  // Sized before the threads start. Each thread then appends only to its own inner vector, so no
  // lock is needed.
  std::vector<std::vector<uint32_t>> ids(kThreads);
  std::atomic<int> second_cancels{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        uint32_t id = reserve_transfer(next, active);
        ids[t].push_back(id);
        // The second cancel is tried only if the first one worked. It must fail, since ids are
        // unique and no other thread can make this one active again.
        if (cancel_transfer(active, id) && cancel_transfer(active, id)) ++second_cancels;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<uint32_t> all;
  for (auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t(kThreads * kEach));
  // 8 threads with 20000 ids each must give exactly 1 to 160000 once sorted: a duplicate or a gap
  // shifts a value away from its index.
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], uint32_t(i + 1));
  EXPECT_EQ(second_cancels.load(), 0);
  // It started at 1 and was raised 160000 times, so it ends at 160001.
  EXPECT_EQ(next.load(), uint32_t(kThreads * kEach + 1));
  // Whatever is left active is one of the reserved ids, or none.
  uint32_t left = active.load();
  EXPECT_TRUE(left == 0 || std::binary_search(all.begin(), all.end(), left));
}

TEST(CommandErrors, Shapes) {
  EXPECT_EQ(internal_error("The server is starting.").to_json().dump(),
            R"({"code":"internal","message":"The server is starting."})");
  std::string owned = "Owned.";
  // An owned string and a literal must build equal errors, and internal_error is the same as
  // make_command_error with the code internal.
  EXPECT_EQ(internal_error(std::move(owned)), make_command_error("internal", "Owned."));
  EXPECT_EQ(make_command_error("bad_request", "B.").to_json().dump(), R"({"code":"bad_request","message":"B."})");
}

// The path is split at its last slash, and the root keeps its slash as the folder of /part.stl.
// The root by itself has neither a name nor a folder, and a path that ends in .. has no name.
// Without a warning the key is left out and not written as null.
TEST(SaveResult, Members) {
  struct Case {
    std::string path;
    // Must keep all 64 bits: 18446744073709551615 is written in full and not rounded as a double
    // would be.
    uint64_t bytes;
    std::optional<std::string> warning;
    // Each byte that is not valid UTF-8 comes out as U+FFFD, the bytes EF BF BD, because JSON text
    // has to be valid Unicode.
    std::string json;
  } cases[] = {
      {"/home/u/Downloads/part.stl", 1234, std::nullopt,
       R"({"bytes":1234,"folder":"/home/u/Downloads","name":"part.stl"})"},
      {"/home/u/Downloads/part.stl", 1234, std::string(),
       R"({"bytes":1234,"folder":"/home/u/Downloads","name":"part.stl","warning":""})"},
      {"/part.stl", 0, std::nullopt, R"({"bytes":0,"folder":"/","name":"part.stl"})"},
      {"/", 1, std::nullopt, R"({"bytes":1,"folder":"","name":""})"},
      {"", 1, std::nullopt, R"({"bytes":1,"folder":"","name":""})"},
      {"part.stl", 2, std::nullopt, R"({"bytes":2,"folder":"","name":"part.stl"})"},
      {"/a/..", 3, std::nullopt, R"({"bytes":3,"folder":"/a","name":""})"},
      {"/d\xFF/p\xFF.stl", 18446744073709551615ull, "Check the mesh.",
       "{\"bytes\":18446744073709551615,\"folder\":\"/d\xEF\xBF\xBD\",\"name\":\"p\xEF\xBF\xBD.stl\","
       "\"warning\":\"Check the mesh.\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_save_result(c.path, c.bytes, c.warning).dump(), c.json) << c.path;

  json::Value with_plates = make_save_result("/x/a.3mf", 5, std::string("w"));
  with_plates["plateCount"] = 2;
  // Keys are written in sorted order, so plateCount lands between name and warning although it was
  // added last.
  EXPECT_EQ(with_plates.dump(), R"({"bytes":5,"folder":"/x","name":"a.3mf","plateCount":2,"warning":"w"})");
}

// The advice follows the kind of error, not where it came from: ENOENT and a custom NotFound give
// the same sentence, and a full quota is treated like a full drive. Kinds without their own advice
// get the general sentence.
TEST(SaveFailure, AdviceByKind) {
  const std::string general = "Check that the folder is writable and the drive has enough free space.";
  struct Case {
    // The text of a custom error is not shown to the user; only its kind affects the message.
    IoError error;
    std::string advice;
  } cases[] = {
      {IoError::from_errno(ENOENT), "Choose an existing folder."},
      {IoError::from_errno(EPERM), "Choose a writable folder."},
      {IoError::from_errno(EACCES), "Choose a writable folder."},
      {IoError::from_errno(EROFS), "Choose a writable folder."},
      {IoError::from_errno(ENOSPC), "Free space on the drive or choose a different drive."},
      {IoError::from_errno(EDQUOT), "Free space on the drive or choose a different drive."},
      {IoError::from_errno(ECONNRESET), "The download was interrupted. Download it again."},
      {IoError::custom(IoErrorKind::UnexpectedEof, "body ended early"), "The download was interrupted. Download it again."},
      {IoError::custom(IoErrorKind::NotFound, "gone"), "Choose an existing folder."},
      {IoError::from_errno(EISDIR), general},
      {IoError::from_errno(EEXIST), general},
      {IoError::from_errno(EINTR), general},
      {IoError::custom(IoErrorKind::Other, "odd"), general},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe_save_failure("/media/stick/a.json", c.error), "Could not save /media/stick/a.json. " + c.advice)
        << c.error.text;
  // The path in the message gets the same U+FFFD replacement as the one in a save result.
  EXPECT_EQ(describe_save_failure("/m/\xFF.json", IoError::from_errno(EROFS)),
            "Could not save /m/\xEF\xBF\xBD.json. Choose a writable folder.");
}
