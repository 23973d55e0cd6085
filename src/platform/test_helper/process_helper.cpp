// A program for the process tests, the same on every system:
//   process_helper echo-args ARG...    each argument followed by a NUL byte, on standard output
//   process_helper write OUT ERR CODE  OUT on standard output, ERR on standard error, exit CODE
//   process_helper write-hex OUT ERR   the bytes OUT and ERR (in hexadecimal) on the two streams
//   process_helper spew N              N bytes on each stream, in turns (see SpewByte)
//   process_helper sleep MS            sleeps, then exits 0
//   process_helper touch FILE          writes "started" to FILE (for starts without streams)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

// Byte i of stream s (1 or 2) of spew: a period that no power-of-two buffer size divides.
char SpewByte(size_t i, int s) {
  return static_cast<char>('a' + (i + static_cast<size_t>(s)) % 23);
}

void Write(std::FILE* f, const std::string& s) { std::fwrite(s.data(), 1, s.size(), f); }

// Bytes that no command line can carry as text (they are not UTF-8).
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  movra::platform::InitStdStreams();
  const std::vector<std::string> args = movra::platform::ProcessArgs(argc, argv);
  if (args.empty()) {
    return 2;
  }
  const std::string& mode = args[0];
  if (mode == "echo-args") {
    for (size_t i = 1; i < args.size(); ++i) {
      Write(stdout, args[i]);
      std::fputc('\0', stdout);
    }
    return 0;
  }
  if (mode == "write" && args.size() == 4) {
    Write(stdout, args[1]);
    Write(stderr, args[2]);
    std::fflush(stdout);
    std::fflush(stderr);
    return std::atoi(args[3].c_str());  // NOLINT(cert-err34-c)
  }
  if (mode == "write-hex" && args.size() == 3) {
    Write(stdout, FromHex(args[1]));
    Write(stderr, FromHex(args[2]));
    return 0;
  }
  if (mode == "spew" && args.size() == 2) {
    const size_t n = std::strtoull(args[1].c_str(), nullptr, 10);
    constexpr size_t kChunk = 8192;
    std::string chunk;
    for (size_t at = 0; at < n; at += kChunk) {
      for (int s = 1; s <= 2; ++s) {
        chunk.clear();
        for (size_t i = at; i < n && i < at + kChunk; ++i) {
          chunk.push_back(SpewByte(i, s));
        }
        std::FILE* f = s == 1 ? stdout : stderr;
        Write(f, chunk);
        std::fflush(f);
      }
    }
    return 0;
  }
  if (mode == "touch" && args.size() == 2) {
    std::FILE* f = std::fopen(args[1].c_str(), "wb");  // test paths are ASCII
    if (f == nullptr) {
      return 1;
    }
    Write(f, "started");
    return std::fclose(f) == 0 ? 0 : 1;
  }
  if (mode == "sleep" && args.size() == 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[1].c_str())));  // NOLINT
    return 0;
  }
  return 2;
}
