#pragma once
// Static files: the front page, /assets from the web folder and /lab-files from the data folder's lab
// folder. Paths are confined to their folder after every symbolic link is followed; answers carry ETag
// and Last-Modified and honour conditional requests. Any thread (handlers run them on the pool).
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "server/frame.h"

namespace nimbra::server {

// The folder holding the front end's files, resolved once.
const std::filesystem::path& web_dir();

// Content type guessed from a file name's extension.
std::string content_type_for(const std::string& filename);

// True for the paths the static mounts own ("/", "/assets/...", "/lab-files/...").
bool is_static_path(const std::string& path);

// The answer for a static path (405 with Allow for other methods than GET and HEAD); nothing for
// other paths.
std::optional<Response> static_route(const Request& request);

// "Sun, 06 Nov 1994 08:49:37 GMT" and back; nothing when the text is not such a date.
std::string http_date(std::time_t t);
std::optional<std::time_t> parse_http_date(const std::string& text);

}  // namespace nimbra::server
