#pragma once
#include <cstddef>

namespace demo {

struct WebAsset {
  const char* name;  // file name under web/
  const unsigned char* data;
  size_t size;
};

// Ends with an entry whose name is null.
extern const WebAsset kWebAssets[];

}  // namespace demo
