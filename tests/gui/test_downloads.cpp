// Window downloads in a real web view: the shell's download policy decides, WebKit never
// writes a file of its own.
#include <gtest/gtest.h>
#include <dirent.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/saving/download.hpp"
#include "gui/example_app.hpp"
#include "server/process.hpp"

namespace corv::gui {
namespace {

using namespace std::chrono_literals;

// Each test serves a page from a local HTTP server, lets the page's script start a download or
// navigation in a real window, and checks what the shell did. A test fills in the page and queues
// the scripted dialog answers first, because DownloadsApp::run then opens the window, runs the
// test's waiting code and ends the application. The results are read afterwards from the dialog
// records, the opened links, the server's request counter and the file system. Checks that
// something did not happen are preceded by a short pause, so that a late second dialog or request
// would still be caught.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every regular file under folder, relative names.
std::set<std::string> files_under(const std::string& folder) {
  std::set<std::string> out;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing: the walk ends and the
  // result holds what was found so far, which is the empty set if the folder cannot be opened.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) out.insert(std::filesystem::relative(it->path(), folder).string());
  return out;
}

// Polls f on the calling thread about every 20 ms, so f must bear repeated calls. The last call
// after the deadline catches a condition that came true during the final sleep, and checks once
// even with a limit of zero.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// The server the page comes from (127.0.0.1) and a second origin on the same port
// (localhost), which the shell must not save from.
class FileServer {
 public:
  // Set this before the window opens: the handler reads it on a server thread without a lock.
  std::string page;
  // 11 + 100000 + 15 = 100026 bytes, so comparing a saved file with the whole body tells a
  // finished download from a partly written one.
  std::string body = std::string("solid part\n") + std::string(100000, 'x') + "\nendsolid part\n";
  // Requests of the shell's own client (WebKit's start before it hands the download over,
  // and carry its user agent).
  std::atomic<int> file_requests{0};

  FileServer() {
    svr_.Get("/", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(page, "text/html; charset=utf-8");
    });
    // The pattern covers only paths below /files/. A path such as /gone/missing.stl matches no
    // handler and gets a 404, which the missing-file test relies on.
    svr_.Get("/files/.*", [this](const httplib::Request& q, httplib::Response& r) {
      // A missing User-Agent header marks the shell's client. The counter is atomic because the
      // handlers run on the server's threads while the test reads it.
      if (!q.has_header("User-Agent")) ++file_requests;
      r.set_content(body, "model/stl");
    });
    svr_.Get("/attach", [this](const httplib::Request&, httplib::Response& r) {
      // The attachment disposition makes a plain navigation to this address a download instead of
      // a page to display.
      r.set_header("Content-Disposition", "attachment; filename=\"other.stl\"");
      r.set_content(body, "application/octet-stream");
    });
    // Binding before the thread starts makes the port known at once, so at() gives usable
    // addresses as soon as the constructor returns.
    port = svr_.bind_to_any_port("127.0.0.1");
    // The constructor returns only once the server is running, so the first page load finds it
    // listening and the destructor's stop() has a running server to end.
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(5ms);
  }
  ~FileServer() {
    // stop() must come first: it makes listen_after_bind return, and join would otherwise wait
    // forever.
    svr_.stop();
    thread_.join();
  }
  std::string at(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port) + path;
  }
  int port = 0;

 private:
  httplib::Server svr_;
  std::thread thread_;
};

struct DownloadsApp {
  ExampleApp ex;
  FileServer files;
  std::shared_ptr<ServerOrigin> origin = std::make_shared<ServerOrigin>();
  bool announced = true;  // false: the server has not announced its origin yet

  // Opens the page in a window with the shell's download policy, then runs during.
  void run(std::function<void(AppHandle)> during) {
    AppBuilder b = ex.builder();
    std::string url = files.at("127.0.0.1", "/");
    // Without this call the origin object stays as constructed, yet the policy still receives it,
    // which is the state before the announcement.
    if (announced) origin->set(files.at("127.0.0.1", ""));
    ex.run(std::move(b), [this, url, during](AppHandle h) {
      WindowOptions o = main_window(url);
      o.on_download = app::saving::download_policy(h, origin);
      auto w = h.build_window(std::move(o));
      // A failed window is recorded without leaving the callback, so exit is still reached and run
      // can return.
      if (!w) {
        ADD_FAILURE() << w.error();
      } else {
        during(h);
      }
      (void)h.exit(0);
    });
  }
};

TEST(Downloads, ALinkOfTheServersOriginOpensOneSaveDialogAndTheShellWritesTheFile) {
  DownloadsApp app;
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(home && *home);
  std::string chosen_dir = std::string(home) + "/chosen";
  std::filesystem::create_directories(chosen_dir);
  std::set<std::string> home_before = files_under(home);
  // The address has an escaped space and a query. The dialog is expected to offer the decoded last
  // path component without the query: "My Part.stl".
  app.files.page = page(R"JS(setTimeout(() => document.getElementById('dl').click(), 100);)JS",
                        "<a id=dl download href='/files/My%20Part.stl?rev=3'>part</a>");
  app.ex.dialogs->push_file_answer(FileAnswer{FileAnswer::Chosen, chosen_dir + "/saved.stl"});
  app.run([&](AppHandle) {
    EXPECT_TRUE(eventually([&] { return slurp(chosen_dir + "/saved.stl") == app.files.body; }, 30s));
    std::this_thread::sleep_for(500ms);  // room for a second dialog or a file of WebKit's own
  });

  auto records = app.ex.dialogs->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, ScriptedDialogs::Record::Save);
  EXPECT_EQ(records[0].save.suggested_name, "My Part.stl");
  EXPECT_EQ(records[0].save.parent, std::optional<std::string>("main"));
  ASSERT_TRUE(records[0].save.filter);
  EXPECT_EQ(records[0].save.filter->name, "STL");
  EXPECT_EQ(app.files.file_requests.load(), 1);  // the shell's request only
  struct stat st {};
  ASSERT_EQ(stat((chosen_dir + "/saved.stl").c_str(), &st), 0);
  // The mask keeps the special bits as well as the permissions, so the file must be readable and
  // writable by its owner and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing else appeared in the home folder: no file of WebKit's, no temporary file.
  std::set<std::string> home_after = files_under(home);
  // The chosen folder is held to exactly one new file. The wider loop below tolerates .cache and
  // .local paths, where the libraries may write their own data.
  std::set<std::string> added;
  for (const auto& f : home_after)
    if (!home_before.count(f) && f.rfind("chosen/", 0) == 0) added.insert(f);
  EXPECT_EQ(added, std::set<std::string>{"chosen/saved.stl"});
  for (const auto& f : home_after)
    EXPECT_TRUE(home_before.count(f) || f == "chosen/saved.stl" || f.find(".cache") != std::string::npos ||
                f.find(".local") != std::string::npos)
        << "unexpected file " << f;
}

TEST(Downloads, ACancelledDialogMakesNoRequest) {
  DownloadsApp app;
  app.files.page = page(R"JS(setTimeout(() => document.getElementById('dl').click(), 100);)JS",
                        "<a id=dl download href='/files/part.stl'>part</a>");
  app.ex.dialogs->push_file_answer(FileAnswer{FileAnswer::Cancelled, {}});
  app.run([&](AppHandle) {
    EXPECT_TRUE(eventually([&] { return app.ex.dialogs->records().size() == 1; }, 30s));
    // The dialog is recorded before its answer takes effect, so this leaves time for a wrong
    // request to arrive.
    std::this_thread::sleep_for(500ms);
  });
  EXPECT_EQ(app.ex.dialogs->records().size(), 1u);
  EXPECT_EQ(app.files.file_requests.load(), 0);
}

TEST(Downloads, ADownloadFromAnotherOriginGoesToTheDesktopHandler) {
  DownloadsApp app;
  // Same server and port, but the host name differs, and that alone makes it another origin.
  std::string other = app.files.at("localhost", "/attach");
  // dump() quotes and escapes the address, giving a valid JavaScript string literal.
  app.files.page = page("setTimeout(() => { location.href = " + nlohmann::json(other).dump() + "; }, 100);");
  app.run([&](AppHandle) {
    EXPECT_TRUE(eventually([&] { return !app.ex.opener->opened().empty(); }, 30s));
    std::this_thread::sleep_for(300ms);
  });
  EXPECT_EQ(app.ex.opener->opened(), std::vector<std::string>{other});
  EXPECT_TRUE(app.ex.dialogs->records().empty());
}

TEST(Downloads, AMissingFileIsReportedAfterTheDialogAndWritesNothing) {
  DownloadsApp app;
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(home && *home);
  std::string dest = std::string(home) + "/missing.stl";
  app.files.page = page(R"JS(setTimeout(() => document.getElementById('dl').click(), 100);)JS",
                        "<a id=dl download href='/gone/missing.stl'>part</a>");
  app.ex.dialogs->push_file_answer(FileAnswer{FileAnswer::Chosen, dest});
  app.run([&](AppHandle) {
    // The second record is the error message. It can only follow a chosen path, since a cancelled
    // dialog makes no request.
    EXPECT_TRUE(eventually([&] { return app.ex.dialogs->records().size() == 2; }, 30s));
  });
  auto records = app.ex.dialogs->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, ScriptedDialogs::Record::Save);
  EXPECT_EQ(records[1].kind, ScriptedDialogs::Record::Message);
  EXPECT_EQ(records[1].message.title, "Corvane");
  EXPECT_EQ(records[1].message.kind, MessageKind::Error);
  EXPECT_EQ(records[1].message.text, app::saving::kDownloadUnavailable);
  EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST(Downloads, BeforeTheServerAnnouncedItselfNothingIsSaved) {
  DownloadsApp app;
  // Must be changed before run, which reads it once when it sets up the origin.
  app.announced = false;
  app.files.page = page(R"JS(setTimeout(() => document.getElementById('dl').click(), 100);)JS",
                        "<a id=dl download href='/files/part.stl'>part</a>");
  app.run([&](AppHandle) {
    EXPECT_TRUE(eventually([&] { return !app.ex.opener->opened().empty(); }, 30s));
    std::this_thread::sleep_for(300ms);
  });
  // Not the server's origin yet: an ordinary web link for the desktop.
  EXPECT_EQ(app.ex.opener->opened(), std::vector<std::string>{app.files.at("127.0.0.1", "/files/part.stl")});
  EXPECT_TRUE(app.ex.dialogs->records().empty());
  EXPECT_EQ(app.files.file_requests.load(), 0);
}

}  // namespace
}  // namespace corv::gui
