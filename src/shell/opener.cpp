/*
 * Sends URLs out of the program and carries the outcome back. open_url posts a job to the core,
 * the job picks the opener registered there, and the opener passes success or a failure text to
 * done. One opener asks GIO; the scripted one records the URL and answers from a stored text, both
 * guarded by its mutex.
 */
#include "shell/opener.hpp"

#include <gio/gio.h>

#include "shell/core.hpp"

namespace corv::shell {

namespace {

class GioOpener : public UrlOpener {
 public:
  void open(const std::string& url, std::function<void(Expected<void, std::string>)> done) override {
    // GIO's C callback carries one raw pointer, so done moves to the heap; the callback owns it
    // and deletes it after use.
    auto* cb = new std::function<void(Expected<void, std::string>)>(std::move(done));
    // The desktop's default handler for the URL's scheme; the URL is handed over as data.
    g_app_info_launch_default_for_uri_async(
        url.c_str(), nullptr, nullptr,
        +[](GObject*, GAsyncResult* res, gpointer data) {
          auto* f = static_cast<std::function<void(Expected<void, std::string>)>*>(data);
          GError* e = nullptr;
          Expected<void, std::string> r;
          if (!g_app_info_launch_default_for_uri_finish(res, &e)) {
            r = unexpected(std::string(e ? e->message : "the URL could not be opened"));
            if (e) g_error_free(e);
          }
          if (*f) (*f)(std::move(r));
          delete f;
        },
        cb);
  }
};

}  // namespace

std::shared_ptr<UrlOpener> gio_url_opener() { return std::make_shared<GioOpener>(); }

void ScriptedUrlOpener::fail_with(std::string text) {
  std::lock_guard lk(mu_);
  failure_ = std::move(text);
}
std::vector<std::string> ScriptedUrlOpener::opened() const {
  std::lock_guard lk(mu_);
  return opened_;
}
void ScriptedUrlOpener::open(const std::string& url,
                             std::function<void(Expected<void, std::string>)> done) {
  std::string f;
  {
    std::lock_guard lk(mu_);
    opened_.push_back(url);
    f = failure_;
  }
  // done runs after the lock is dropped, so it may call opened() or fail_with() without
  // deadlocking on mu_.
  if (!done) return;
  if (f.empty())
    done({});
  else
    done(unexpected(f));
}

void AppHandle::open_url(std::string url, std::function<void(Expected<void, std::string>)> done) const {
  auto c = core_;
  // The job gets a copy of done, because the original is still needed below to report kLoopEnded
  // when post returns false.
  bool ok = c && c->post([c, url, done]() mutable {
    if (!c->opener) {
      if (done) done(unexpected(std::string("no URL opener is registered")));
      return;
    }
    c->opener->open(url, std::move(done));
  });
  if (!ok && done) done(unexpected(std::string(kLoopEnded)));
}

}  // namespace corv::shell
