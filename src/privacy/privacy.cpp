/*
 * Replaces known folder paths in text with labels such as %APPDATA%, so that user-specific
 * directories do not appear in it. Roots come from the environment, NewRedactor turns them into an
 * ordered list of patterns, and Apply runs these one after another, each on the result of the
 * previous one. The order of the list is therefore part of the result.
 */
#include "privacy/privacy.h"

#include <re2/re2.h>

#include <algorithm>
#include <unordered_set>

#include "base/unicode.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace movra::privacy {
namespace {

constexpr std::string_view kEmDash = "\u2014";

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') {
    s.remove_prefix(1);
  }
  while (!s.empty() && s.back() == '"') {
    s.remove_suffix(1);
  }
  return s;
}

// In an RE2 rewrite string a backslash starts a group reference, so each one is doubled and the
// label is inserted literally.
std::string EscapeRewrite(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::vector<Root> EnvironmentRoots() {
  // Order matters for equal paths: if TEMP and TMP name the same folder, the earlier %TEMP% wins.
  static constexpr std::string_view kVars[] = {
      "LOCALAPPDATA",      "APPDATA",      "TEMP",         "TMP",         "USERPROFILE",
      "ProgramFiles(x86)", "ProgramW6432", "ProgramFiles", "ProgramData",
  };
  std::vector<Root> roots;
  for (std::string_view var : kVars) {
    auto value = platform::Getenv(var);
    if (!value) {
      continue;
    }
    std::string_view p = TrimQuotes(unicode::TrimSpace(*value));
    if (!p.empty()) {
      roots.push_back({std::string(p), "%" + std::string(var) + "%"});
    }
  }
  if (auto home = platform::HomeDir()) {
    if (!unicode::TrimSpace(*home).empty()) {
      roots.push_back({*home, "%USERPROFILE%"});
    }
  }
  return roots;
}

Redactor NewRedactor(const std::vector<Root>& roots) {
  std::vector<Root> kept;
  for (const Root& root : roots) {
    std::string p = path::Clean(TrimQuotes(unicode::TrimSpace(root.path)));
    while (!p.empty() && (p.back() == '\\' || p.back() == '/')) {
      p.pop_back();
    }
    if (p.size() > 2 && !unicode::TrimSpace(root.label).empty()) {
      kept.push_back({std::move(p), root.label});
    }
  }
  // Longest first, so C:\Users\x\AppData\Local gets its own label before C:\Users\x can match its
  // beginning.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Root& a, const Root& b) { return a.path.size() > b.path.size(); });

  Redactor r;
  std::unordered_set<std::string> seen;
  RE2::Options opts;
  opts.set_case_sensitive(false);
  opts.set_log_errors(false);
  for (const Root& root : kept) {
    if (!seen.insert(unicode::ToLower(root.path)).second) {
      continue;
    }
    auto re = std::make_shared<const RE2>(RE2::QuoteMeta(root.path), opts);
    if (!re->ok()) {
      continue;
    }
    r.replacements_.push_back({std::move(re), EscapeRewrite(root.label)});
  }
  return r;
}

Redactor NewEnvironmentRedactor() { return NewRedactor(EnvironmentRoots()); }

std::string Redactor::Apply(std::string_view text) const {
  std::string out(text);
  for (const Replacement& rep : replacements_) {
    RE2::GlobalReplace(&out, *rep.pattern, rep.rewrite);
  }
  return out;
}

std::string Redactor::PathLabel(std::string_view p) const {
  std::string_view trimmed = unicode::TrimSpace(p);
  if (trimmed.empty()) {
    return std::string(kEmDash);
  }
  return Apply(trimmed);
}

std::string MaskText(std::string_view text) {
  // Built at the first call and kept; later changes to the environment have no effect.
  static const Redactor redactor = NewEnvironmentRedactor();
  return redactor.Apply(text);
}

}  // namespace movra::privacy
