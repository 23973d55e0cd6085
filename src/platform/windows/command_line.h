// Finding a program and writing its command line, shared by the Windows process starters.
// Internal to the Windows platform code.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace movra::platform::win {

// "exec: %q: <what>", the text of every start failure.
Error StartError(std::string_view name, std::string_view what);

// The executable a program name stands for: a name with a directory part as given (with the
// first extension of PATHEXT that exists when it has none), a bare name searched along PATH but
// never in the working directory.
Result<std::wstring> FindProgram(std::string_view name, const std::wstring& wname);

// One argument as CommandLineToArgvW and the C runtime read it back.
void AppendArg(std::wstring& cmd, std::wstring_view arg);
// The program name, which the system reads up to the first blank or between quotes.
void AppendProgram(std::wstring& cmd, std::wstring_view prog);

}  // namespace movra::platform::win
