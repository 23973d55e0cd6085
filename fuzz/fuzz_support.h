// Helpers shared by the fuzz targets.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace movra::fuzz {

// A failed property: libFuzzer reports the input as a crash.
inline void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// A fresh folder of this process's own under the temporary folder, removed when the process
// exits normally. The name comes from the random device and the folder is created exclusively,
// so the workers of -fork and -jobs, started together, never share one.
inline const std::filesystem::path& ProcessTempDir() {
  struct Dir {
    std::filesystem::path path;
    Dir() {
      std::random_device rd;
      std::error_code ec;
      const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
      Check(!ec);
      for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path p =
            base / ("movra-fuzz-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        if (std::filesystem::create_directory(p, ec)) {
          path = std::move(p);
          return;
        }
      }
      Check(false);
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir;
  return dir.path;
}

}  // namespace movra::fuzz
