// Save names, the save-dialog loop and the two save commands' bodies.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>

#include "app/saving/post_export.hpp"
#include "app/saving/save_commands.hpp"
#include "app/saving/save_dialog.hpp"
#include "app/saving/save_names.hpp"
#include "support/files.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"

using namespace corv;
using namespace corv::app::saving;
namespace ct = corv::testing;
using shell::FileAnswer;

namespace {

// The extension is what follows the last dot, provided there is text on both sides of that dot.
// ".hidden" has nothing before it and "a.b." nothing after it, so both give none. In "..x" the
// last dot follows another dot, which counts as text, so the result is "x".
TEST(SaveNames, ExtensionOf) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"bracket.json", "json"}, {"archive.tar.gz", "gz"}, {".hidden", std::nullopt},
      {"name.", std::nullopt},  {"plain", std::nullopt},  {"", std::nullopt},
      {".json", std::nullopt},  {"a.b.", std::nullopt},   {"..x", "x"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(extension_of(name), want) << name;
}

TEST(SaveNames, ComponentAndExportSuggestions) {
  struct Case {
    std::string page_name, component, exported;
  };
  // Both functions work on the last part of the name, after a slash or a backslash. The component
  // name is kept only if it ends in lower-case ".json"; otherwise it becomes "component.json", as
  // "b.JSON" shows. The export name is kept whatever its extension, loses control characters such
  // as tab, DEL and newline, and falls back to "export" when nothing usable is left, as with
  // "dir/" or "..".
  const Case cases[] = {
      {"models/bracket.json", "bracket.json", "bracket.json"},
      {"a\\b.JSON", "component.json", "b.JSON"},
      {".jso", "component.json", ".jso"},
      {"", "component.json", "export"},
      {".json", ".json", ".json"},
      {"../../etc/x.stl", "component.json", "x.stl"},
      {"/abs/part.3mf", "component.json", "part.3mf"},
      {"dir/", "component.json", "export"},
      {"..", "component.json", "export"},
      {std::string("a\tb\x7f\nc.stl"), "component.json", "abc.stl"},
      {"Würfel.stl", "component.json", "Würfel.stl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(component_suggested_name(c.page_name), c.component) << c.page_name;
    EXPECT_EQ(export_suggested_name(c.page_name), c.exported) << c.page_name;
  }
}

TEST(SaveNames, DownloadSuggestionFromTheUrl) {
  // Decoding comes before the cut at the last separator: "a%2Fb.stl" becomes "a/b.stl" and then
  // "b.stl". The other way round, an encoded separator would end up in the suggested name. Blanks
  // are trimmed after decoding too, so "%20%20" ends up empty and gives "export". A malformed
  // escape such as "%zz" stays as it is, and a byte that is not UTF-8 becomes U+FFFD.
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:4820/api/files/My%20Part.stl?q=1#f", "My Part.stl"},
      {"http://127.0.0.1:4820/api/files/", "export"},
      {"http://127.0.0.1:4820/api/files/%20%20", "export"},
      {"http://127.0.0.1:4820/api/files/a%2Fb.stl", "b.stl"},
      {"http://127.0.0.1:4820/api/files/a%5Cb.stl", "b.stl"},
      {"http://127.0.0.1:4820/api/files/x%FF.stl", "x\xef\xbf\xbd.stl"},
      {"http://127.0.0.1:4820/%E2%80%83part.stl%E2%80%83", "part.stl"},  // em spaces
      {"http://127.0.0.1:4820/50%25.stl", "50%.stl"},
      {"http://127.0.0.1:4820/bad%zz.stl", "bad%zz.stl"},
      {"http://127.0.0.1:4820", "export"},
      {"not a url", "export"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(download_suggested_name(url), want) << url;
}

TEST(SaveNames, FilterIsTheUpperCasedExtensionMatchedLiterally) {
  // The label uses full Unicode upper-casing, where one letter may become two (ß gives SS), while
  // the pattern keeps the case of the extension. Each of *, ? and [ is put in brackets so that it
  // matches itself; a lone ] needs no brackets.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"stl", "STL", "*.stl"},
      {"straße", "STRASSE", "*.straße"},
      {"a*b?[c]", "A*B?[C]", "*.a[*]b[?][[]c]"},
  };
  for (const auto& [ext, name, pattern] : cases) {
    auto f = filter_for_extension(ext);
    EXPECT_EQ(f.name, name);
    EXPECT_EQ(f.patterns, std::vector<std::string>{pattern});
  }
}

TEST(SaveNames, DownloadsFolderFromUserDirs) {
  // $HOME is replaced by the second argument only as a whole word, so "$HOMEX/dl" gives none.
  // Escaped quotes are unescaped and a trailing slash is dropped. A relative path or a missing
  // closing quote gives none instead of a guess.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
      {"# comment\nXDG_DOWNLOAD_DIR=\"/srv/dl/\"", "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"DL\\\"\"", "/home/u/My \"DL\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", "/home/u"},
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"unterminated", std::nullopt},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(downloads_folder_from(text, "/home/u"), want) << text;
}

// ---- the dialog loop ----

struct ScriptedSave {
  // Answers are handed out in order, one for each dialog shown. Once they run out the dialog
  // counts as cancelled, which ends the loop under test instead of letting it ask for ever.
  std::deque<FileAnswer> answers;
  // Replies to the replace question, used up in order. With none left the reply is no.
  std::deque<bool> confirms;
  // Each dialog is stored whole, so a test can compare what the second one offered with the first.
  std::vector<shell::SaveFileDialog> shown;
  std::vector<std::string> asked;

  // The returned callbacks hold a pointer to this object, so it must outlive them and must not be
  // moved in the meantime.
  SaveDialogs dialogs() {
    return {[this](shell::SaveFileDialog d) {
              shown.push_back(d);
              if (answers.empty()) return FileAnswer{FileAnswer::Cancelled, {}};
              FileAnswer a = answers.front();
              answers.pop_front();
              return a;
            },
            [this](const std::string& m) {
              asked.push_back(m);
              // front() on an empty deque is undefined, so emptiness is tested first, both here
              // and before the pop.
              bool yes = !confirms.empty() && confirms.front();
              if (!confirms.empty()) confirms.pop_front();
              return yes;
            }};
  }
};

FileAnswer chosen(const std::string& p) { return {FileAnswer::Chosen, p}; }

TEST(ChooseSavePath, FirstDialogCarriesNameFolderFilterAndOverwriteCheck) {
  ScriptedSave s;
  // The typed extension differs from the suggested one and is still kept: .json is not added to
  // notes.txt.
  s.answers = {chosen("/dl/notes.txt")};
  auto p = choose_save_path_with(s.dialogs(), std::string("main"), "bracket.json", std::string("/dl"));
  EXPECT_EQ(p, std::optional<std::string>("/dl/notes.txt"));  // typed with an extension: as typed
  ASSERT_EQ(s.shown.size(), 1u);
  const auto& d = s.shown[0];
  EXPECT_EQ(d.parent, std::optional<std::string>("main"));
  EXPECT_EQ(d.suggested_name, "bracket.json");
  EXPECT_EQ(d.folder, std::optional<std::string>("/dl"));
  // ASSERT, not EXPECT, because the next line reads through the optional and must not run if it is
  // empty.
  ASSERT_TRUE(d.filter);
  EXPECT_EQ(d.filter->name, "JSON");
  EXPECT_FALSE(d.title);
  // The dialog can only check the name that was typed into it. A name changed afterwards by adding
  // an extension needs a question of its own, which the next test covers.
  EXPECT_TRUE(d.confirm_overwrite);
  EXPECT_TRUE(s.asked.empty());
}

TEST(ChooseSavePath, AppendsTheExtensionAndAsksOnlyWhenThatNameExists) {
  ct::TempDir dir;
  struct Case {
    const char* what;
    std::string suggested, typed;
    bool exists;
    std::optional<std::string> want;  // relative to dir
    size_t questions;
  };
  // The folder is shared by all rows, so the row that creates bracket.json has to stay after the
  // one that expects the name to be free. ".profile" has no extension because its only dot leads,
  // and becomes ".profile.stl". "name." is left alone, although extension_of finds no extension in
  // it. The suggestion "export" has none to pass on, so nothing is added and the dialog has no
  // filter.
  const Case cases[] = {
      {"no extension typed, new name", "bracket.json", "bracket", false, "bracket.json", 0},
      {"dot file gets the extension", "model.stl", ".profile", false, ".profile.stl", 0},
      {"trailing dot counts as an extension", "model.stl", "name.", false, "name.", 0},
      {"suggestion without extension", "export", "thing", false, "thing", 0},
      {"appended name exists, replace", "bracket.json", "bracket", true, "bracket.json", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.exists) dir.write(*c.want, "old");
    ScriptedSave s;
    s.answers = {chosen(dir / c.typed)};
    // A yes is ready in every row, even where no question is expected; the count below is what
    // shows that none was asked.
    s.confirms = {true};
    auto p = choose_save_path_with(s.dialogs(), std::nullopt, c.suggested, std::nullopt);
    EXPECT_EQ(p, c.want ? std::optional<std::string>(dir / *c.want) : std::nullopt);
    EXPECT_EQ(s.asked.size(), c.questions);
    EXPECT_EQ(s.shown.size(), 1u);
    if (c.suggested == "export") {
      EXPECT_FALSE(s.shown[0].filter);
    }
  }
}

TEST(ChooseSavePath, CancelOnTheReplaceQuestionShowsTheDialogAgainThere) {
  ct::TempDir dir;
  std::string folder = dir.mkdir("out");
  dir.write("out/bracket.json", "old");
  ScriptedSave s;
  // The first answer becomes bracket.json, which exists, so the question is asked and refused. The
  // dialog then opens again, and other.json is returned without a second question because it
  // already has an extension.
  s.answers = {chosen(folder + "/bracket"), chosen(folder + "/other.json")};
  s.confirms = {false};
  auto p = choose_save_path_with(s.dialogs(), std::string("main"), "bracket.json", std::string("/dl"));
  EXPECT_EQ(p, std::optional<std::string>(folder + "/other.json"));
  ASSERT_EQ(s.asked.size(), 1u);
  EXPECT_EQ(s.asked[0], "bracket.json already exists in " + folder + ".\n\nReplace it?");
  ASSERT_EQ(s.shown.size(), 2u);
  EXPECT_EQ(s.shown[1].suggested_name, "bracket.json");
  // The second dialog starts in the folder the user had moved to, not in the "/dl" that the caller
  // passed.
  EXPECT_EQ(s.shown[1].folder, std::optional<std::string>(folder));
  // The filter still comes from the caller's suggestion.
  ASSERT_TRUE(s.shown[1].filter);
  EXPECT_EQ(s.shown[1].filter->name, "JSON");
}

TEST(ChooseSavePath, CancelledNotLocalOrUnansweredIsNone) {
  for (auto kind : {FileAnswer::Cancelled, FileAnswer::NotLocal, FileAnswer::NoAnswer}) {
    ScriptedSave s;
    // A path is filled in although nothing was chosen, to prove that it is read for the Chosen
    // kind only.
    s.answers = {FileAnswer{kind, "/ignored"}};
    EXPECT_EQ(choose_save_path_with(s.dialogs(), std::nullopt, "a.stl", std::nullopt), std::nullopt);
  }
}

TEST(ChooseSavePath, ReplaceQuestionShowsInvalidBytesAsReplacementCharacters) {
  // File names are bytes and need not be UTF-8, whereas the question is text for display. Each bad
  // byte turns into U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(replace_question("/t\xff/a\xfe.stl"),
            "a\xef\xbf\xbd.stl already exists in /t\xef\xbf\xbd.\n\nReplace it?");
}

// ---- the command bodies ----

ChoosePath fixed(std::optional<std::string> p, std::vector<std::string>* seen = nullptr) {
  // The path is copied into the function, but the list is held by a bare pointer, so it must
  // outlive the function returned here.
  return [p, seen](const std::string& suggested) {
    if (seen) seen->push_back(suggested);
    return p;
  };
}

TEST(WriteComponentFile, WritesTheTextOrSaysWhy) {
  ct::TempDir dir;
  std::string dest = dir.write("c.json", "old", 0644);
  // The result has two layers. An error means the save failed, a value holding no path means the
  // user cancelled, and a value holding a path means the text was written there.
  auto ok = write_component_file(fixed(dest), "c.json", "{\"a\":1}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::optional<std::string>(dest));
  EXPECT_EQ(ct::read_file(dest), "{\"a\":1}");

  auto cancelled = write_component_file(fixed(std::nullopt), "c.json", "x");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, std::nullopt);

  // "/" has no parent folder in which a file could be placed, so it gets its own message, apart
  // from the one for a folder that does not exist.
  auto root = write_component_file(fixed(std::string("/")), "c.json", "x");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), kNoParentFolder);

  auto missing = write_component_file(fixed(dir / "gone/c.json"), "c.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not save " + dir / "gone/c.json" + ". Choose an existing folder.");
}

TEST(SaveResultFromReply, OnlyAnUnsignedIntegerIsASize) {
  const json::Value not_confirmed = {{"code", "internal"}, {"message", kExportNotConfirmed}};
  struct Case {
    const char* reply;
    std::optional<json::Value> want;
  };
  // The size must be written as an integer: 12.0 and 1e2 are whole numbers but are refused all the
  // same. 18446744073709551615 is the largest 64-bit unsigned value, and one more is refused as
  // well. A warning is optional: text is passed on even when empty, and a warning of another type
  // is left out without failing the result.
  const Case cases[] = {
      {R"({"bytes":12})", json::Value{{"bytes", 12}, {"folder", "/dl"}, {"name", "a.stl"}}},
      {R"({"bytes":0})", json::Value{{"bytes", 0}, {"folder", "/dl"}, {"name", "a.stl"}}},
      {R"({"bytes":18446744073709551615})",
       json::Value{{"bytes", 18446744073709551615ull}, {"folder", "/dl"}, {"name", "a.stl"}}},
      {R"({"bytes":12,"warning":"Thin walls."})",
       json::Value{{"bytes", 12}, {"folder", "/dl"}, {"name", "a.stl"}, {"warning", "Thin walls."}}},
      {R"({"bytes":12,"warning":""})",
       json::Value{{"bytes", 12}, {"folder", "/dl"}, {"name", "a.stl"}, {"warning", ""}}},
      {R"({"bytes":12,"warning":5})", json::Value{{"bytes", 12}, {"folder", "/dl"}, {"name", "a.stl"}}},
      {R"({"bytes":12.0})", std::nullopt},
      {R"({"bytes":-1})", std::nullopt},
      {R"({"bytes":"12"})", std::nullopt},
      {R"({"bytes":1e2})", std::nullopt},
      {R"({"bytes":18446744073709551616})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([12])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto reply = json::parse(c.reply);
    ASSERT_TRUE(reply) << c.reply;
    // The folder and the name come from the path given here; the reply adds only the size and the
    // warning.
    auto got = save_result_from_reply("/dl/a.stl", *reply);
    if (c.want) {
      ASSERT_TRUE(got) << c.reply;
      EXPECT_EQ(*got, *c.want) << c.reply;
      EXPECT_EQ(got->dump(), c.want->dump());  // ascending key order
    } else {
      ASSERT_FALSE(got) << c.reply;
      EXPECT_EQ(got.error(), not_confirmed);
    }
  }
}

TEST(ExportToChosenFile, SendsTheNameThenAsksTheServerToWriteThere) {
  // The reply carries a path of its own to show that it does not reach the result.
  ct::RawHttpServer server([](const ct::RawRequest&) {
    return ct::http_reply(200, R"({"bytes":684,"path":"ignored"})");
  });
  std::vector<std::string> sent, suggested;
  auto r = export_to_chosen_file(fixed(std::string("/dl/cube.stl"), &suggested), "x.stl",
                                 json::Value{{"format", "stl"}},
                                 [&](const std::string& j) { sent.push_back(j); }, server.origin(),
                                 std::string("tok"));
  ASSERT_TRUE(r) << r.error();
  // Two dereferences: the first takes the value out of the result, the second the save out of the
  // optional, which would be empty after a cancel.
  EXPECT_EQ(**r, json::Value({{"bytes", 684}, {"folder", "/dl"}, {"name", "cube.stl"}}));
  EXPECT_EQ(suggested, std::vector<std::string>{"x.stl"});
  // The page is sent a JSON string, quotes included, and only the file name, not the folder.
  EXPECT_EQ(sent, std::vector<std::string>{"\"cube.stl\""});
  auto rq = server.requests();
  ASSERT_EQ(rq.size(), 1u);
  EXPECT_EQ(rq[0].target, "/api/exports/save");
  EXPECT_EQ(rq[0].body, R"({"export":{"format":"stl"},"target":"/dl/cube.stl"})");
}

TEST(ExportToChosenFile, CancelAndPathsTheServerCannotBeGiven) {
  ct::RawHttpServer server([](const ct::RawRequest&) { return ct::http_reply(200, R"({"bytes":1})"); });
  std::vector<std::string> sent;
  auto send = [&](const std::string& j) { sent.push_back(j); };

  // A cancel counts as success without a value, and it must happen before anything is sent to the
  // page or the server.
  auto cancelled = export_to_chosen_file(fixed(std::nullopt), "x.stl", {}, send, server.origin(), "t");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, std::nullopt);
  EXPECT_TRUE(sent.empty());

  // The byte FF makes the path invalid UTF-8, which JSON text cannot carry, so the call is refused
  // before any request. Sending it with the byte replaced would name a different file.
  auto bad = export_to_chosen_file(fixed(std::string("/dl/a\xff.stl")), "x.stl", {}, send, server.origin(), "t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), json::Value({{"code", "bad_request"},
                                      {"message", "/dl/a\xef\xbf\xbd.stl is not a name the server can write."}}));
  EXPECT_EQ(sent, std::vector<std::string>{"\"a\xef\xbf\xbd.stl\""});  // the page learns the name first
  // Checked once at the end, this covers both the cancelled call and the refused one.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
