// The decisions of the Windows named mutex, kept apart from the calls so that tests can check
// them for any input. Internal to the Windows platform code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace movra::platform::win {

enum class MutexCreation {
  kCreated,        // this process made the mutex and holds it
  kHeldElsewhere,  // another process made it first
  kFailed,
};

// What CreateMutexExW reported: whether it returned a handle and GetLastError() after it.
// ERROR_ACCESS_DENIED means the mutex exists and its maker's security refuses us (a mutex made
// by an elevated process without our descriptor, or by another account): another instance
// holds it all the same.
MutexCreation ClassifyMutexCreation(bool got_handle, uint32_t last_error);

// The security descriptor (SDDL) of the instance mutex for the user of that SID ("S-1-5-..."):
// that user may wait on it, release it and read its security, elevated or not, and its medium
// integrity label lets an unelevated process of the user open one that an elevated process
// made (the default label of such an object is high). No one else gets access.
std::wstring MutexSddl(std::wstring_view user_sid);

// The access both makers and openers ask for; what MutexSddl grants.
inline constexpr uint32_t kMutexAccess = 0x00120001;  // SYNCHRONIZE | READ_CONTROL | MODIFY_STATE

}  // namespace movra::platform::win
