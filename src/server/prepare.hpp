#pragma once
// Turns the embedded server into something the kernel can execute: a sealed, read-only
// in-memory file, or (when memory files are refused) a verified copy in the data folder's
// cache/server folder.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/io_error.hpp"
#include "common/thread.hpp"
#include "data/data_folder.hpp"
#include "server/executable.hpp"
#include "server/payload.hpp"

namespace corv {

// The prepared server, or a message for the user.
using ServerPreparation = Expected<ServerExecutable, std::string>;
using ServerPreparationHandle = JoinHandle<ServerPreparation>;

inline constexpr const char* kServerMemoryName = "corvane-server";
inline constexpr const char* kServerCopyPrefix = "corvane-server-";
inline constexpr const char* kServerNotUnpacked = "The Corvane server could not be unpacked.";
inline constexpr const char* kNoServerFolder =
    "Corvane has no data folder to unpack its server into.";
inline constexpr unsigned kServerSeals = 15;  // seal, shrink, grow, write

// What preparation works with. The defaults are the embedded server and the system's
// memfd_create; tests give payloads of their own and a memfd_create that fails.
struct PreparationSetup {
  const ServerPayload* payload = nullptr;
  std::function<int(const char* name, unsigned flags)> memfd_create;
  DecodeOptions decode;
};

// "corvane-server-" followed by the payload's build id.
std::string server_copy_name(const ServerPayload& payload = embedded_server());

// The body of the server-preparation thread. Records the milestone "decode done".
ServerPreparation materialize_server(ServerFolderReceiver folder,
                                     const PreparationSetup& setup = {});

// Starts the server-preparation thread. A thread that could not start gives a handle whose
// join reports "The Corvane server could not be unpacked.".
ServerPreparationHandle start_server_preparation(ServerFolderReceiver folder);
ServerPreparation join_server_preparation(ServerPreparationHandle handle);

// Writes a fresh copy at `path` (its folder must exist) through a temporary file and an
// atomic rename; the copy's mode is 0700. On failure the temporary file is gone and an
// existing copy at `path` is untouched.
Expected<void, IoError> unpack_server_copy(std::string_view path,
                                           const ServerPayload& payload = embedded_server());
// The same, keeping a read-only descriptor of the file written: a File executable that runs
// exactly what was unpacked. For the paths that unpack again after a failed start.
Expected<ServerExecutable, IoError> unpack_server_executable(
    std::string_view path, const ServerPayload& payload = embedded_server());

// None when the file at `path` is a valid copy, else the reason.
std::optional<std::string> verify_unpacked_server(std::string_view path,
                                                  const ServerPayload& payload = embedded_server());
// Opens the copy, verifies the opened descriptor and keeps it: a File executable, or the
// reason the copy is not valid.
Expected<ServerExecutable, std::string> open_verified_server_copy(
    std::string_view path, const ServerPayload& payload = embedded_server());
// Checks what a File executable would run: its held descriptor when it has one, else its
// path. None for Memory executables (sealed, they cannot change) and valid copies.
std::optional<std::string> verify_server_executable(
    const ServerExecutable& executable, const ServerPayload& payload = embedded_server());

// Removes copies of other builds and temporary files abandoned for more than 600 seconds.
void sweep_server_copies(std::string_view folder,
                         const ServerPayload& payload = embedded_server());

}  // namespace corv
