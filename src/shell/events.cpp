/*
 * Checks event names one Unicode character at a time and builds the error text for a refused name.
 */
#include "shell/events.hpp"

#include <glib.h>

namespace corv::shell {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  const gchar* end = nullptr;
  // Must precede the loop, whose decoding and stepping macros assume well-formed UTF-8. With an
  // explicit length, validation also refuses embedded NUL bytes.
  if (!g_utf8_validate(name.data(), gssize(name.size()), &end)) return false;
  for (const gchar* p = name.data(); p < name.data() + name.size(); p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    if (!g_unichar_isalnum(c)) return false;
  }
  return true;
}

std::string invalid_event_name_text(std::string_view name) {
  return "invalid event name `" + std::string(name) +
         "`: use only letters, digits, \"-\", \"/\", \":\" and \"_\"";
}

}  // namespace corv::shell
