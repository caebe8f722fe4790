#pragma once
// File-system calls over byte-string paths, failing as IoError values. A path holding a NUL
// byte cannot name anything: every call refuses it with EINVAL instead of truncating it.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/io_error.hpp"

namespace corv::fs {

// stat (following symbolic links) or lstat.
Expected<struct stat, IoError> stat_path(std::string_view path);
Expected<struct stat, IoError> lstat_path(std::string_view path);
// An existing directory, following symbolic links; false on any error.
bool is_directory(std::string_view path);
// Creates path and its missing parents; an existing directory is fine.
Expected<void, IoError> create_dir_all(std::string_view path, mode_t mode = 0777);
// One level only.
Expected<void, IoError> create_dir(std::string_view path, mode_t mode = 0777);
// open(2) with O_CLOEXEC added; returns the descriptor.
Expected<int, IoError> open_path(std::string_view path, int flags, mode_t mode = 0);
// The whole file, read through a close-on-exec descriptor.
Expected<std::string, IoError> read_file(std::string_view path);
Expected<void, IoError> rename_path(std::string_view from, std::string_view to);
Expected<void, IoError> remove_file(std::string_view path);

}  // namespace corv::fs
