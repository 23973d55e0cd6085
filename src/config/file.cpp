// Reading and writing movradns.config.json.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json_depth.h"
#include "base/unicode.h"
#include "config/config.h"
#include "config/internal.h"
#include "config/validate.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace movra::config {

using Json = nlohmann::ordered_json;

namespace {
// Save's temporary files: the prefix, a random decimal number, the suffix.
constexpr std::string_view kTempPrefix = ".movradns-config-";
// Save builds its file names from this prefix and suffix, and RemoveStaleTemps recognises them by
// the same two. Changing either one means that leftovers with the former name are no longer found.
constexpr std::string_view kTempSuffix = ".tmp";
// The random part is a 32-bit number: at most 10 digits.
constexpr size_t kTempDigitsMax = 10;
// How many counted names SetAside tries after the plain one.
constexpr int kBackupNamesMax = 1000;
}  // namespace

// Returns a pointer into members, valid only as long as that value lives unchanged, or nullptr
// when nothing matches. members must be an object, since its iterators are asked for keys.
const Json* lookupField(const Json& members, std::string_view key) {
  const Json* folded = nullptr;
  for (auto it = members.begin(); it != members.end(); ++it) {
    // An exact match returns at once, even if a folded match was noted before it, so the position
    // of the exact name does not matter.
    if (it.key() == key) {
      return &it.value();
    }
    // The null check keeps the first folded match; later ones are not considered.
    if (folded == nullptr && unicode::EqualFold(it.key(), key)) {
      folded = &it.value();
    }
  }
  return folded;
}

// ---- Encoding: members in the declared order, empty optional members left out.

void to_json(Json& j, const ServerConfig& s) {
  // Resets j to an empty object. With ordered_json the order of the assignments below is the order
  // in the file, so moving a line changes the saved document.
  j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["protocol"] = s.protocol.str();
  j["address"] = s.address;
  // Leaving out an empty list loses nothing, because an absent member reads back as an empty one.
  if (!s.bootstrap.empty()) {
    j["bootstrap"] = s.bootstrap;
  }
  j["enabled"] = s.enabled;
}

// server_id and block_mode are written only when set. A rule that blocks with "nxdomain" thus has
// no server_id member, and reading it gives the empty text again.
void to_json(Json& j, const Rule& r) {
  j = Json::object();
  j["id"] = r.id;
  j["pattern"] = r.pattern;
  j["action"] = r.action.str();
  if (!r.server_id.empty()) {
    j["server_id"] = r.server_id;
  }
  if (!r.block_mode.empty()) {
    j["block_mode"] = r.block_mode;
  }
  j["priority"] = r.priority;
  j["enabled"] = r.enabled;
}

// Writes the full set, including values equal to the defaults. A saved file therefore keeps its
// values even if the defaults change later.
void to_json(Json& j, const Settings& s) {
  j = Json::object();
  j["auto_apply_dns"] = s.auto_apply_dns;
  j["filter_aaaa"] = s.filter_aaaa;
  j["rtt_interval_sec"] = s.rtt_interval_sec;
  j["cache_size"] = s.cache_size;
  j["min_ttl_sec"] = s.min_ttl_sec;
  j["max_ttl_sec"] = s.max_ttl_sec;
  j["serve_stale"] = s.serve_stale;
  j["stale_ttl_sec"] = s.stale_ttl_sec;
  j["hedge_ms"] = s.hedge_ms;
  j["query_timeout_ms"] = s.query_timeout_ms;
  j["start_with_windows"] = s.start_with_windows;
}

// Like the other overloads, found by the JSON library through the argument's namespace when Encode
// assigns the record to a member.
void to_json(Json& j, const Network& n) {
  j = Json::object();
  j["listen_addr"] = n.listen_addr;
  j["fallback_addr"] = n.fallback_addr;
  j["listen_ipv6"] = n.listen_ipv6;
  j["api_port"] = n.api_port;
}

namespace {

// ---- Lenient decoding: names matched without regard to case, unknown members ignored, and a
// JSON null leaves the target as it is (a list becomes empty), as Go's encoding/json does.

std::string KindText(const Json& v) {
  // The library distinguishes three ways of holding a number; messages use the one word "number"
  // for them.
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// where is the path to the value, such as servers[0].bootstrap[1], built up by the decoders on the
// way down.
Error TypeError(std::string_view value_text, std::string_view where, std::string_view type) {
  return Error(Sprintf("json: cannot unmarshal %s into %s of type %s", value_text, where, type));
}
// For a value of the wrong kind, where naming the kind is enough. DecodeInt calls TypeError
// directly when the number itself is the problem, giving for instance "number 1.5".
Error KindError(const Json& v, std::string_view where, std::string_view type) {
  return TypeError(KindText(v), where, type);
}

// Null is accepted and leaves out unchanged, which is how defaults survive. Numbers are not
// converted: 1 for a bool is an error.
Status DecodeBool(const Json& v, std::string_view where, bool& out) {
  if (v.is_boolean()) {
    out = v.get<bool>();
  } else if (!v.is_null()) {
    return Fail(KindError(v, where, "bool"));
  }
  return Ok();
}

// Any JSON number with an integral value that fits 64 bits (the parser may hold it as a
// signed, unsigned or floating value).
Status DecodeInt(const Json& v, std::string_view where, int64_t& out) {
  // The decision rests on how the parser stored the number, not on its value. 300 is accepted,
  // whereas 300.0 is held as a floating value and refused.
  switch (v.type()) {
    case Json::value_t::null:
      return Ok();
    case Json::value_t::number_integer:
      out = v.get<int64_t>();
      return Ok();
    // The parser stores integers without a minus sign as unsigned, so ordinary settings such as
    // 5000 arrive here.
    case Json::value_t::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      // 9223372036854775807 still fits and 9223372036854775808 does not. Without this test the
      // cast would turn the latter into a negative number.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail(TypeError("number " + v.dump(), where, "integer"));
      }
      out = static_cast<int64_t>(u);
      return Ok();
    }
    case Json::value_t::number_float:
      // Written with a fraction or an exponent, or beyond 64 bits: not an integer, as the
      // file's readers have always treated it.
      return Fail(TypeError("number " + v.dump(), where, "integer"));
    default:
      return Fail(KindError(v, where, "integer"));
  }
}

// Null keeps the present text, so a string field can only be emptied by writing "".
Status DecodeString(const Json& v, std::string_view where, std::string& out) {
  if (v.is_string()) {
    out = v.get_ref<const std::string&>();
  } else if (!v.is_null()) {
    return Fail(KindError(v, where, "string"));
  }
  return Ok();
}

// Unlike a null string, a null list empties out. The entries are decoded into a separate list that
// replaces out at the end, so a bad entry leaves out as it was.
Status DecodeStrings(const Json& v, std::string_view where, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_array()) {
    return Fail(KindError(v, where, "array"));
  }
  std::vector<std::string> list(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // The index becomes part of the path in the message. A null entry is accepted and stays in the
    // list as empty text.
    if (Status s = DecodeString(v[i], Sprintf("%s[%d]", where, i), list[i]); !s) {
      return s;
    }
  }
  out = std::move(list);
  return Ok();
}

// One member of a record: its JSON key and how to decode into the record's field.
struct Field {
  std::string_view key;
  // Holds a reference to the record's field, so a Field must not outlive the record it was made
  // for.
  std::function<Status(const Json& value, const std::string& where)> decode;
};

// Null means "nothing given" and leaves the record alone. The first member that fails ends the
// decoding, possibly with earlier fields already set, so callers decode into a temporary record
// and keep it only on success.
Status DecodeObject(const Json& v, std::string_view where, std::initializer_list<Field> fields) {
  if (v.is_null()) {
    return Ok();
  }
  if (!v.is_object()) {
    return Fail(KindError(v, where, "object"));
  }
  // Members in document order; a later member for the same field overwrites an earlier one.
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (const Field& f : fields) {
      // The rule here differs from lookupField: an exact name has no priority, and the last match
      // wins. {"ID": "a", "id": "b"} and {"id": "a", "ID": "b"} both give "b".
      if (unicode::EqualFold(it.key(), f.key)) {
        // The path uses the field's own key, not the spelling in the file, so "Enabled" is
        // reported as servers[0].enabled.
        if (Status s = f.decode(it.value(), Sprintf("%s.%s", where, f.key)); !s) {
          return s;
        }
        // A member belongs to one field at most; without a match the loop simply ends, and the
        // unknown member is ignored.
        break;
      }
    }
  }
  return Ok();
}

// The Into overloads pick the decoder from the field's type. They capture the field by reference,
// which holds here because the functions are used up within the DecodeObject call that receives
// them.
auto Into(bool& out) {
  return [&out](const Json& v, const std::string& where) { return DecodeBool(v, where, out); };
}
auto Into(int64_t& out) {
  return [&out](const Json& v, const std::string& where) { return DecodeInt(v, where, out); };
}
auto Into(std::string& out) {
  return [&out](const Json& v, const std::string& where) { return DecodeString(v, where, out); };
}
auto Into(std::vector<std::string>& out) {
  return [&out](const Json& v, const std::string& where) { return DecodeStrings(v, where, out); };
}
// For the text types such as Protocol, which are not plain strings and so need a conversion on the
// way in and out.
template <typename TextType>
auto IntoText(TextType& out) {
  return [&out](const Json& v, const std::string& where) -> Status {
    // Starting from the current text makes null keep the old value, as with the other fields. The
    // new text is not checked here: "tcp" decodes without error and is dealt with by Sanitize.
    std::string text = out.str();
    if (Status s = DecodeString(v, where, text); !s) {
      return s;
    }
    out = TextType(std::move(text));
    return Ok();
  };
}

// The signature has to match the function pointer that DecodeList expects, with where carrying the
// entry's index.
Status DecodeServer(const Json& v, std::string_view where, ServerConfig& s) {
  return DecodeObject(v, where,
                      {{"id", Into(s.id)},
                       {"name", Into(s.name)},
                       {"protocol", IntoText(s.protocol)},
                       {"address", Into(s.address)},
                       {"bootstrap", Into(s.bootstrap)},
                       {"enabled", Into(s.enabled)}});
}

Status DecodeRule(const Json& v, std::string_view where, Rule& r) {
  return DecodeObject(v, where,
                      {{"id", Into(r.id)},
                       {"pattern", Into(r.pattern)},
                       {"action", IntoText(r.action)},
                       {"server_id", Into(r.server_id)},
                       {"block_mode", Into(r.block_mode)},
                       {"priority", Into(r.priority)},
                       {"enabled", Into(r.enabled)}});
}

// Members that are absent keep what s already holds, so the caller fills s with the defaults
// first.
Status DecodeSettings(const Json& v, Settings& s) {
  return DecodeObject(v, "settings",
                      {{"auto_apply_dns", Into(s.auto_apply_dns)},
                       {"filter_aaaa", Into(s.filter_aaaa)},
                       {"rtt_interval_sec", Into(s.rtt_interval_sec)},
                       {"cache_size", Into(s.cache_size)},
                       {"min_ttl_sec", Into(s.min_ttl_sec)},
                       {"max_ttl_sec", Into(s.max_ttl_sec)},
                       {"serve_stale", Into(s.serve_stale)},
                       {"stale_ttl_sec", Into(s.stale_ttl_sec)},
                       {"hedge_ms", Into(s.hedge_ms)},
                       {"query_timeout_ms", Into(s.query_timeout_ms)},
                       {"start_with_windows", Into(s.start_with_windows)}});
}

// Same contract as for the settings: n comes in with its defaults and is changed only where the
// file gives a value.
Status DecodeNetwork(const Json& v, Network& n) {
  return DecodeObject(v, "network",
                      {{"listen_addr", Into(n.listen_addr)},
                       {"fallback_addr", Into(n.fallback_addr)},
                       {"listen_ipv6", Into(n.listen_ipv6)},
                       {"api_port", Into(n.api_port)}});
}

// A list of records; each entry starts from its zero value, so absent members stay empty.
template <typename Record>
Status DecodeList(const Json& v, std::string_view where,
                  Status (*decode)(const Json&, std::string_view, Record&),
                  std::vector<Record>& out) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_array()) {
    return Fail(KindError(v, where, "array"));
  }
  // Value-initialised records are why a server without "enabled" is off. A null entry is not
  // skipped; it stays as a record of zero values and goes on to Sanitize.
  std::vector<Record> list(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (Status s = decode(v[i], Sprintf("%s[%d]", where, i), list[i]); !s) {
      return s;
    }
  }
  // Reached only when each entry decoded, so out holds either its former list or the complete new
  // one.
  out = std::move(list);
  return Ok();
}

// The sections in the order they are read, each with its own error.
struct Section {
  std::string_view key;
  // Contains the %w into which Load puts the decoder's error, keeping it available as the cause.
  std::string_view error_format;
  std::function<Status(const Json&, Config&)> decode;
};

// The order decides which error is reported when several sections are bad, since Load stops at the
// first. The vector is allocated once and not destroyed, so it stays usable while the program
// shuts down.
const std::vector<Section>& Sections() {
  static const std::vector<Section>* const kSections = new std::vector<Section>{
      {"version", "config parse (version): %w",
       [](const Json& v, Config& c) { return DecodeInt(v, "version", c.version); }},
      {"servers", "config parse (servers): %w",
       [](const Json& v, Config& c) {
         // null keeps the default (empty) list.
         return v.is_null() ? Ok() : DecodeList(v, "servers", DecodeServer, c.servers);
       }},
      {"rules", "config parse (rules): %w",
       [](const Json& v, Config& c) { return DecodeList(v, "rules", DecodeRule, c.rules); }},
      {"settings", "config parse (settings): %w",
       [](const Json& v, Config& c) {
         // Starts from the defaults, so {"cache_size": 777} changes one value and leaves the rest
         // at theirs. The assignment to c waits until the whole section has decoded.
         Settings s = DefaultSettings();
         if (Status st = DecodeSettings(v, s); !st) {
           return st;
         }
         c.settings = s;
         return Ok();
       }},
      {"network", "config parse (network): %w",
       [](const Json& v, Config& c) {
         // Built up separately from c for the same reason as the settings above.
         Network n = DefaultNetwork();
         if (Status st = DecodeNetwork(v, n); !st) {
           return st;
         }
         c.network = std::move(n);
         return Ok();
       }},
  };
  return *kSections;
}

// nlohmann's message without its "[json.exception.parse_error.101] " tag.
std::string ExceptionText(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (const size_t end = text.find("] "); end != std::string_view::npos) {
      text.remove_prefix(end + 2);
    }
  }
  return std::string(text);
}

// Writes version 1 whatever c.version holds. The lists go through the to_json overloads above, one
// record at a time.
Json Encode(const Config& c) {
  Json doc = Json::object();
  doc["version"] = 1;
  doc["servers"] = c.servers;  // [] when empty
  doc["rules"] = c.rules;
  doc["settings"] = c.settings;
  doc["network"] = c.network;
  return doc;
}

// Creates dir and its missing parents (0755 before the umask, like mkdir -p).
Status MakeDirs(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path p = path::ToFs(dir);
  std::error_code ec;
  // The overload with an error code reports problems without throwing. A missing path is not a
  // problem at this point, as the steps below create it.
  const fs::file_status st = fs::status(p, ec);
  if (fs::is_directory(st)) {
    return Ok();
  }
  // Something other than a directory has the name. Stopping here names the exact component, for
  // example the file "blocker" when "blocker/sub" was asked for.
  if (fs::exists(st)) {
    return Fail(
        Sprintf("mkdir %s: %s", dir, std::make_error_code(std::errc::not_a_directory).message()));
  }
  // Parents come first: for a/b/c the recursion goes up to the first existing directory and then
  // creates downwards. A root is its own parent, and the comparison ends the recursion there.
  if (const std::string parent = path::Dir(dir); parent != dir) {
    if (Status s = MakeDirs(parent); !s) {
      return s;
    }
  }
  // False can also mean that the directory already exists, which another process may have caused
  // since the check above. It counts as a failure only if there is an error and still no
  // directory.
  if (!fs::create_directory(p, ec)) {
    std::error_code again;
    if (ec && !fs::is_directory(p, again)) {
      return Fail(Sprintf("mkdir %s: %s", dir, ec.message()));
    }
    return Ok();  // made by someone else meanwhile
  }
  // The standard library creates directories with 0777 less the umask. Removing two write bits
  // turns 0777 into 0755 under an empty umask. Directories that existed before have returned
  // earlier and keep their permissions.
  if (path::NativeStyle() == path::Style::kPosix) {
    fs::permissions(p, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove,
                    ec);
  }
  return Ok();
}

}  // namespace

// Starts with the defaults in the result and replaces them only at the very end, so each early
// return hands back a complete configuration, with or without an error.
LoadResult Load(const std::string& path) {
  LoadResult result;
  result.config = Defaults();
  const Result<std::string> data = files::ReadFile(path);
  if (!data.has_value()) {
    // A missing file is no error, only a first start. Other read failures are reported, so that
    // the caller can tell them from it.
    if (!data.error().Is(files::ErrNotExist())) {
      result.error = Errorf("config read: %w", data.error());
    }
    return result;
  }

  // Bounded before parsing: the JSON library copies values recursively, and a deep member, even
  // one that is ignored, would overflow the stack at every start.
  if (Status deep = CheckJSONDepth(*data); !deep) {
    result.error = Errorf("config parse: %w", deep.error());
    return result;
  }
  Json doc;
  try {
    // Empty input throws as well: an empty file is a parse error, unlike a missing one.
    doc = Json::parse(*data);
  } catch (const std::exception& e) {
    result.error = Errorf("config parse: %w", Error(ExceptionText(e)));
    return result;
  }
  // A bare null becomes an empty object, after which the section loop finds nothing and the
  // defaults remain.
  if (doc.is_null()) {
    doc = Json::object();
  }
  if (!doc.is_object()) {
    result.error = Errorf("config parse: %w", KindError(doc, "config", "object"));
    return result;
  }

  // A working copy of its own: if network fails after servers were read, returning drops the copy
  // and the result still holds plain defaults.
  Config config = Defaults();
  for (const Section& section : Sections()) {
    const Json* raw = lookupField(doc, section.key);
    // An absent section is not an error and keeps its defaults.
    if (raw == nullptr) {
      continue;
    }
    if (Status s = section.decode(*raw, config); !s) {
      result.error = Errorf(section.error_format, s.error());
      return result;
    }
  }
  // Runs after the last section and before the result is filled, so callers see repaired values
  // together with the warnings that explain them. Decoding checks types; ranges, names and
  // addresses are left to this step.
  result.warnings = Sanitize(config);
  result.config = std::move(config);
  return result;
}

// Writes config as given, without running Sanitize on it, and leaves the caller's record
// untouched. Encoding comes first, so a failure there happens before the disk is changed.
Status Save(const std::string& path, const Config& config) {
  std::string data;
  try {
    // Invalid UTF-8 in a text becomes U+FFFD rather than blocking every later save.
    data = Encode(config).dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(Errorf("config encode: %w", Error(ExceptionText(e))));
  }
  data.push_back('\n');

  // Has to precede the write, because the temporary file is created in the same directory as the
  // target.
  if (Status s = MakeDirs(path::Dir(path)); !s) {
    return Fail(Errorf("config directory: %w", s.error()));
  }
  // The file holds the user's own servers and rules: readable by the user only.
  const Status written =
      files::WriteAtomic(path, data, Sprintf("%s*%s", kTempPrefix, kTempSuffix), 0600);
  if (written.has_value()) {
    return Ok();
  }
  // A reference into written, which lives until the function returns. The tests below turn the
  // failed step into the prefix the caller sees, with the original error kept as the cause.
  const Error& err = written.error();
  using files::StepError;
  using files::WriteStep;
  if (err.Is(StepError(WriteStep::kWrite))) {
    return Fail(Errorf("config write: %w", err));
  }
  if (err.Is(StepError(WriteStep::kSync))) {
    return Fail(Errorf("config sync: %w", err));
  }
  if (err.Is(StepError(WriteStep::kClose))) {
    return Fail(Errorf("config close: %w", err));
  }
  // The new data was written, but could not take the place of the old file.
  if (err.Is(StepError(WriteStep::kReplace))) {
    return Fail(Errorf("config replace: %w", err));
  }
  // What remains is a failure before the first write, such as a temporary file that could not be
  // opened.
  return Fail(Errorf("config temp: %w", err));
}

}  // namespace movra::config

namespace movra::config {

// Moves the file at path to a free backup name and returns the full new path. An empty rename
// selects the platform's own; passing one lets a caller control the move.
Result<std::string> SetAside(const std::string& path, std::string_view stamp,
                             const RenameFunc& rename) {
  const std::string base = Sprintf("%s.bozuk-%s", path, stamp);
  // n = 1 stands for the plain name and counting starts at -2, so 1000 names are tried, the last
  // ending in -1000.
  for (int n = 1; n <= kBackupNamesMax; ++n) {
    const std::string name = n == 1 ? base : Sprintf("%s-%d", base, n);
    // Lstat looks at the entry itself and does not follow a link, so even a link whose target is
    // gone counts as a taken name.
    Result<platform::EntryInfo> there = platform::Lstat(name);
    if (there.has_value()) {
      continue;  // an earlier backup, kept
    }
    const platform::SystemErrorInfo* why = platform::SystemErrorOf(there.error());
    // Only a clear not-found makes a name free. After another error, such as denied access,
    // something may still be there that a rename could replace, so the search ends with that
    // error.
    if (why == nullptr || why->condition != platform::ErrorCondition::kNotExist) {
      return Fail(there.error());
    }
    // A failed move is returned at once. Another name would not help if the source is missing or
    // locked.
    if (Status moved = rename ? rename(path, name) : platform::Rename(path, name); !moved) {
      return Fail(moved.error());
    }
    return name;
  }
  return Fail(Sprintf("%s: every backup name up to -%d is taken", base, kBackupNamesMax));
}

// Returns the bare names it removed, sorted. A Save in progress uses a file of this same form, so
// this must not run on a directory while one is being written there.
std::vector<std::string> RemoveStaleTemps(const std::string& dir) {
  namespace fs = std::filesystem;
  const auto ours = [](std::string_view name) {
    if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) {
      return false;
    }
    // Cutting both ends cannot overlap, since the prefix ends in '-' and the suffix begins with
    // '.'. For ".movradns-config-42.tmp" the rest is "42".
    name.remove_prefix(kTempPrefix.size());
    name.remove_suffix(kTempSuffix.size());
    // The test for emptiness is needed because all_of is true for an empty range, which would let
    // ".movradns-config-.tmp" through.
    return !name.empty() && name.size() <= kTempDigitsMax &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::vector<std::string> removed;
  std::error_code ec;
  fs::directory_iterator it(path::ToFs(dir), ec);
  // increment(ec) reports a failure through ec where ++ would throw. A directory that cannot be
  // opened sets ec in the constructor, so the loop does not start and the list stays empty.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = path::FromFs(it->path().filename());
    std::error_code type_ec;
    // is_regular_file follows links, so a link to a regular file would pass it; the separate link
    // test keeps such entries in place.
    if (!ours(name) || !it->is_regular_file(type_ec) || it->is_symlink(type_ec)) {
      continue;
    }
    // A file that cannot be removed is left out of the result and does not stop the others from
    // being handled.
    if (platform::Remove(path::Join(dir, name))) {
      removed.push_back(name);
    }
  }
  // Directory iteration has no specified order, so sorting gives callers a stable list.
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace movra::config
