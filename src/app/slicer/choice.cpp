/*
 * Stores, reads and clears one slicer choice per printer and runs the chooser that sets it. Both
 * commands first derive the choice file's path from the printer key. get_slicer then reads that
 * file, while choose_slicer either removes it or goes through the chooser, the program check and
 * the atomic write, in that order, so a refused program does not replace a stored choice. The file
 * is the only state between calls. Detailed causes are dropped on the way and replaced by messages
 * for the user.
 */
#include "app/slicer/choice.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "app/saving/atomic_file.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "shell/app.hpp"

namespace corv::app::slicer {

namespace {

// A choice file is two short strings; anything much larger is not one.
constexpr size_t kMaxChoiceBytes = 64 * 1024;

// The text promises an unchanged file, so the reading path must not repair or delete what it
// cannot parse.
std::string invalid_choice_message(const path::Bytes& file) {
  return "Could not read the slicer choice in " + path::display(file) +
         ". The file is unchanged. Choose a slicer again in the Printer panel.";
}

// The whole file, or an error; a file over the bound reads as its first bound+1 bytes, which
// the parser then refuses.
Expected<std::string, IoError> read_bounded(const path::Bytes& file) {
  // A FIFO or device in place of the file must not hold the command up.
  auto fd = fs::open_path(file, O_RDONLY | O_NONBLOCK);
  if (!fd) return unexpected(fd.error());
  struct stat st{};
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A failed fstat leaves st zeroed, which is no directory, so that case ends as EINVAL as well.
    int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(*fd);
    return unexpected(IoError::from_errno(err));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
      IoError e = IoError::last_os_error();
      ::close(*fd);
      return unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Exactly 65536 bytes still pass. With full chunks that is eight reads; a ninth ends the loop
    // with at most 73728 bytes in memory, and parse_slicer_choice refuses them.
    if (out.size() > kMaxChoiceBytes) break;
  }
  ::close(*fd);
  return out;
}

// Folds only A to Z and ignores the locale; all other bytes must match exactly.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Expected<path::Bytes, CommandError> locate_slicer_choice(const std::optional<std::string>& data_dir,
                                                         std::string_view printer) {
  if (!data_dir || data_dir->empty())
    return unexpected(internal_error("Could not locate slicer settings. Check the application data folder."));
  // Hashing gives a file name of fixed length without separators, whatever characters the printer
  // key holds.
  return path::join(path::join(*data_dir, "slicers"), hex_digest(printer) + ".json");
}

Expected<path::Bytes, CommandError> locate_slicer_choice(const shell::AppHandle& app, std::string_view printer) {
  auto dir = app.app_data_dir();
  return locate_slicer_choice(dir ? std::optional<std::string>(*dir) : std::nullopt, printer);
}

Expected<Slicer, std::string> parse_slicer_choice(std::string_view bytes) {
  // Size and encoding are settled before the parser sees the bytes.
  if (bytes.size() > kMaxChoiceBytes) return unexpected(std::string("the file is too large"));
  if (!is_valid_utf8(bytes)) return unexpected(std::string("the file is not UTF-8"));
  auto v = json::parse(bytes);
  if (!v) return unexpected(v.error().to_string());
  if (v->is_array()) {
    // The size is tested first, so the elements are indexed only when both exist.
    if (v->size() != 2 || !(*v)[0].is_string() || !(*v)[1].is_string())
      return unexpected(std::string("an array of two strings was expected"));
    return Slicer{(*v)[0].get<std::string>(), (*v)[1].get<std::string>()};
  }
  if (!v->is_object()) return unexpected(std::string("an object or an array was expected"));
  auto target = v->find("target");
  auto path = v->find("path");
  // Both iterators must be known to point at a field before the type checks follow them.
  if (target == v->end() || path == v->end()) return unexpected(std::string("missing field"));
  if (!target->is_string() || !path->is_string()) return unexpected(std::string("a string was expected"));
  return Slicer{target->get<std::string>(), path->get<std::string>()};
}

Expected<std::optional<Slicer>, CommandError> read_slicer_choice(const path::Bytes& choice_file) {
  auto bytes = read_bounded(choice_file);
  if (!bytes) {
    // Only a missing file means "no choice yet". Any other failure stays an error, or an existing
    // choice would look as if it had never been made.
    if (bytes.error().kind == IoErrorKind::NotFound) return std::optional<Slicer>();
    return unexpected(
        internal_error("Cannot read slicer settings. Check permissions on the application data folder."));
  }
  auto slicer = parse_slicer_choice(*bytes);
  if (!slicer) return unexpected(internal_error(invalid_choice_message(choice_file)));
  return std::optional<Slicer>(std::move(*slicer));
}

std::optional<std::string> slicer_choice_bytes(const Slicer& slicer) {
  // dump throws on invalid UTF-8 by default, so both strings are checked first.
  if (!is_valid_utf8(slicer.target) || !is_valid_utf8(slicer.path)) return std::nullopt;
  json::Ordered o = json::Ordered::object();
  o["target"] = slicer.target;
  o["path"] = slicer.path;
  return o.dump();
}

std::string slicer_to_json(const std::optional<Slicer>& slicer) {
  if (!slicer) return "null";
  json::Ordered o = json::Ordered::object();
  o["target"] = slicer->target;
  o["path"] = slicer->path;
  // Compact, with non-ASCII text left as it is. The replace handler puts U+FFFD in place of
  // invalid bytes where the default would throw.
  return o.dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
}

Expected<void, CommandError> write_slicer_choice(const path::Bytes& choice_file, const Slicer& slicer) {
  path::Bytes folder = path::parent(choice_file).value_or("");
  auto failed = [&] {
    return unexpected(internal_error("Could not save your slicer choice. Check permissions and free space in " +
                                     path::display(folder) + "."));
  };
  // The text is built before the disk is touched, so a path that is not UTF-8 fails without
  // creating the folder.
  auto bytes = slicer_choice_bytes(slicer);
  if (!bytes) return failed();
  if (!fs::create_dir_all(folder, 0777)) return failed();
  if (!saving::replace_file_atomically(choice_file, *bytes)) return failed();
  return {};
}

Expected<void, CommandError> clear_slicer_choice(const path::Bytes& choice_file) {
  auto removed = fs::remove_file(choice_file);
  if (removed || removed.error().kind == IoErrorKind::NotFound) return {};
  return unexpected(
      internal_error("Cannot clear the slicer choice. Check permissions on the application data folder."));
}

Expected<void, CommandError> check_launchable_slicer(std::string_view program) {
  auto refuse = [&] {
    return unexpected(internal_error(path::display(program) +
                                     " is missing or is not a launchable slicer. Choose an installed "
                                     "application in the Printer panel."));
  };
  // A relative path would depend on the working directory of the moment.
  if (!path::is_absolute(program)) return refuse();
  auto st = fs::stat_path(program);
  // One execute bit of any class is enough: mode 0744 passes, 0644 is refused. Whether this user
  // may run the program shows only at the start.
  if (!st || !S_ISREG(st->st_mode) || (st->st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return refuse();
  return {};
}

bool is_cura(std::string_view program) {
  auto stem = path::file_stem(program);
  if (!stem) return false;
  // The whole stem must match: "/opt/CURA.AppImage" does, "/opt/cura-5" does not.
  return ascii_equal_ignoring_case(lossy_utf8(*stem), "cura");
}

bool is_cura_slicer(const Slicer& slicer) {
  if (slicer.target == "cura") return true;
  if (is_cura(slicer.path)) return true;
  // c_str() would end at an embedded NUL, and realpath would resolve a different, shorter path.
  if (slicer.path.find('\0') != std::string::npos) return false;
  // realpath allocates with malloc, hence the free deleter. This catches a link with another name
  // that leads to a Cura program; a path that cannot be resolved gives null and so false.
  std::unique_ptr<char, decltype(&free)> canonical(::realpath(slicer.path.c_str(), nullptr), &free);
  return canonical && is_cura(canonical.get());
}

Expected<std::optional<Slicer>, CommandError> pick_slicer_program(const shell::AppHandle& app,
                                                                  const path::Bytes& choice_file,
                                                                  const std::string& target,
                                                                  const std::string& parent) {
  shell::OpenFileDialog dialog;
  dialog.title = kChooserTitle;
  dialog.parent = parent;
  auto answer = app.open_file_blocking(dialog);
  if (!answer || answer->kind == shell::FileAnswer::NoAnswer)
    return unexpected(
        internal_error("The slicer selection was interrupted. Check your slicer choice in the Printer panel."));
  switch (answer->kind) {
    case shell::FileAnswer::Cancelled:
      // Read again from disk, so a cancelled chooser can still end in the error for an unreadable
      // choice.
      return read_slicer_choice(choice_file);
    case shell::FileAnswer::NotLocal:
      return unexpected(internal_error("Choose an installed slicer on this computer."));
    default:
      break;
  }
  if (auto launchable = check_launchable_slicer(answer->path); !launchable) return unexpected(launchable.error());
  Slicer chosen{target, answer->path};
  // Written before it is returned, so a choice reported to the page is already stored.
  if (auto written = write_slicer_choice(choice_file, chosen); !written) return unexpected(written.error());
  return std::optional<Slicer>(std::move(chosen));
}

Expected<std::string, CommandError> get_slicer(const shell::AppHandle& app, std::string_view printer) {
  auto file = locate_slicer_choice(app, printer);
  if (!file) return unexpected(file.error());
  auto choice = read_slicer_choice(*file);
  if (!choice) return unexpected(choice.error());
  // A printer without a choice gives the text "null", not an error.
  return slicer_to_json(*choice);
}

Expected<std::string, CommandError> choose_slicer(const shell::AppHandle& app, std::string_view printer,
                                                  const std::optional<std::string>& target,
                                                  const std::string& parent) {
  auto file = locate_slicer_choice(app, printer);
  if (!file) return unexpected(file.error());
  // No target means "forget the choice": the file is removed and no chooser opens.
  if (!target) {
    if (auto cleared = clear_slicer_choice(*file); !cleared) return unexpected(cleared.error());
    return std::string("null");
  }
  // The command body already runs on the blocking pool, so the chooser is waited for here.
  try {
    auto picked = pick_slicer_program(app, *file, *target, parent);
    if (!picked) return unexpected(picked.error());
    return slicer_to_json(*picked);
  } catch (...) {
    // An exception may come before or after the write, so the message sends the user to look at
    // the choice instead of claiming it is unchanged.
    return unexpected(
        internal_error("The slicer selection was interrupted. Check your slicer choice in the Printer panel."));
  }
}

}  // namespace corv::app::slicer
