#pragma once
// The browser preview of a lab page: an app window of a Chromium-family browser with a profile of its
// own, or the system's default browser when there is none. Any thread; never waits for the browser.
#include <optional>
#include <string>

#include "common/json.h"

namespace nimbra::lab {

// A Chromium-family browser that can open an app window (its path), or "" when none is installed.
// `path_list` replaces the service's PATH for the look-up.
std::string find_edge(const std::optional<std::string>& path_list = std::nullopt);

// Opens the address: {ok, mode: "app-window", browser: file name}, {ok, mode: "default-browser"} or
// {ok: false, error}. The app window's profile is the data folder's "webview-preview" folder.
Json open_preview(const std::string& url);

}  // namespace nimbra::lab
