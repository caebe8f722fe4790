/*
 * Posts one JSON document to the local server through libcurl and turns the outcome into a JSON
 * value or a rejection value. post_export resolves the address, builds the headers and body text,
 * and lets collect gather the answer in a BodySink. The answer is then judged in a fixed order:
 * encoding, JSON syntax, status. A failure before there is parsed JSON gives the same
 * not_confirmed() value, whatever its cause. The body text, header list and sink are locals that
 * must outlive the transfer, because libcurl keeps only pointers to them.
 */
#include "app/saving/post_export.hpp"

#include <cctype>

#include "app/command_errors.hpp"
#include "app/saving/curl_client.hpp"
#include "common/utf8.hpp"

namespace corv::app::saving {
namespace {

// The reason phrases of the HTTP status code registry.
const char* reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

json::Value not_confirmed() { return internal_error(kExportNotConfirmed).to_json(); }

// The endpoint as a relative reference resolved against the origin.
std::optional<std::string> endpoint_url(const std::string& origin, const char* endpoint) {
  // Setting CURLUPART_URL a second time resolves the new value against the URL already held. An
  // origin ending in "/app/" therefore keeps that folder, while one ending in "/app" loses its
  // last segment.
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, origin.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, endpoint, 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
      // Copied first, because the string belongs to libcurl and is released on the next line.
      out = full;
      curl_free(full);
    }
  }
  curl_url_cleanup(u);
  return out;
}

struct BodySink {
  std::string data;
  bool too_long = false;
};

// Runs once per piece of the body. Returning anything other than n makes curl_easy_perform fail,
// so post_export never parses a truncated answer.
size_t collect(char* ptr, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  // The stored size never exceeds the limit, so this subtraction cannot wrap. With 10485000 of the
  // 10485760 bytes held, a piece of 760 is taken and one of 761 is refused.
  if (n > kMaxExportAnswer - sink->data.size()) {
    sink->too_long = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  sink->data.append(ptr, n);
  return n;
}

// Compares the first five characters without regard to case: "Text/HTML; charset=x" passes,
// "application/json" and a missing type do not.
bool is_text_type(const char* content_type) {
  if (!content_type) return false;
  std::string_view t(content_type);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  if (t.size() < 5) return false;
  std::string head;
  for (char c : t.substr(0, 5)) head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "text/";
}

// Only the presence of "message" is checked, not its type, so {"error":{"message":null}} still
// counts.
bool is_error_object(const json::Value& v) {
  if (!v.is_object()) return false;
  auto e = v.find("error");
  return e != v.end() && e->is_object() && e->contains("message");
}

}  // namespace

std::string status_line_text(long status) {
  // A code outside the table, such as 418, has a null phrase, which must not reach the string
  // concatenation.
  const char* phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

// The token decides both the endpoint and whether its header is sent. The call blocks until the
// transfer ends, and new_local_handle sets no overall time limit, so call it only from a thread
// that may wait.
Expected<json::Value, json::Value> post_export(const std::string& origin,
    const std::optional<std::string>& token, const json::Value& body) {
  auto url = endpoint_url(origin, token ? "api/exports/save" : "api/exports");
  if (!url) return unexpected(not_confirmed());

  CurlHandle h = new_local_handle();
  if (!h) return unexpected(not_confirmed());

  CurlHeaders headers;
  auto add_header = [&](const std::string& line) {
    // Append returns the head of the list, which is the old pointer once the list is non-empty.
    // The old owner must let go before reset, or reset would free the list it has just been given.
    // On failure the old list is untouched and still owned.
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (!l) return false;
    (void)headers.release();
    headers.reset(l);
    return true;
  };
  // libcurl would wait for "100 Continue" on a large body; the local server never sends it.
  if ((token && !add_header("x-corv-save-token: " + *token)) ||
      !add_header("content-type: application/json") || !add_header("Expect:"))
    return unexpected(not_confirmed());

  // The replace handler substitutes U+FFFD for invalid UTF-8 where the default handler would
  // throw.
  const std::string text = body.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  BodySink sink;
  curl_easy_setopt(h.get(), CURLOPT_URL, url->c_str());
  curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
  // POSTFIELDS is not copied by libcurl, so text has to stay alive and unchanged until perform
  // returns.
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, text.data());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);

  // Fail-on-error is not set here, so a 404 or 500 still counts as CURLE_OK and its body reaches
  // the checks below.
  if (curl_easy_perform(h.get()) != CURLE_OK) return unexpected(not_confirmed());

  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // This pointer belongs to the handle and is valid only while h lives; it stays null when the
  // answer had no content type.
  const char* content_type = nullptr;
  curl_easy_getinfo(h.get(), CURLINFO_CONTENT_TYPE, &content_type);

  std::string answer = std::move(sink.data);
  // Stray bytes are repaired only in an answer labelled as text; under any other type they end the
  // exchange as unconfirmed.
  if (!is_valid_utf8(answer)) {
    if (!is_text_type(content_type)) return unexpected(not_confirmed());
    answer = lossy_utf8(answer);
  }
  // Parsing comes before the status check, so a 502 carrying an HTML page is reported as
  // unconfirmed, not by its status line.
  auto value = json::parse(answer);
  if (!value) return unexpected(not_confirmed());

  if (status >= 200 && status <= 299) return std::move(*value);
  // Only the inner object is passed on: {"error":{"message":"x"}} becomes {"message":"x"}. Other
  // JSON gets the status text, as does a 302, since redirects are not followed.
  if (is_error_object(*value)) return unexpected(json::Value((*value)["error"]));
  return unexpected(internal_error("The Corvane server answered " + status_line_text(status) + ".").to_json());
}

}  // namespace corv::app::saving
