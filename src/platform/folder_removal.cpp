#include "platform/folder_removal.h"

#include <filesystem>
#include <system_error>

#include "platform/path.h"

namespace movra::platform {

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path::ToFs(path), ec);
  if (ec) {
    return Fail("remove " + path + ": " + ec.message());
  }
  return Ok();
}

std::string folderRemovalCommand(const std::string& folder) {
  // Windows paths cannot hold a double quote, so quoting the folder is enough; /s makes cmd
  // strip only the outer pair of quotes, /q keeps the loop from echoing. ping to the loopback
  // address is the interpreter's one-second pause that needs no console input. The body is kept
  // plain (no "@(", no "if" inside the parentheses), which cmd's clones parse differently; a retry
  // on a removed folder costs nothing.
  const std::string q = "\"" + folder + "\"";
  return "/d /q /s /c \"for /l %i in (1,1,60) do (rmdir /s /q " + q +
         " 2>nul & ping -n 2 127.0.0.1 >nul)\"";
}

}  // namespace movra::platform
