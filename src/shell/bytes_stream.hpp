#pragma once
// An input stream over a byte vector it owns, for scheme responses. Its asynchronous read
// completes without a worker thread (GIO's default runs every read of a stream without its
// own async read on a thread, one hop per 8 KiB that WebKit asks for).
#include <gio/gio.h>

#include <cstdint>
#include <vector>

namespace corv::shell {

GInputStream* bytes_stream_new(std::vector<uint8_t> bytes);

}  // namespace corv::shell
