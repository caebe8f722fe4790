#pragma once
// Paths as the operating system's bytes. Nothing here converts or normalises bytes; the
// semantics follow component-wise path handling (a//b/ equals a/b), not std::filesystem.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corv::path {

using Bytes = std::string;

bool is_absolute(std::string_view p);
// b when b is absolute or a is empty; otherwise a, one "/" and b.
Bytes join(std::string_view a, std::string_view b);
// The path without its last component; none for "/" and "". "a" gives "".
std::optional<Bytes> parent(std::string_view p);
// The last component; none when it is ".." or the path ends in the root.
std::optional<Bytes> file_name(std::string_view p);
// The part of the file name after its last dot; none when the name has no dot or its only
// dot is the first byte. "a." gives "".
std::optional<Bytes> extension(std::string_view p);
// The file name without its extension; none like file_name.
std::optional<Bytes> file_stem(std::string_view p);
// Replaces (or adds) the extension; an empty ext removes it. Unchanged without a file name.
Bytes with_extension(std::string_view p, std::string_view ext);
// Components: "/" for the root, then the names; empty parts and "." (except a leading one)
// are dropped.
std::vector<Bytes> components(std::string_view p);
bool equal(std::string_view a, std::string_view b);
// Valid UTF-8 as is, otherwise each invalid sequence as U+FFFD: for messages only.
std::string display(std::string_view p);

}  // namespace corv::path
