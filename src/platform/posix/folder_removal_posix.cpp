#include "platform/folder_removal.h"

namespace movra::platform {

// A running executable can be unlinked here: the folder goes at once.
Status RemoveFolderAfterExit(const std::string& folder) { return RemoveAll(folder); }

}  // namespace movra::platform
