// Keeps the user's private folders out of everything the program writes or shows: each
// occurrence of such a folder is replaced by the name of its environment variable.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace movra::privacy {

struct Root {
  std::string path;
  std::string label;
};

// LOCALAPPDATA, APPDATA, TEMP, TMP, USERPROFILE, ProgramFiles(x86), ProgramW6432,
// ProgramFiles, ProgramData (those set and not blank, unquoted), then the home folder as
// "%USERPROFILE%".
std::vector<Root> EnvironmentRoots();

// Immutable once built; share it freely between threads.
class Redactor {
 public:
  Redactor() = default;
  // Each text replaced, in order; letter case is ignored.
  std::string Apply(std::string_view text) const;
  // "—" for an empty or blank path, else Apply.
  std::string PathLabel(std::string_view path) const;

 private:
  friend Redactor NewRedactor(const std::vector<Root>& roots);
  struct Replacement {
    std::shared_ptr<const re2::RE2> pattern;
    std::string rewrite;  // the label, escaped for RE2's rewrite syntax
  };
  std::vector<Replacement> replacements_;
};

// Longest folders first, so a folder inside another is named by its own label; a folder that
// appears twice (in any letter case) keeps its first label; bare drives are never masked.
Redactor NewRedactor(const std::vector<Root>& roots);
Redactor NewEnvironmentRedactor();

// Apply of a process-wide redactor built from the environment on first use.
std::string MaskText(std::string_view text);

}  // namespace movra::privacy
