#include "app/notice.hpp"

#include <glib.h>

#include "common/json.hpp"
#include "common/utf8.hpp"

namespace corv::app {

std::string notice_payload(const Notice& notice) {
  json::Value v = json::Value::object();  // ascending key order: body, title
  v["title"] = notice.title;
  v["body"] = notice.body;
  return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

bool is_legal_event_name(std::string_view name) {
  if (!is_valid_utf8(name)) return false;
  const char* p = name.data();
  const char* end = p + name.size();
  while (p < end) {
    gunichar c = g_utf8_get_char(p);
    if (!(g_unichar_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    p = g_utf8_next_char(p);
  }
  return true;
}

}  // namespace corv::app
