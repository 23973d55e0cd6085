#include "winnet/port_owner.h"

#include <charconv>
#include <chrono>
#include <climits>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/net.h"
#include "base/unicode.h"
#include "platform/files.h"
#include "winnet/runner.h"

namespace movra::winnet {
namespace {

// One budget for a whole lookup: netstat and tasklist share it, they do not get 4 seconds each.
constexpr auto kLookupLimit = std::chrono::seconds(4);

// Ends the lookup's own context when the lookup returns.
class LookupContext {
 public:
  LookupContext() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kLookupLimit);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~LookupContext() { cancel_(); }
  // A copy would hold the same cancel function, and destroying it would end the context while the
  // original is still in use.
  LookupContext(const LookupContext&) = delete;
  LookupContext& operator=(const LookupContext&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
};

// The network asked for, reduced to "tcp", "udp", something that matches nothing, or "" for
// every network.
std::string NetworkFilter(std::string_view network) {
  std::string filter = unicode::ToLower(unicode::TrimSpace(network));
  // Cutting to three characters drops the family digit ("udp6" becomes "udp"). A longer unknown
  // name is cut too, so "sctp" becomes "sct" and equals no protocol.
  if (filter.size() > 3) {
    filter.resize(3);
  }
  return filter == "any" ? std::string() : filter;
}

// The white-space separated fields of a line.
std::vector<std::string_view> Fields(std::string_view line) {
  // The fields are views into line, so the text behind it must outlive them.
  std::vector<std::string_view> fields;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < line.size()) {
    size_t size = 1;
    const auto c = static_cast<unsigned char>(line[i]);
    // Bytes from 0x80 up are decoded as a whole character, so that white space outside ASCII also
    // separates fields and i never stops inside a character.
    const char32_t r = c < 0x80 ? static_cast<char32_t>(c) : unicode::DecodeRune(line, i, &size);
    const bool space = unicode::IsSpace(r);
    if (space && start != std::string_view::npos) {
      fields.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += size;
  }
  // A field that runs to the end of the line has no white space after it to close it in the loop.
  if (start != std::string_view::npos) {
    fields.push_back(line.substr(start));
  }
  return fields;
}

// A decimal integer with an optional sign, as Go's strconv.Atoi reads it.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  bool negative = false;
  // The sign is taken off here because from_chars accepts no sign for an unsigned type. A second
  // sign, as in "+-5", is therefore refused.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits, so "12x" is refused. A negative number may be one larger in
  // magnitude: 9223372036854775808 passes with a minus sign only.
  if (ec != std::errc() || end != s.data() + s.size() ||
      v > static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0)) {
    return std::nullopt;
  }
  // Negating while still unsigned avoids signed overflow for the smallest int64_t.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Calls fn for each line of text (split at line feeds) until it returns true.
template <typename Fn>
void ForEachLine(std::string_view text, Fn fn) {
  size_t start = 0;
  // With <= the text after the last line feed is passed on even when empty: "a\n" gives "a" and
  // then "". At the end start becomes size + 1, which stops the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (fn(text.substr(start, end - start))) {
      return;
    }
    start = end + 1;
  }
}

// The first process holding one of the sockets, found among /proc/*/fd; 0 when none (or when
// ctx ends first).
int FindSocketHolder(const Context& ctx, const std::vector<uint64_t>& inodes) {
  namespace fs = std::filesystem;
  // A socket descriptor's link reads "socket:[111]" for inode 111, so building these texts once
  // lets each link be compared without parsing it.
  std::set<std::string> wanted;
  for (const uint64_t inode : inodes) {
    wanted.insert("socket:[" + std::to_string(inode) + "]");
  }
  std::error_code ec;
  // Directory order is unspecified, so when several processes share a socket the answer is the one
  // listed first. The error_code forms turn a failure into the end of the walk instead of an
  // exception.
  for (fs::directory_iterator proc("/proc", fs::directory_options::skip_permission_denied, ec);
       !ec && proc != fs::directory_iterator(); proc.increment(ec)) {
    // Looked at once per process; the walk through one process's descriptors is not interrupted.
    if (ctx.Done()) {
      return 0;
    }
    const std::string name = proc->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;  // not a process
    }
    const std::optional<int64_t> pid = ParseDecimal(name);
    if (!pid || *pid <= 0 || *pid > INT_MAX) {
      continue;
    }
    // Separate from ec, so that a process which has ended or whose fd directory cannot be read is
    // passed over without stopping the outer loop.
    std::error_code fd_ec;
    for (fs::directory_iterator fd(proc->path() / "fd",
                                   fs::directory_options::skip_permission_denied, fd_ec);
         !fd_ec && fd != fs::directory_iterator(); fd.increment(fd_ec)) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(fd->path(), link_ec);
      if (!link_ec && wanted.contains(target.string())) {
        return static_cast<int>(*pid);
      }
    }
  }
  return 0;
}

}  // namespace

int ParseNetstatOwner(std::string_view output, int port, std::string_view network) {
  if (port <= 0) {
    return 0;
  }
  const std::string filter = NetworkFilter(network);
  int owner = 0;
  // In this callback false means "try the next line" and true ends the search with owner set.
  ForEachLine(output, [&](std::string_view line) {
    const std::vector<std::string_view> f = Fields(line);
    // A UDP line has no state column, so four fields (protocol, local, foreign, PID) are its full
    // length; TCP needs five.
    if (f.size() < 4) {
      return false;
    }
    const std::string proto = unicode::ToLower(f[0]);
    if ((proto != "tcp" && proto != "udp") || (!filter.empty() && proto != filter) ||
        (proto == "tcp" && f.size() < 5)) {
      return false;
    }
    // Takes the brackets of an address such as "[::]:445" into account. The line is skipped when
    // host and port cannot be told apart.
    const Result<net::HostPort> local = net::SplitHostPort(f[1]);
    if (!local) {
      return false;
    }
    // Compared as numbers, so 5353 does not match 53 but "053" does.
    const std::optional<int64_t> local_port = ParseDecimal(local->port);
    if (!local_port || *local_port != port) {
      return false;
    }
    // The PID is the last column with or without a state. The state itself is not looked at, so an
    // ESTABLISHED line from the port counts as well.
    const std::optional<int64_t> pid = ParseDecimal(f.back());
    if (!pid || *pid <= 0 || *pid > INT_MAX) {
      return false;
    }
    owner = static_cast<int>(*pid);
    return true;
  });
  return owner;
}

std::vector<std::vector<std::string>> readCSV(std::string_view data) {
  size_t at = 0;
  // The next line with its line feed ("\r\n" becomes "\n"); a last line without one loses a
  // trailing "\r". Empty at the end of the data.
  auto read_line = [&]() {
    const size_t nl = data.find('\n', at);
    // The line feed stays on the line: it marks the end of a record below and is part of the value
    // inside quotes.
    const size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
    std::string line(data.substr(at, end - at));
    at = end;
    if (nl == std::string_view::npos) {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
    } else if (line.size() >= 2 && line[line.size() - 2] == '\r') {
      line.erase(line.size() - 2, 1);
    }
    return line;
  };
  auto newline_only = [](std::string_view s) { return s.empty() || s == "\n"; };

  std::vector<std::vector<std::string>> records;
  while (at < data.size()) {
    std::string buffer = read_line();
    if (newline_only(buffer)) {
      continue;  // blank line
    }
    // A view into buffer, which must be set again whenever buffer gets a new line.
    std::string_view line = buffer;
    std::vector<std::string> record;
    bool malformed = false;
    for (bool more = true; more && !malformed;) {
      if (line.empty() || line[0] != '"') {
        const size_t comma = line.find(',');
        std::string_view field = line.substr(0, comma);
        // Only the last field of a line can carry the line feed; one before a comma ends at the
        // comma.
        if (comma == std::string_view::npos && !field.empty() && field.back() == '\n') {
          field.remove_suffix(1);
        }
        if (field.find('"') != std::string_view::npos) {
          malformed = true;  // bare quote
          break;
        }
        record.emplace_back(field);
        // After a trailing comma the loop runs once more on what is left, so ",\n" gives two empty
        // fields.
        more = comma != std::string_view::npos;
        if (more) {
          line.remove_prefix(comma + 1);
        }
        continue;
      }
      // A quoted field, possibly over several lines.
      line.remove_prefix(1);
      std::string field;
      for (;;) {
        const size_t quote = line.find('"');
        if (quote != std::string_view::npos) {
          field.append(line.substr(0, quote));
          line.remove_prefix(quote + 1);
          // A quote right after a quote stands for one quote character, and the field goes on.
          if (!line.empty() && line[0] == '"') {
            field.push_back('"');
            line.remove_prefix(1);
          } else if (!line.empty() && line[0] == ',') {
            line.remove_prefix(1);
            break;
          } else if (newline_only(line)) {
            more = false;
            break;
          } else {
            malformed = true;  // text after the closing quote
            break;
          }
        } else if (!line.empty()) {
          // The break falls inside the quotes, so the rest of the line belongs to the field. It
          // has to be appended before buffer is replaced, because line points into buffer.
          field.append(line);
          buffer = read_line();
          line = buffer;
        } else {
          // A blank line still holds its "\n", so an empty line here means the data has ended.
          malformed = true;  // never closed
          break;
        }
      }
      record.push_back(std::move(field));
    }
    if (malformed) {
      break;
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::string tasklistImageName(std::string_view output, int pid) {
  // Only a row of the process counts: when nothing matches tasklist prints one line of text in
  // the system's language instead ("INFO: No tasks are running...", "BİLGİ: ...",
  // "INFORMATION: ..."), which is no row of it whatever its words.
  const std::string want = std::to_string(pid);
  for (const std::vector<std::string>& record : readCSV(output)) {
    // The whole trimmed field must equal the number: " 2 " matches 2, while "43210" does not match
    // 4321.
    if (record.size() < 2 || unicode::TrimSpace(record[1]) != want) {
      continue;
    }
    const std::string_view name = unicode::TrimSpace(record[0]);
    if (!name.empty()) {
      return std::string(name);
    }
  }
  return {};
}

std::string lookupProcessName(const Context& ctx, int pid) {
  execRunner runner;
  const RunResult r =
      runner.Run(ctx, "tasklist", {"/FI", Sprintf("PID eq %d", pid), "/FO", "CSV", "/NH"});
  if (r.error) {
    return {};
  }
  return tasklistImageName(r.output, pid);
}

std::string lookupPortOwnerNetstat(int port, std::string_view network) {
  if (port < 1 || port > 65535) {
    return {};
  }
  const LookupContext lookup;
  execRunner runner;
  const RunResult r = runner.Run(lookup.ctx(), "netstat", {"-ano"});
  if (r.error) {
    return {};
  }
  const int pid = ParseNetstatOwner(r.output, port, network);
  if (pid == 0) {
    return {};
  }
  // Runs in what is left of the time. If that runs out the name comes back empty and the number
  // alone is returned.
  const std::string name = lookupProcessName(lookup.ctx(), pid);
  return name.empty() ? Sprintf("PID %d", pid) : Sprintf("PID %d (%s)", pid, name);
}

std::vector<uint64_t> procNetInodes(std::string_view table, int port, bool listening_only) {
  constexpr std::string_view kListen = "0A";
  std::vector<uint64_t> inodes;
  ForEachLine(table, [&](std::string_view line) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    const std::vector<std::string_view> f = Fields(line);
    // The inode is the tenth field, f[9].
    if (f.size() < 10) {
      return false;
    }
    const size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) {
      return false;  // the heading
    }
    // The port is hexadecimal: "0035" is 53 and "14E9" is 5353.
    const std::string_view hex_port = f[1].substr(colon + 1);
    unsigned local_port = 0;
    const auto parsed =
        std::from_chars(hex_port.data(), hex_port.data() + hex_port.size(), local_port, 16);
    if (parsed.ec != std::errc() || parsed.ptr != hex_port.data() + hex_port.size() ||
        local_port != static_cast<unsigned>(port)) {
      return false;
    }
    if (listening_only && unicode::ToUpper(f[3]) != kListen) {
      return false;
    }
    const std::optional<int64_t> inode = ParseDecimal(f[9]);
    // Rows no process holds, such as TCP connections in TIME_WAIT, show inode 0, which would match
    // no descriptor.
    if (inode && *inode > 0) {
      inodes.push_back(static_cast<uint64_t>(*inode));
    }
    // Goes on after a match as well, since several sockets can share a port.
    return false;
  });
  return inodes;
}

std::string lookupPortOwnerProc(int port, std::string_view network) {
  if (port < 1 || port > 65535) {
    return {};
  }
  const LookupContext lookup;
  const std::string filter = NetworkFilter(network);
  struct Table {
    std::string_view name;
    std::string_view proto;
    bool listening_only;
  };
  // UDP has no listening state, so every UDP row on the port counts. The order gives no
  // precedence: all inodes are searched for together.
  constexpr Table kTables[] = {
      {"udp", "udp", false}, {"udp6", "udp", false}, {"tcp", "tcp", true}, {"tcp6", "tcp", true}};
  std::vector<uint64_t> inodes;
  for (const Table& t : kTables) {
    if (!filter.empty() && filter != t.proto) {
      continue;
    }
    const Result<std::string> table = files::ReadFile("/proc/net/" + std::string(t.name));
    // A table that cannot be read, such as tcp6 without IPv6, is left out and the others still
    // count.
    if (table) {
      for (const uint64_t inode : procNetInodes(*table, port, t.listening_only)) {
        inodes.push_back(inode);
      }
    }
  }
  if (inodes.empty()) {
    return {};
  }
  const int pid = FindSocketHolder(lookup.ctx(), inodes);
  if (pid == 0) {
    return {};
  }
  // The process may have ended by now, which leaves just its number. The trim removes the line
  // feed that ends comm.
  const Result<std::string> comm = files::ReadFile(Sprintf("/proc/%d/comm", pid));
  const std::string_view name = comm ? unicode::TrimSpace(*comm) : std::string_view();
  return name.empty() ? Sprintf("PID %d", pid) : Sprintf("PID %d (%s)", pid, name);
}

}  // namespace movra::winnet
