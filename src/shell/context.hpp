#pragma once
// What the window shell is built from: who the application is, its default window icon and
// the permission manifests its pages are checked against.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "shell/permissions.hpp"

namespace corv::shell {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};

struct Context {
  std::string product_name;  // "Corvane"
  std::string identifier;    // reverse-domain, three labels; names the bus and the data folder
  Version version;
  std::string description;
  std::string package_name;
  std::string authors;
  std::vector<std::string> icon_files;  // packaging only
  // Default window icon: 32x32 RGBA, 8 bits per channel.
  uint32_t icon_width = 0, icon_height = 0;
  std::vector<uint8_t> icon_rgba;
  // Keyed by name, in key order; the program's own "__app-acl__" first.
  std::vector<Manifest> manifests;
  // Files the shell itself would serve, by path; the program has none.
  std::map<std::string, std::vector<uint8_t>> assets;
};

}  // namespace corv::shell
