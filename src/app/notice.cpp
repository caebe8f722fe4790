#include "app/notice.hpp"

#include "common/json.hpp"

namespace corv::app {

std::string notice_payload(const Notice& notice) {
  json::Value v = json::Value::object();  // ascending key order: body, title
  v["title"] = notice.title;
  v["body"] = notice.body;
  return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace corv::app
