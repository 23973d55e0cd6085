// Command-line options with the classic single-or-double-dash syntax: "-name value",
// "--name=value", bare switches or "-switch=false"; parsing stops at the first argument that
// is not an option ("--" is taken as the end of the options).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace movra::cmd {

// Returned by Parse for -h, -help, --h, --help after the usage listing was printed.
const Error& ErrHelp();

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;
  FlagSet(std::string name, Output output) : name_(std::move(name)), out_(std::move(output)) {}

  void String(const std::string& name, std::string* target, std::string usage);
  void Int(const std::string& name, int64_t* target, std::string usage);
  void Bool(const std::string& name, bool* target, std::string usage);
  void Duration(const std::string& name, movra::Duration* target, std::string usage);

  // On failure the error and the usage listing have been written to the output.
  Status Parse(const std::vector<std::string>& args);
  // The arguments after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  std::string Usage() const;

 private:
  enum class Kind { kString, kInt, kBool, kDuration };
  struct Flag {
    Kind kind;
    void* target;
    std::string usage;
    std::string default_text;
  };
  void Add(const std::string& name, Kind kind, void* target, std::string usage);
  Status Set(const Flag& flag, std::string_view value) const;
  Status Failf(std::string message);

  std::string name_;
  Output out_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

// Integer text as the option parser reads it: optional sign, decimal or 0x/0o/0b prefixed.
Result<int64_t> ParseInt(std::string_view s);
Result<bool> ParseBool(std::string_view s);

}  // namespace movra::cmd
