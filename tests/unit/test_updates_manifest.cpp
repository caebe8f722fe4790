/*
 * Pins down how a release manifest and the build's own identity are read, and how the download
 * size is chosen from a release. parse_release_manifest has three results that the tests keep
 * apart: an error text, success without a release because nothing newer is there, and success with
 * a release. Such a release goes on to find_patch_entry and the offer functions, which pick a
 * patch made for the running executable or fall back to the full size. The tables start from valid
 * JSON built by small text helpers and bend it row by row.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/updates/build.hpp"
#include "app/updates/files.hpp"
#include "common/json.hpp"

using namespace corv;
using namespace corv::app::updates;

namespace {

const std::string kSha(64, 'a');
const std::string kOther(64, 'b');

// The bar a manifest has to pass: the default fields are newer than timestamp 1000 and carry
// another commit, so they lead to an offer. The name must equal the manifest's.
Build test_build() {
  Build b;
  b.origin = "https://updates.example";
  b.name = "corvane-desktop-linux-x64";
  b.commit = "1234567";
  b.timestamp = 1000;
  return b;
}

std::string manifest(const std::string& fields) { return "{" + fields + "}"; }

// Returns the members without braces so that a row can add more keys. size is text because rows
// also write values that are no whole number, such as 1.0 or a quoted 100.
std::string fields(uint64_t timestamp = 2000, std::string commit = "89abcde", std::string size = "100",
                   std::string sha = kSha, std::string name = "corvane-desktop-linux-x64") {
  return "\"name\":\"" + name + "\",\"timestamp\":" + std::to_string(timestamp) + ",\"commit\":\"" + commit +
         "\",\"size\":" + size + ",\"sha256\":\"" + sha + "\"";
}

}  // namespace

TEST(UpdateManifest, ValidationAndNewerTest) {
  // Invalid is the one fixed text for values that were read but break a rule; Error is the
  // reader's own message with a position.
  enum Outcome { Offer, NoOffer, Invalid, Error };
  // Accepted ranges by the rows: size from 1 to 536870912, which is 2^29, a commit of 7 to 64
  // lower-case characters and a lower-case sha256 of 64. An offer needs a larger timestamp than
  // the build's and another commit as well. An equal timestamp with size 0 is Invalid and not
  // NoOffer, so the rules are checked before the age.
  struct Case {
    const char* what;
    // The edge of 64 bits separates two outcomes: 18446744073709551615 still fits, is read and
    // then refused as too large, whereas one more is read as a floating point number and fails in
    // the reader.
    std::string text;
    // The array form takes its values by position, with the patch list as an optional sixth
    // element. A repeated known key is an error, zstd included, but unknown keys may repeat, at
    // the top or inside a skipped value.
    Outcome outcome;
    std::string error_prefix = "";  // for Error: the start of the reader's message
  } cases[] = {
      {"plain object", manifest(fields()), Offer},
      {"size 0", manifest(fields(2000, "89abcde", "0")), Invalid},
      {"size 1", manifest(fields(2000, "89abcde", "1")), Offer},
      {"size 2^29", manifest(fields(2000, "89abcde", "536870912")), Offer},
      {"size 2^29+1", manifest(fields(2000, "89abcde", "536870913")), Invalid},
      {"upper-case sha", manifest(fields(2000, "89abcde", "100", std::string(64, 'A'))), Invalid},
      {"63-character sha", manifest(fields(2000, "89abcde", "100", std::string(63, 'a'))), Invalid},
      {"6-character commit", manifest(fields(2000, "89abcd")), Invalid},
      {"64-character commit", manifest(fields(2000, std::string(64, 'c'))), Offer},
      {"65-character commit", manifest(fields(2000, std::string(65, 'c'))), Invalid},
      {"upper-case commit", manifest(fields(2000, "89ABCDE")), Invalid},
      {"another name", manifest(fields(2000, "89abcde", "100", kSha, "corvane-desktop-linux-arm64")), Invalid},
      {"timestamp 0", manifest(fields(0)), Invalid},
      {"equal timestamp", manifest(fields(1000)), NoOffer},
      {"older timestamp", manifest(fields(999)), NoOffer},
      {"newer with the same commit", manifest(fields(2000, "1234567")), NoOffer},
      {"invalid before the newer test", manifest(fields(1000, "89abcde", "0")), Invalid},
      {"other keys skipped", manifest(fields() + ",\"notes\":{\"a\":[1,2]}"), Offer},
      {"array of 5", "[\"corvane-desktop-linux-x64\",2000,\"89abcde\",100,\"" + kSha + "\"]", Offer},
      {"array of 6", "[\"corvane-desktop-linux-x64\",2000,\"89abcde\",100,\"" + kSha + "\",[]]", Offer},
      {"array of 7", "[\"corvane-desktop-linux-x64\",2000,\"89abcde\",100,\"" + kSha + "\",[],1]", Error,
       "trailing"},
      {"array of 4", "[\"corvane-desktop-linux-x64\",2000,\"89abcde\",100]", Error, "invalid length 4"},
      {"duplicate key", manifest(fields() + ",\"size\":5"), Error, "duplicate field `size`"},
      {"duplicate zstd", manifest(fields() + ",\"zstd\":[],\"zstd\":[]"), Error, "duplicate field `zstd`"},
      {"repeated skipped key", manifest(fields() + ",\"notes\":1,\"notes\":2"), Offer},
      {"repeated key inside a skipped value", manifest(fields() + ",\"notes\":{\"a\":1,\"a\":2}"), Offer},
      {"missing key", "{\"name\":\"corvane-desktop-linux-x64\",\"timestamp\":2000,\"commit\":\"89abcde\","
                      "\"sha256\":\"" + kSha + "\"}",
       Error, "missing field `size`"},
      {"size 1.0", manifest(fields(2000, "89abcde", "1.0")), Error, "invalid type: floating point `1.0`"},
      {"size -1", manifest(fields(2000, "89abcde", "-1")), Error, "invalid value: integer `-1`"},
      {"size 2^64", manifest(fields(2000, "89abcde", "18446744073709551616")), Error, "invalid type: floating"},
      {"size 2^64-1", manifest(fields(2000, "89abcde", "18446744073709551615")), Invalid},
      {"size as text", manifest(fields(2000, "89abcde", "\"100\"")), Error, "invalid type: string \"100\""},
      {"trailing data", manifest(fields()) + " {}", Error, ""},
      {"trailing white space", manifest(fields()) + " \n\t", Offer},
      {"not a struct", "\"x\"", Error, "invalid type: string \"x\", expected struct Release"},
      {"malformed", "{\"name\":", Error, ""},
      {"deep nesting", std::string(300, '[') + std::string(300, ']'), Error, "nesting deeper than 256 levels"},
      {"empty", "", Error, ""},
  };
  Build build = test_build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_release_manifest(c.text, build);
    switch (c.outcome) {
      case Offer:
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_TRUE(r->has_value());
        break;
      case NoOffer:
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_FALSE(r->has_value());
        break;
      case Invalid:
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "Invalid update manifest.");
        break;
      case Error:
        ASSERT_FALSE(r.has_value());
        // rfind from position 0 tests for a prefix. Rows with an empty prefix pass it whatever the
        // message, so for them the position and the last check carry the test.
        EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
        EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(" column "), std::string::npos) << r.error();
        EXPECT_NE(r.error(), "Invalid update manifest.");
        break;
    }
  }
}

TEST(UpdateManifest, ReaderPointsAtTheRefusedValue) {
  auto r = parse_release_manifest("{\n  \"name\": \"corvane-desktop-linux-x64\",\n  \"timestamp\": 1.5\n}",
                                  test_build());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid type: floating point `1.5`, expected u64 at line 3 column 18");
}

TEST(UpdateManifest, ArrayFormEqualsObjectForm) {
  // An entry may be an array too, in the order from, sha256, size.
  std::string patches = "[[\"" + kOther + "\",\"" + kSha + "\",10]]";
  auto a = parse_release_manifest("[\"corvane-desktop-linux-x64\",2000,\"89abcde\",100,\"" + kSha + "\"," + patches + "]",
                                  test_build());
  auto o = parse_release_manifest(manifest(fields() + ",\"zstd\":" + patches), test_build());
  ASSERT_TRUE(a.has_value() && a->has_value());
  ASSERT_TRUE(o.has_value() && o->has_value());
  for (const auto* r : {&**a, &**o}) {
    EXPECT_EQ(r->name, "corvane-desktop-linux-x64");
    EXPECT_EQ(r->timestamp, 2000u);
    EXPECT_EQ(r->commit, "89abcde");
    EXPECT_EQ(r->size, 100u);
    EXPECT_EQ(r->sha256, kSha);
    ASSERT_EQ(r->zstd.size(), 1u);
    EXPECT_EQ(r->zstd[0].from, kOther);
    EXPECT_EQ(r->zstd[0].size, 10u);
  }
}

TEST(UpdateManifest, BadPatchListLosesOnlyThePatches) {
  std::string good = "{\"from\":\"" + kOther + "\",\"sha256\":\"" + kSha + "\",\"size\":10,\"extra\":1}";
  // One bad entry empties the whole list: a good one followed by one without size gives 0 patches,
  // not 1. The release is offered all the same, at its full size.
  struct Case {
    std::string zstd;
    size_t patches;
  } cases[] = {
      {"[" + good + "]", 1},
      {"[" + good + "," + good + "]", 2},
      {"[]", 0},
      {"\"zstd\"", 0},
      {"null", 0},
      {"{}", 0},
      {"[" + good + ",{\"from\":\"" + kOther + "\",\"sha256\":\"" + kSha + "\"}]", 0},  // one lacks size
      {"[" + good + ",[\"" + kOther + "\",\"" + kSha + "\"]]", 0},                        // two-element array
      {"[" + good + ",{\"from\":\"" + kOther + "\",\"sha256\":\"" + kSha + "\",\"size\":-1}]", 0},
      {"[" + good + ",{\"from\":1,\"sha256\":\"" + kSha + "\",\"size\":1}]", 0},
      // an entry with a repeated key is a bad element
      {"[" + good + ",{\"from\":\"" + kOther + "\",\"sha256\":\"" + kSha + "\",\"size\":1,\"size\":2}]", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zstd);
    auto r = parse_release_manifest(manifest(fields() + ",\"zstd\":" + c.zstd), test_build());
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->zstd.size(), c.patches);
    auto offer = describe_update_offer(*r);
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->size, 100u);  // the running executable is no patch's "from"
  }
  // Malformed JSON inside "zstd" still fails the manifest.
  EXPECT_FALSE(parse_release_manifest(manifest(fields() + ",\"zstd\":[1,]"), test_build()).has_value());
}

TEST(UpdateManifest, PatchEntryLimits) {
  auto patch = [](std::string from, uint64_t size, std::string sha = std::string(64, 'e')) {
    return Patch{std::move(from), std::move(sha), size};
  };
  const std::string mine(64, 'd');
  // Limits by the rows: a release of up to 134217728 bytes (128 MiB), a patch from 1 to 67108864
  // bytes (64 MiB), and a patch below 90 percent of the release, so for 1000 bytes 899 passes and
  // 900 does not.
  struct Case {
    const char* what;
    uint64_t release_size;
    // The order of the list counts. An entry that fails is passed over, so 900 then 500 gives 500,
    // but the first that passes ends the search: 800 wins over the later 100.
    std::vector<Patch> patches;
    std::optional<uint64_t> chosen;  // the size of the entry taken
  } cases[] = {
      {"128 MiB release may patch", 134217728, {patch(mine, 1000)}, 1000},
      {"one byte more never does", 134217729, {patch(mine, 1000)}, std::nullopt},
      {"exactly 90 % is refused", 1000, {patch(mine, 900)}, std::nullopt},
      {"just under 90 %", 1000, {patch(mine, 899)}, 899},
      {"90 % refused, next entry tried", 1000, {patch(mine, 900), patch(mine, 500)}, 500},
      {"first passing entry wins over a smaller later one", 1000, {patch(mine, 800), patch(mine, 100)}, 800},
      {"other from skipped", 1000, {patch(kOther, 100)}, std::nullopt},
      {"size 0 skipped", 1000, {patch(mine, 0), patch(mine, 7)}, 7},
      {"64 MiB patch", 134217728, {patch(mine, 67108864)}, 67108864},
      {"64 MiB + 1 skipped", 134217728, {patch(mine, 67108865)}, std::nullopt},
      {"upper-case patch sha skipped", 1000, {patch(mine, 10, std::string(64, 'E')), patch(mine, 11)}, 11},
      {"no patches", 1000, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Release r{"corvane-desktop-linux-x64", 2000, "89abcde", c.release_size, kSha, c.patches};
    auto found = find_patch_entry(r, mine);
    ASSERT_EQ(found.has_value(), c.chosen.has_value());
    if (found) {
      EXPECT_EQ(found->size, *c.chosen);
    }
    auto offer = describe_update_offer_for(r, mine);
    EXPECT_EQ(offer.size, c.chosen.value_or(c.release_size));
    // An executable that could not be read only loses the patch.
    EXPECT_EQ(describe_update_offer_for(r, std::nullopt).size, c.release_size);
  }
}

TEST(UpdateManifest, OfferUsesThePatchForTheRunningExecutable) {
  auto exe = canonical_executable();
  ASSERT_TRUE(exe.has_value());
  auto digest = sha256_of_file(*exe);
  ASSERT_TRUE(digest.has_value());
  // The first patch is smaller but starts from another file; only the second matches this test
  // program's own digest, so 7 is expected and not 5.
  Release r{"corvane-desktop-linux-x64", 2000, "89abcde", 1000, kSha,
            {Patch{kOther, kSha, 5}, Patch{*digest, kSha, 7}}};
  auto offer = describe_update_offer(r);
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->size, 7u);
  EXPECT_EQ(offer->commit, "89abcde");
  EXPECT_EQ(offer->sha256, kSha);
  EXPECT_FALSE(describe_update_offer(std::nullopt).has_value());
}

TEST(UpdateManifest, OfferJsonKeepsItsKeyOrder) {
  EXPECT_EQ(update_offer_json(UpdateOffer{"89abcde", kSha, 42}).dump(),
            "{\"commit\":\"89abcde\",\"sha256\":\"" + kSha + "\",\"size\":42}");
  EXPECT_EQ(update_offer_json(std::nullopt).dump(), "null");
}

TEST(BuildIdentity, Table) {
  std::string key = "[";
  // The values run from 0 to 217, all different and all within a byte, so a shifted key shows up
  // at the two indexes checked below.
  for (int i = 0; i < 32; ++i) key += (i ? "," : "") + std::to_string(i * 7);
  key += "]";
  // ts and pk are pasted in as raw JSON, so a row can pass null or a quoted number. An empty pk
  // leaves the key out, and extra must bring its own leading comma.
  auto identity = [](std::string ts, std::string pk, std::string extra = "") {
    return "{\"commit\":\"abcdef0\",\"timestamp\":" + ts +
           ",\"origin\":\"https://u.example\",\"name\":\"corvane-desktop-linux-x64\"" +
           (pk.empty() ? "" : ",\"publicKey\":" + pk) + extra + "}";
  };
  // Cuts at the last comma, leaving 31 numbers; the next two lines add a 33rd and replace the
  // leading 0 with 256, one more than a byte holds.
  std::string k31 = key.substr(0, key.rfind(',')) + "]";
  std::string k33 = key.substr(0, key.size() - 1) + ",1]";
  std::string k256 = "[256" + key.substr(key.find(','));
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"complete", identity("5", key), true},
      {"other keys skipped, any order", "{\"x\":1," + identity("5", key).substr(1), true},
      {"timestamp 0", identity("0", key), false},
      {"publicKey null", identity("5", "null"), false},
      {"publicKey missing", identity("5", ""), false},
      {"31 integers", identity("5", k31), false},
      {"33 integers", identity("5", k33), false},
      {"an integer over 255", identity("5", k256), false},
      {"timestamp as text", identity("\"5\"", key), false},
      {"duplicate key", identity("5", key, ",\"name\":\"x\""), false},
      {"missing origin", "{\"commit\":\"abcdef0\",\"timestamp\":5,\"name\":\"n\",\"publicKey\":" + key + "}", false},
      {"trailing data", identity("5", key) + "x", false},
      {"not JSON", "nope", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = build_from_identity(c.text);
    ASSERT_EQ(b.has_value(), c.ok);
    if (b) {
      EXPECT_EQ(b->commit, "abcdef0");
      EXPECT_EQ(b->timestamp, 5u);
      EXPECT_EQ(b->origin, "https://u.example");
      EXPECT_EQ(b->public_key[1], 7);
      EXPECT_EQ(b->public_key[31], 217);
    }
  }
}

TEST(BuildIdentity, EmbeddedTextIsOneLineOfJson) {
  auto text = embedded_identity_text();
  EXPECT_EQ(text.find('\n'), std::string_view::npos);
  auto v = json::parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["name"], "corvane-desktop-linux-x64");
  EXPECT_TRUE((*v)["commit"].is_string());
}

TEST(BuildIdentity, RecoveryVariableEvenEmptyMeansNoIdentity) {
  // Whatever this build embeds, the variable wins.
  ASSERT_EQ(setenv("CORV_RECOVERY_INSTALL", "", 1), 0);
  // EXPECT, not ASSERT: the test must go on to unsetenv, or later tests in this process would
  // still see the variable. Being set is what counts, not the content.
  EXPECT_FALSE(embedded_build().has_value());
  unsetenv("CORV_RECOVERY_INSTALL");
}
