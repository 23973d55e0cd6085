// Names the process that holds a local port, so that a taken DNS port can be explained.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace movra::winnet {

// "PID 1234 (svchost.exe)", "PID 1234" when the name is unknown, or empty text when the port is
// outside 1..65535 or nobody is found. network is "udp", "tcp" (a fourth character such as
// "udp6" is ignored), or empty / "any" for both. Never fails and gives up after 4 seconds,
// whatever the caller's deadline.
//
// Windows asks netstat -ano and tasklist. Elsewhere the socket tables under /proc/net are read
// (UDP sockets, and TCP sockets in the listening state, IPv4 and IPv6) and the process holding
// the socket is found among /proc/*/fd; its name comes from /proc/PID/comm.
std::string LookupPortOwner(int port, std::string_view network);

// The process identifier of the first netstat -ano line (TCP with state, or UDP) whose local
// address has the port, of the given network as for LookupPortOwner; 0 when none.
int ParseNetstatOwner(std::string_view output, int port, std::string_view network);

// The image name tasklist gives for pid, such as "svchost.exe"; empty when the command fails or
// lists no process.
std::string lookupProcessName(const Context& ctx, int pid);

// The parts below are the building blocks of the above, open for tests.

// The lookup through netstat -ano and tasklist (the Windows way), on any system that has them.
std::string lookupPortOwnerNetstat(int port, std::string_view network);
// The lookup through /proc.
std::string lookupPortOwnerProc(int port, std::string_view network);

// RFC 4180 records: comma separated, double-quote quoting with doubled quotes inside, line
// breaks allowed inside quotes, CRLF or LF line ends, blank lines skipped, any number of fields
// per record, no trimming. Reading stops at the first malformed record (a bare quote in an
// unquoted field, text after a closing quote, a quote never closed), which is left out.
std::vector<std::vector<std::string>> readCSV(std::string_view data);

// The image name in tasklist /FO CSV /NH output ("Image Name","PID","Session Name",...): the
// trimmed first field of the first record whose second field is pid; empty when there is none,
// which is how tasklist's "no match" message reads in every language.
std::string tasklistImageName(std::string_view output, int pid);

// The inodes of the sockets in a /proc/net/{udp,udp6,tcp,tcp6} table bound to the local port;
// with listening_only, only those in the TCP listening state.
std::vector<uint64_t> procNetInodes(std::string_view table, int port, bool listening_only);

}  // namespace movra::winnet
