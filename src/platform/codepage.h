// Text of console programs in the system's console code page, turned into UTF-8.
//
// Windows console programs (netsh, route, tasklist, schtasks, netstat) write in the OEM code
// page of the system's language (857 on a Turkish Windows, 850 on a German one), not in UTF-8;
// elsewhere console programs write in the locale's character set, taken to be UTF-8.
//
// Threading: every function may be called from any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace movra::platform {

inline constexpr unsigned kCodePageUTF8 = 65001;

// Bytes in a single-byte code page as UTF-8, from built-in tables: 850 (Western European) and
// 857 (Turkish). nullopt for any other code page. The same on every system.
std::optional<std::string> DecodeCodePageTable(std::string_view bytes, unsigned code_page);

// Bytes in a code page as UTF-8: on Windows by the system's conversion (MultiByteToWideChar),
// which knows every installed code page; elsewhere by DecodeCodePageTable. nullopt when the code
// page is unknown.
std::optional<std::string> CodePageToUTF8(std::string_view bytes, unsigned code_page);

// The code page console programs write in: the OEM code page (GetOEMCP) on Windows,
// kCodePageUTF8 elsewhere.
unsigned ConsoleCodePage();

// A console program's output as UTF-8: converted from ConsoleCodePage(); returned unchanged when
// that is UTF-8 or unknown.
std::string ConsoleOutputToUTF8(std::string_view bytes);

}  // namespace movra::platform
