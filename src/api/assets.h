// The control panel's files (src/web), built into the program.
#pragma once

#include <string_view>

namespace movra::api {

// index.html, with "__MOVRA_TOKEN__" where the per-run token goes.
std::string_view IndexHTML();
std::string_view AppJS();
std::string_view StylesCSS();
std::string_view FaviconICO();
std::string_view LogoPNG();

}  // namespace movra::api
