#pragma once
// The URL opener: hands a URL to the desktop's default handler (through GIO, naming no
// program; the URL is passed as data, never through a shell). Asynchronous: `done` runs
// on the GTK main thread with success or the failure text.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/expected.hpp"

namespace corv::shell {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Called on the GTK main thread; must not block.
  virtual void open(const std::string& url,
                    std::function<void(Expected<void, std::string>)> done) = 0;
};

std::shared_ptr<UrlOpener> gio_url_opener();

// Test double: records every URL and answers success, or the failure set with fail_with.
class ScriptedUrlOpener : public UrlOpener {
 public:
  void fail_with(std::string text);  // empty: succeed
  std::vector<std::string> opened() const;
  void open(const std::string& url,
            std::function<void(Expected<void, std::string>)> done) override;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
  std::string failure_;
};

}  // namespace corv::shell
