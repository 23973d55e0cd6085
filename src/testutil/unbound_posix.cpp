/*
 * Runs a real unbound server as a child process for the length of a test and reads its counters.
 * StartWith writes the zone and the configuration into the caller's directory, spawns the server
 * with both its output streams on one pipe, and waits until that log announces the service. Ports
 * are only probed, not held, so a start that loses one to another program is repeated with new
 * numbers. The resulting object owns the child: its destructor stops and reaps it, and Stats finds
 * the control socket through the same configuration file.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/process.h"
#include "testutil/unbound.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace movra::testutil {

namespace {

// Names without a final dot are completed by $ORIGIN, so a query for a.chain.test walks a, b, c
// and ends at 192.0.2.3.
constexpr std::string_view kChainZone = R"($ORIGIN chain.test.
@ 3600 IN SOA ns.chain.test. admin.chain.test. 1 3600 600 86400 60
@ 3600 IN NS ns.chain.test.
ns 3600 IN A 192.0.2.53
a 300 IN CNAME b.chain.test.
b 300 IN CNAME c.chain.test.
c 300 IN A 192.0.2.3
)";

// Binds a socket of the given kind to the address and port; true when it worked.
bool CanBind(int family, int type, uint16_t port, uint16_t* chosen) {
  const int fd = socket(family, type, 0);
  // A machine without IPv6 ends here too; FreePort then finds no port and returns 0.
  if (fd < 0) {
    return false;
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    sa->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  }
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  // Port 0 lets the kernel pick, and only getsockname can tell what it picked.
  if (ok && chosen != nullptr) {
    ok = getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    *chosen = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                      : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  // Closing frees the port again, so that unbound can bind it later.
  close(fd);
  return ok;
}

// A port free for UDP and TCP on both loopback addresses, at the time of asking.
uint16_t FreePort() {
  // The first bind draws a number and the other three must accept the same one. If the kernel
  // offers 40000 but TCP 40000 on ::1 is taken, the whole number is dropped and a new one drawn.
  for (int i = 0; i < 50; ++i) {
    uint16_t port = 0;
    if (CanBind(AF_INET, SOCK_DGRAM, 0, &port) && CanBind(AF_INET, SOCK_STREAM, port, nullptr) &&
        CanBind(AF_INET6, SOCK_DGRAM, port, nullptr) &&
        CanBind(AF_INET6, SOCK_STREAM, port, nullptr)) {
      return port;
    }
  }
  return 0;
}

// Zero means not in use: tls and https stay 0 without a certificate.
struct Ports {
  uint16_t dns = 0;
  uint16_t tls = 0;
  uint16_t https = 0;
};

std::string Config(const std::string& dir, const Ports& ports, const UnboundOptions& options) {
  const uint16_t port = ports.dns;
  // Logging to stderr and staying in the foreground are what let WaitForService read the log. The
  // transparent chain.test. zone lets its queries past the static test. zone, which would
  // otherwise answer NXDOMAIN, to the auth-zone below.
  std::string c = Sprintf(R"(server:
  verbosity: 1
  use-syslog: no
  logfile: ""
  username: ""
  chroot: ""
  directory: "%s"
  pidfile: "%s/unbound.pid"
  do-daemonize: no
  so-reuseport: no
  num-threads: 1
  interface: 127.0.0.1@%d
  interface: ::1@%d
  port: %d
  do-ip6: yes
  access-control: 127.0.0.0/8 allow
  access-control: ::1 allow
  module-config: "iterator"
  local-zone: "." refuse
  local-zone: "test." static
  local-data: "test. 3600 IN SOA ns.test. admin.test. 1 3600 600 86400 60"
  local-data: "www.test. 300 IN A 192.0.2.1"
  local-data: "www.test. 300 IN AAAA 2001:db8::1"
  local-data: "v4only.test. 300 IN A 192.0.2.4"
  local-zone: "chain.test." transparent
)",
                          dir, dir, port, port, port);
  // Eight different records, 250 times 'a' up to 250 times 'h', give 2000 bytes of text. Each
  // string stays under the 255 bytes a TXT string can hold.
  for (int i = 0; i < 8; ++i) {
    c += Sprintf("  local-data: 'big.test. 300 IN TXT \"%s\"'\n",
                 std::string(250, static_cast<char>('a' + i)));
  }
  // An interface speaks TLS or HTTPS because its port equals tls-port or https-port, so each
  // number is written in both places.
  if (ports.tls != 0) {
    c += Sprintf(R"(  interface: 127.0.0.1@%d
  interface: ::1@%d
  interface: 127.0.0.1@%d
  interface: ::1@%d
  tls-port: %d
  https-port: %d
  tls-service-key: "%s"
  tls-service-pem: "%s"
  http-endpoint: "/dns-query"
  http-notls-downstream: no
)",
                 ports.tls, ports.tls, ports.https, ports.https, ports.tls, ports.https,
                 options.tls_key_file, options.tls_cert_file);
  }
  if (options.control) {
    c += "  extended-statistics: yes\n";
  }
  // Still inside the server: clause, hence before auth-zone: opens the next one. The added newline
  // keeps that keyword on a line of its own.
  const std::string_view extra = options.extra_server;
  c.append(extra);
  if (!extra.empty() && extra.back() != '\n') {
    c.push_back('\n');
  }
  c += Sprintf(R"(auth-zone:
  name: "chain.test."
  zonefile: "%s/chain.zone"
  for-downstream: yes
  for-upstream: yes
)",
               dir);
  if (options.control) {
    c += Sprintf(R"(remote-control:
  control-enable: yes
  control-use-cert: no
  control-interface: "%s/control.sock"
)",
                 dir);
  }
  return c;
}

bool WriteText(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

// Reads unbound's log until it says it serves, it exits, or the time is up. Returns its log.
bool WaitForService(int fd, int pid, std::string* log) {
  // Ready in well under a second, but a loaded machine can take far longer.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[4096];
  while (std::chrono::steady_clock::now() < limit) {
    // The whole log is searched, since one read may end in the middle of the phrase.
    if (log->find("start of service") != std::string::npos) {
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    // The short timeout lets the loop notice an exit or the time limit while unbound is silent.
    const int r = poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) {
      return false;
    }
    if (r > 0) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        return log->find("start of service") != std::string::npos;
      }
      log->append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return false;
    }
  }
  return false;
}

}  // namespace

// Does not look for the program: where it is not installed, StartWith fails instead.
bool Unbound::Available() { return true; }

Result<std::unique_ptr<Unbound>> Unbound::Start(const std::string& dir,
                                                std::string_view extra_server) {
  return StartWith(dir, UnboundOptions{std::string(extra_server), {}, {}, false});
}

Result<std::unique_ptr<Unbound>> Unbound::StartWith(const std::string& dir,
                                                    const UnboundOptions& options) {
  if (!WriteText(dir + "/chain.zone", kChainZone)) {
    return Fail("cannot write " + dir + "/chain.zone");
  }
  std::string last_log;
  // A port found free can be taken before unbound binds it: try again with another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    Ports ports;
    ports.dns = FreePort();
    if (!options.tls_cert_file.empty()) {
      ports.tls = FreePort();
      ports.https = FreePort();
    }
    // Each probe has closed its sockets before the next, so the same number can come up twice; the
    // three must differ.
    if (ports.dns == 0 || (!options.tls_cert_file.empty() &&
                           (ports.tls == 0 || ports.https == 0 || ports.tls == ports.dns ||
                            ports.https == ports.dns || ports.https == ports.tls))) {
      continue;  // another attempt draws new ports
    }
    const std::string conf = dir + "/unbound.conf";
    if (!WriteText(conf, Config(dir, ports, options))) {
      return Fail("cannot write " + conf);
    }
    int pipefd[2];
    // Close-on-exec keeps the pipe out of other processes the test starts. The copies made by dup2
    // below lose the flag and stay open in unbound.
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
      return Fail(Sprintf("pipe: %s", std::strerror(errno)));  // NOLINT(concurrency-mt-unsafe)
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args = {"unbound", "-d", "-c", conf};
    std::vector<char*> argv;
    // argv points into the strings of args, which must stay unchanged until the spawn.
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "unbound", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end open, reading would never reach end of file after unbound exits.
    close(pipefd[1]);
    if (rc != 0) {
      close(pipefd[0]);
      return Fail(Sprintf("cannot run unbound: %s", std::strerror(rc)));  // NOLINT
    }
    std::string log;
    const bool ok = WaitForService(pipefd[0], pid, &log);
    close(pipefd[0]);  // unbound's later lines go to a closed pipe; it ignores SIGPIPE
    if (ok) {
      std::unique_ptr<Unbound> u(new Unbound(pid, ports.dns));
      u->tls_port_ = ports.tls;
      u->https_port_ = ports.https;
      u->conf_ = conf;
      return u;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    last_log = log;
    // Only a lost port is worth another attempt; other failures would come back with the next one.
    if (log.find("could not open ports") == std::string::npos) {
      break;
    }
  }
  return Fail("unbound did not start:\n" + last_log);
}

// Blocks until the child has exited, so the directory is no longer in use afterwards.
Unbound::~Unbound() {
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::string Unbound::Address() const { return Sprintf("127.0.0.1:%d", port_); }

Result<std::map<std::string, double>> Unbound::Stats() const {
  Result<platform::ProcessOutput> run = platform::RunProcess(
      Context::Background(), "unbound-control", {"-c", conf_, "stats_noreset"});
  if (!run) {
    return Fail(run.error());
  }
  if (run->exit_error) {
    return Fail("unbound-control: " + run->exit_error->Text() + "\n" + run->stderr_data);
  }
  const std::string* out = &run->stdout_data;
  std::map<std::string, double> stats;
  size_t start = 0;
  while (start < out->size()) {
    size_t end = out->find('\n', start);
    if (end == std::string::npos) {
      end = out->size();
    }
    // "num.query.tls=3" becomes the key "num.query.tls" with the value 3; lines without '=' are
    // skipped.
    const std::string line = out->substr(start, end - start);
    start = end + 1;
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      stats[line.substr(0, eq)] = std::strtod(line.c_str() + eq + 1, nullptr);
    }
  }
  return stats;
}

}  // namespace movra::testutil
