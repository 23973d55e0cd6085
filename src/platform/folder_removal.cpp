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
  // strip only the outer pair of quotes. ping to the loopback address is the interpreter's
  // one-second pause that needs no console input.
  const std::string q = "\"" + folder + "\"";
  return "/d /s /c \"for /l %i in (1,1,60) do @(rmdir /s /q " + q + " 2>nul & if not exist " + q +
         " exit & ping -n 2 127.0.0.1 >nul)\"";
}

}  // namespace movra::platform
