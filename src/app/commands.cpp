/*
 * Maps command names to Command values, reads a call's arguments and hands out update transfer
 * ids. ArgReader's typed readers go through lookup, which yields the value or a finished rejection
 * text; they then check the type themselves and build their own text with invalid. The transfer
 * functions work on whichever atomics they are given, and the process-wide pair lives in the two
 * accessors at the end.
 */
#include "app/commands.hpp"

#include <array>
#include <charconv>

namespace corv::app {

namespace {

struct Entry {
  std::string_view name;
  Command command;
};

// Keep this table, the enum and kCommandCount in step. A surplus row does not compile, but a
// missing one leaves an entry with an empty name and the enum's first value.
constexpr std::array<Entry, kCommandCount> kCommands{{
    {"get_slicer", Command::GetSlicer},
    {"choose_slicer", Command::ChooseSlicer},
    {"open_in_slicer", Command::OpenInSlicer},
    {"read_dropped_file", Command::ReadDroppedFile},
    {"next_project_file", Command::NextProjectFile},
    {"save_component", Command::SaveComponent},
    {"save_export", Command::SaveExport},
    {"check_update", Command::CheckUpdate},
    {"reserve_update", Command::ReserveUpdate},
    {"cancel_update", Command::CancelUpdate},
    {"install_update", Command::InstallUpdate},
}};

}  // namespace

std::optional<Command> match_command(std::string_view name) {
  // The shortest name, get_slicer, has 10 characters and the longest, such as read_dropped_file,
  // have 17. A new name outside that range would never match unless these bounds change too.
  if (name.size() < 10 || name.size() > 17) return std::nullopt;
  for (const auto& e : kCommands)
    if (e.name == name) return e.command;
  return std::nullopt;
}

// A value without a row in the table gives an empty view.
std::string_view command_name(Command c) {
  for (const auto& e : kCommands)
    if (e.command == c) return e.name;
  return {};
}

bool runs_inline(Command c) {
  return c == Command::ReserveUpdate || c == Command::CancelUpdate || c == Command::NextProjectFile;
}

// Scalars are shown with their value, strings in their quoted JSON form; arrays and objects are
// named by kind only, which keeps their contents out of the message.
std::string describe_json_value(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::Value::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::Value::value_t::string: return "string " + v.dump();
    case json::Value::value_t::array: return "a sequence";
    case json::Value::value_t::object: return "a map";
    default: return "a value";
  }
}

std::string ArgReader::invalid(std::string_view key, std::string_view problem) const {
  std::string s = "invalid args `";
  s += key;
  s += "` for command `";
  s += command_;
  s += "`: ";
  s += problem;
  return s;
}

// The pointer returned leads into the caller's arguments and is good only as long as they live
// unchanged. Arguments that are not an object are reported as a missing key.
Expected<const json::Value*, std::string> ArgReader::lookup(std::string_view key) const {
  if (!args_) {
    return unexpected(invalid(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                       " but the IPC call used a bytes payload"));
  }
  if (args_->is_object()) {
    auto it = args_->find(key);
    if (it != args_->end()) return &*it;
  }
  return unexpected(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
}

namespace {
std::string mismatch(const json::Value& v, std::string_view expected) {
  return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}
}  // namespace

Expected<std::string, std::string> ArgReader::text(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return unexpected(std::move(v.error()));
  if (!(*v)->is_string()) return unexpected(invalid(key, mismatch(**v, "a string")));
  return (*v)->get<std::string>();
}

// Differs from text when the arguments are not an object: that counts as no value here, while a
// raw byte body is still an error.
Expected<std::optional<std::string>, std::string> ArgReader::optional_text(std::string_view key) const {
  if (args_ && args_->is_object()) {
    auto it = args_->find(key);
    if (it == args_->end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return unexpected(invalid(key, mismatch(*it, "a string or null")));
    return std::optional<std::string>(it->get<std::string>());
  }
  if (!args_) {
    // args_ is null on this path, so lookup is certain to fail and error() can be read without a
    // check.
    auto v = lookup(key);  // the raw-bytes text
    return unexpected(std::move(v.error()));
  }
  return std::optional<std::string>();
}

// A number of the wrong size and a value of the wrong type get different texts: -1 and 4294967296
// fall through to "invalid value" at the end, while 1.5 or "1" gives "invalid type".
Expected<uint32_t, std::string> ArgReader::u32(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return unexpected(std::move(v.error()));
  const json::Value& j = **v;
  if (j.is_number_unsigned()) {
    uint64_t n = j.get<uint64_t>();
    if (n <= UINT32_MAX) return static_cast<uint32_t>(n);
  } else if (j.is_number_integer()) {
    int64_t n = j.get<int64_t>();
    if (n >= 0 && n <= int64_t(UINT32_MAX)) return static_cast<uint32_t>(n);
  } else {
    return unexpected(invalid(key, mismatch(j, "u32")));
  }
  return unexpected(invalid(key, "invalid value: " + describe_json_value(j) + ", expected u32"));
}

Expected<bool, std::string> ArgReader::boolean(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return unexpected(std::move(v.error()));
  if (!(*v)->is_boolean()) return unexpected(invalid(key, mismatch(**v, "a boolean")));
  return (*v)->get<bool>();
}

Expected<json::Value, std::string> ArgReader::any(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return unexpected(std::move(v.error()));
  return **v;
}

// const covers the reader, not the arguments: a second take of the same key finds the null left by
// the first. The find needs no check for a missing key because lookup has just found it.
Expected<json::Value, std::string> ArgReader::take(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return unexpected(std::move(v.error()));
  if (!owned_) return **v;
  return std::move(*owned_->find(key));
}

Expected<uint32_t, std::string> ArgReader::channel(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return unexpected(std::move(v.error()));
  if (!(*v)->is_string()) return unexpected(invalid(key, mismatch(**v, "a string")));
  const std::string& s = (*v)->get_ref<const std::string&>();
  auto bad = [&] {
    return "invalid channel value `" + s + "`, expected a string in the `" + std::string(kChannelPrefix) +
           "ID` format";
  };
  // Refusing a bare prefix here also guarantees at least one character after it, which the test of
  // *first below relies on.
  if (s.size() <= kChannelPrefix.size() || s.compare(0, kChannelPrefix.size(), kChannelPrefix) != 0)
    return unexpected(bad());
  const char* first = s.data() + kChannelPrefix.size();
  const char* last = s.data() + s.size();
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(first, last, id);
  // "__CHANNEL__:7" gives 7. "__CHANNEL__:7x" stops before the end and "__CHANNEL__:4294967296"
  // overflows, so both are refused.
  if (ec != std::errc() || end != last || *first == '+' || *first == '-') return unexpected(bad());
  return id;
}

// fetch_add returns the value before the addition, so a counter starting at 1 hands out 1 first.
// The new id displaces the one that was active.
uint32_t reserve_transfer(std::atomic<uint32_t>& next, std::atomic<uint32_t>& active) {
  uint32_t id = next.fetch_add(1);
  active.store(id);
  return id;
}

// After ids 1 and 2 are reserved, cancelling 1 finds 2 active, returns false and leaves 2 in
// place. The compare and the write are one atomic step, so a newer id cannot be cleared by a late
// cancel.
bool cancel_transfer(std::atomic<uint32_t>& active, uint32_t transfer) {
  uint32_t expected = transfer;
  return active.compare_exchange_strong(expected, 0);
}

std::atomic<uint32_t>& next_transfer() {
  static std::atomic<uint32_t> v{1};
  return v;
}

std::atomic<uint32_t>& active_transfer() {
  static std::atomic<uint32_t> v{0};
  return v;
}

}  // namespace corv::app
