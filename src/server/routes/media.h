#pragma once
// Small pure helpers of the file, note and recording routes: Base64, a fast strict UTF-8 check, the
// headers a raw workspace file is served with, abbreviated-path matching and direct tool run ids.
// No state; any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"

namespace nimbra::server::media {

// Base64 as the rest of the program speaks it (common/base64.h).
using nimbra::base64_decode;
using nimbra::base64_encode;

// Decodes an upload (a data URL's payload after its first comma, or bare Base64) into a new file of
// `folder` named prefix-<epoch milliseconds><suffix> (`now_ms` < 0: the current time). A name
// already taken, as by two uploads in one millisecond, gets "-2", "-3", ... before its suffix; the
// name is claimed by exclusive creation, so no upload ever replaces another. The file's path; throws
// std::invalid_argument for data that is not Base64 (nothing is written then).
std::filesystem::path save_upload_base64(const std::string& data, const std::string& suffix,
                                         const std::filesystem::path& folder, const std::string& prefix,
                                         long long now_ms = -1);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
// Runs of ASCII are checked eight bytes at a time, so large source trees are scanned quickly.
bool strict_utf8(std::string_view bytes);

// CR LF and lone CR read as LF.
std::string universal_newlines(std::string_view text);

// The media type guessed from a file name's extension; "application/octet-stream" when unknown.
std::string guess_media_type(std::string_view filename);

// How a raw workspace file is sent: raster images, audio and video inline with their media type;
// everything else (pages, SVG, scripts, text) as an attachment, and never with a type a browser would
// run (those go out as "application/octet-stream").
struct RawHeaders {
  std::string content_type;
  std::string disposition;
};
RawHeaders raw_file_headers(std::string_view filename);

// A Content-Disposition value: `type; filename="name"` for names of plain URL-safe characters, else
// `type; filename*=utf-8''<percent-encoded UTF-8>`, so no name can break the header.
std::string content_disposition(std::string_view type, std::string_view filename);

// True when the path holds an ellipsis ("..." or "…").
bool is_abbreviated(std::string_view path);
// The segments after the last run of three or more dots or of "…" characters, split at runs of
// slashes and backslashes, without empty, "." and ".." segments.
std::vector<std::string> abbreviated_tail(std::string_view path);
// Lower case over all of Unicode where the C library knows the mapping.
std::string unicode_lower(std::string_view text);
// How many trailing segments of `rel` equal the trailing segments of `given` (both already lowered).
size_t suffix_score(const std::vector<std::string>& given, const std::vector<std::string>& rel);

// True for a proposed direct tool run id: "tool-" and 6 to 24 lower-case letters or digits.
bool valid_tool_run_id(std::string_view id);

}  // namespace nimbra::server::media
