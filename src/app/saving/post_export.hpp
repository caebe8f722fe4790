#pragma once
// The one exchange with the local server's export endpoints.
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/json.hpp"

namespace corv::app::saving {

// The most of an answer body that is read; one byte more is a failure.
inline constexpr size_t kMaxExportAnswer = 10 * 1024 * 1024;

inline constexpr const char* kExportNotConfirmed =
    "The server did not confirm the export. Check the destination before trying again.";

// One exchange with the local server (a new libcurl easy handle per call, proxies off).
// With a token: POST {origin}api/exports/save with x-corv-save-token; without: {origin}api/exports.
// A 2xx answer gives its JSON value; otherwise the rejection value (a CommandError object or
// the server's own error object), ready to hand to the page unchanged.
Expected<json::Value, json::Value> post_export(const std::string& origin,
    const std::optional<std::string>& token, const json::Value& body);

// "404 Not Found"; "599 <unknown status code>" for a code without a registered phrase.
std::string status_line_text(long status);

}  // namespace corv::app::saving
