/*
 * Turns libcurl's callback-driven transfer into a body that the caller pulls piece by piece. The
 * opening call drives the transfer until the response head is complete and accepts only status
 * 200. After that the transfer moves on only inside read, which hands out buffered bytes first and
 * asks libcurl for more when the buffer is empty. The callbacks and the reader share one Transfer
 * object, which holds the buffer, the stall clock and the final result. All of this runs on the
 * caller's thread, so the shared fields need no lock.
 */
#include "app/updates/fetch.hpp"

#include <curl/curl.h>

#include "common/curl_init.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace corv::app::updates {

namespace {

// libcurl keeps raw pointers to this object and to its error buffer, so it must stay at one
// address while the handles exist. It is held by unique_ptr, and moving that pointer into the body
// does not move the object.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {0};
  std::string url;
  std::string pending;  // received and not yet read
  size_t pending_at = 0;
  bool head_done = false;
  bool finished = false;
  // The stall clock runs from the moment the request goes out, and again from the start of
  // each read; connecting has its own limit.
  bool request_sent = false;
  std::chrono::steady_clock::time_point last_activity;
  std::chrono::milliseconds stall{15000};
  bool stalled = false;
  CURLcode result = CURLE_OK;

  // The order matters: the easy handle leaves the multi handle before either is freed, and the
  // header list goes last because the request refers to it. Null checks cover a start that failed
  // halfway.
  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }

  void touch() { last_activity = std::chrono::steady_clock::now(); }

  std::string failure_text() const {
    if (stalled)
      return "Update request for " + url + " failed: no data from the server for " +
             std::to_string(stall.count() / 1000) + " s";
    // The error buffer usually has more detail than the general text for the code, but libcurl may
    // leave it empty.
    std::string detail = error[0] ? std::string(error) : std::string(curl_easy_strerror(result));
    return "Update request for " + url + " failed: " + detail;
  }

  // One turn of the transfer: move it on, then wait up to a second for the socket.
  bool pump() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    // A multi error is not a CURLcode, so a general failure code marks the result and the real
    // text goes into the error buffer, where failure_text looks first.
    if (mc != CURLM_OK) {
      finished = true;
      result = CURLE_FAILED_INIT;
      std::snprintf(error, sizeof error, "%s", curl_multi_strerror(mc));
      return false;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        result = msg->data.result;
      }
    }
    if (finished || running == 0) {
      finished = true;
      return true;
    }
    // Returns without waiting when there are bytes to hand out or the head is complete. Once the
    // head is done, read does its own waiting, so the opening call is not held up for body data.
    if (pending.size() > pending_at || head_done) return true;
    wait();
    return !stalled;
  }

  // Waits for the socket, at most until the stall limit; past it the transfer has failed.
  void wait() {
    auto wait_ms = std::chrono::milliseconds(1000);
    // Before the request goes out, libcurl's connect timeout is the limit, so a slow connection is
    // not mistaken for a stalled server.
    if (request_sent) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          last_activity + stall - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        stalled = true;
        finished = true;
        result = CURLE_OPERATION_TIMEDOUT;
        return;
      }
      if (left < wait_ms) wait_ms = left;
    }
    // The cast to milliseconds drops a fraction, so one is added to wake just past the limit
    // instead of just before it. With 400 ms left the poll lasts at most 401 ms; otherwise it is
    // about a second.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms.count()) + 1, nullptr);
  }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // The buffer is reused only once it has been read to the end, so unread bytes are never dropped.
  // One turn of the transfer may call this several times before read gets to copy.
  if (t->pending_at == t->pending.size()) {
    t->pending.clear();
    t->pending_at = 0;
  }
  t->pending.append(data, n);
  t->touch();
  // Returning any other count would make libcurl abort the transfer.
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Header lines count as activity too, so a slow head does not stall as long as lines keep
  // arriving.
  t->touch();
  // The blank line ends a head; a 1xx head is followed by the real one.
  if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
    // After a 100 answer the code is below 200 and the wait goes on; the blank line after a 200
    // head sets head_done.
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) t->head_done = true;
  }
  return n;
}

// libcurl calls this once the connection is ready and just before it sends the request, which is
// the moment the stall clock should start.
int on_request(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->request_sent = true;
  t->touch();
  return CURL_PREREQFUNC_OK;
}

class CurlBody final : public UpdateBody {
 public:
  CurlBody(std::unique_ptr<Transfer> t, std::optional<uint64_t> length)
      : t_(std::move(t)), length_(length) {}
  std::optional<uint64_t> content_length() const override { return length_; }
  Expected<size_t, std::string> read(char* buf, size_t len) override {
    if (len == 0) return size_t{0};
    // Time the caller spends between reads, such as writing to disk, must not count against the
    // server.
    t_->touch();
    // Buffered bytes are handed out before the result is looked at, so data that arrived ahead of
    // a failure is still delivered and the error comes with a later read.
    while (t_->pending_at == t_->pending.size()) {
      if (t_->finished) {
        if (t_->result != CURLE_OK) return unexpected(t_->failure_text());
        return size_t{0};
      }
      if (!t_->pump()) return unexpected(t_->failure_text());
      // A stall found here sets finished and a timeout result, so the next turn of the loop
      // returns the failure text.
      if (t_->pending_at == t_->pending.size() && !t_->finished) t_->wait();
    }
    size_t n = std::min(len, t_->pending.size() - t_->pending_at);
    std::memcpy(buf, t_->pending.data() + t_->pending_at, n);
    t_->pending_at += n;
    return n;
  }

 private:
  std::unique_ptr<Transfer> t_;
  std::optional<uint64_t> length_;
};

}  // namespace

Expected<std::unique_ptr<UpdateBody>, std::string> fetch_update_resource(const std::string& url,
                                                                         bool whole_request_limit) {
  return fetch_update_resource(url, whole_request_limit, FetchLimits{});
}

Expected<std::unique_ptr<UpdateBody>, std::string> fetch_update_resource(const std::string& url,
                                                                         bool whole_request_limit,
                                                                         const FetchLimits& limits) {
  curl_init_once();
  auto t = std::make_unique<Transfer>();
  t->url = url;
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  // If only one handle was created, the Transfer destructor frees it on this return.
  if (!t->easy || !t->multi) return unexpected("Update request for " + url + " failed: libcurl could not start");
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // https only, before any connection; a redirect answer is never followed.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_ms);
  // Nothing received for stall_s seconds, while waiting for the head or inside one read.
  t->stall = std::chrono::milliseconds(limits.stall_s * 1000);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_request);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  if (whole_request_limit) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limits.whole_ms);
  // Statuses of 400 and above are the client's errors.
  curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
  // Default certificate checks; a test's or a user's own CA comes through the usual
  // variables, which libcurl does not read by itself. The system store stays in force.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(e, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  // No Accept-Encoding: the body is taken as sent. Proxies from the environment apply.
  t->headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_multi_add_handle(t->multi, e);

  // pump returns false only after marking the transfer finished with a failing result, so the
  // check below catches every break. A small body may already be complete here and waits in the
  // buffer.
  while (!t->head_done && !t->finished) {
    if (!t->pump()) break;
  }
  if (t->finished && t->result != CURLE_OK) {
    if (t->result == CURLE_HTTP_RETURNED_ERROR) {
      long code = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
      return unexpected("Update request for " + url + " failed: HTTP status " + std::to_string(code));
    }
    return unexpected(t->failure_text());
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  // A redirect is not an error to libcurl when it is not followed, so a 302 ends here, as do other
  // successful statuses such as 204.
  if (code != 200) return unexpected("Update server returned " + std::to_string(code));
  curl_off_t length = -1;
  curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<uint64_t> content_length;
  // libcurl gives -1 when the server sent no length, and the value then stays empty instead of
  // becoming a huge unsigned number.
  if (length >= 0) content_length = static_cast<uint64_t>(length);
  return std::unique_ptr<UpdateBody>(std::make_unique<CurlBody>(std::move(t), content_length));
}

Expected<std::string, std::string> read_body_limited(UpdateBody& body, size_t limit) {
  auto too_large = [limit] {
    return unexpected("Update response is larger than " + std::to_string(limit) + " bytes");
  };
  // A declared length over the limit fails before any of the body is read. The running count below
  // is still needed, because the length may be absent.
  if (auto n = body.content_length(); n && *n > limit) return too_large();
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.read(buf, sizeof buf);
    if (!n) return unexpected(std::move(n.error()));
    if (*n == 0) return out;
    // Checked before appending, so the result never grows past the limit. With a limit of 64, a
    // body of 64 bytes passes and one of 65 fails.
    if (out.size() + *n > limit) return too_large();
    out.append(buf, *n);
  }
}

}  // namespace corv::app::updates
