/*
 * Checks the parsers and the command-based lookup against fixed text, so that results do not
 * depend on what runs on the machine. The parser tests feed literal netstat, CSV, tasklist and
 * /proc/net samples straight to the functions. FakeCommandsTest instead writes scripts named
 * netstat and tasklist into a temporary directory, puts it first on PATH and lets the lookup start
 * them as real processes. The scripts print netstat.txt and tasklist.txt, and the marker files
 * netstat.fail, tasklist.fail and tasklist.hang make them fail or stall, so a test steers them by
 * writing files. PATH belongs to the whole test process and has to be put back afterwards.
 */
#include "winnet/port_owner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "testutil/temp_dir.h"

namespace movra::winnet {
namespace {

// Decides the script language and the PATH separator of the fake commands.
bool OnWindows() { return path::NativeStyle() == path::Style::kWindows; }

// UTF-8 text as a console program of this system writes it (in its console code page); nullopt
// when that code page has no built-in table or lacks a letter.
std::optional<std::string> InConsoleCodePage(std::string_view text) {
  // There is only a decoder to work with, so encoding is done by search: each letter is compared
  // with what the bytes 0x80 to 0xFF decode to. This fits code pages with one byte per letter.
  const unsigned code_page = platform::ConsoleCodePage();
  if (code_page == platform::kCodePageUTF8) {
    return std::string(text);
  }
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // ASCII is copied unchanged, without a search.
    if (c < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    size_t size = 1;
    std::string letter;
    // Written back as UTF-8 so it can be compared directly with the decoder's result; size tells
    // how many bytes of text the letter took.
    unicode::AppendRune(letter, unicode::DecodeRune(text, i, &size));
    i += size;
    bool found = false;
    // b is an int because an unsigned char could never exceed 0xFF and the loop would not end for
    // a missing letter.
    for (int b = 0x80; b <= 0xFF && !found; ++b) {
      const std::string byte(1, static_cast<char>(b));
      if (platform::DecodeCodePageTable(byte, code_page) == letter) {
        out += byte;
        found = true;
      }
    }
    if (!found) {
      // One missing letter gives up the whole text, since a substitute would change the name the
      // test expects back.
      return std::nullopt;
    }
  }
  return out;
}

// netstat -ano as Windows prints it.
constexpr std::string_view kNetstat =
    "\r\n"
    "Active Connections\r\n"
    "\r\n"
    "  Proto  Local Address          Foreign Address        State           PID\r\n"
    "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1000\r\n"
    "  TCP    127.0.0.1:53           0.0.0.0:0              LISTENING       4321\r\n"
    "  TCP    [::]:445               [::]:0                 LISTENING       4\r\n"
    "  UDP    0.0.0.0:53             *:*                                    4321\r\n"
    "  UDP    [::]:5353              *:*                                    2020\r\n";

// Each case is one netstat text with the port and network asked for. A want of 0 means that no
// line may be accepted.
TEST(ParseNetstatOwnerTest, Cases) {
  // The TCP and UDP holders of port 53 told apart.
  const std::string apart =
      "  TCP    127.0.0.1:53     0.0.0.0:0    LISTENING    1111\r\n"
      "  UDP    0.0.0.0:53       *:*                       2222\r\n";
  struct Case {
    std::string name;
    std::string output;
    int port;
    std::string network;
    int want;
  };
  // Several cases put unusable lines before a good one to show that the search goes on: PIDs
  // "abc", 0 and -3 are passed over until 8 is found. In apart the TCP line comes first, so an
  // empty or "any" network gives 1111 and "udp6" gives 2222.
  const std::vector<Case> cases = {
      {"udp line", std::string(kNetstat), 53, "udp", 4321},
      {"tcp line", std::string(kNetstat), 53, "tcp", 4321},
      {"udp only", apart, 53, "udp", 2222},
      {"tcp only", apart, 53, "tcp", 1111},
      {"no filter takes the first line", apart, 53, "", 1111},
      {"any", apart, 53, " ANY ", 1111},
      {"fourth character ignored", apart, 53, "udp6", 2222},
      {"upper case and blanks", apart, 53, "  TCP4\t", 1111},
      {"short filter matches nothing", apart, 53, "u", 0},
      {"unknown network", apart, 53, "sctp", 0},
      {"ipv6 local address", std::string(kNetstat), 445, "tcp", 4},
      {"5353 is not 53", "  UDP    [::]:5353   *:*   2020\n", 53, "udp", 0},
      {"5353 itself", std::string(kNetstat), 5353, "", 2020},
      {"53 is not 5353", "  UDP    0.0.0.0:53   *:*   2020\n", 5353, "udp", 0},
      {"port compared as a number", "  UDP    0.0.0.0:053   *:*   77\n", 53, "udp", 77},
      {"tcp line with four fields skipped",
       "  TCP    127.0.0.1:53   0.0.0.0:0   4321\n"
       "  TCP    127.0.0.1:53   0.0.0.0:0   LISTENING   99\n",
       53, "tcp", 99},
      {"udp line with three fields skipped", "  UDP    0.0.0.0:53   *:*\n", 53, "", 0},
      {"connection from the port counts",
       "  TCP    10.0.0.2:53   10.0.0.9:40000   ESTABLISHED   5\n", 53, "tcp", 5},
      {"protocol in lower case", "  udp    0.0.0.0:53   *:*   6\n", 53, "udp", 6},
      {"not a protocol", "  RAW    0.0.0.0:53   *:*   6\n", 53, "", 0},
      {"pid not a number, then a good line",
       "  UDP 0.0.0.0:53 *:* abc\n  UDP 0.0.0.0:53 *:* 0\n  UDP 0.0.0.0:53 *:* -3\n"
       "  UDP 127.0.0.1:53 *:* 8\n",
       53, "udp", 8},
      {"local address without port", "  UDP    0.0.0.0   *:*   6\n", 53, "", 0},
      {"too many colons", "  UDP    ::1:53   *:*   6\n", 53, "", 0},
      {"port zero", std::string(kNetstat), 0, "", 0},
      {"negative port", "  UDP 0.0.0.0:-1 *:* 6\n", -1, "", 0},
      {"empty output", "", 53, "", 0},
  };
  for (const Case& c : cases) {
    // The case name is printed on failure, because all cases share this one line.
    EXPECT_EQ(ParseNetstatOwner(c.output, c.port, c.network), c.want) << c.name;
  }
}

// Compares complete record lists, so a lost empty field or an extra record fails as well as a
// wrong value.
TEST(ReadCsvTest, Cases) {
  using Records = std::vector<std::vector<std::string>>;
  struct Case {
    std::string name;
    std::string input;
    Records want;
  };
  // The malformed cases place a good record before the bad one, and some a good one after it:
  // "a\nb\"c\nd\n" must give only {"a"}, which shows that earlier records are kept and reading
  // does not resume. In "a,\"b\"\r" the lone "\r" at the end of the data must go, or it would
  // count as text after the closing quote.
  const std::vector<Case> cases = {
      {"tasklist line",
       "\"svchost.exe\",\"1234\",\"Services\",\"0\",\"12,345 K\"\r\n",
       {{"svchost.exe", "1234", "Services", "0", "12,345 K"}}},
      {"doubled quotes", "a,\"say \"\"hi\"\"\",\"\"\"\"\n", {{"a", "say \"hi\"", "\""}}},
      {"line break inside quotes", "\"two\r\nlines\",x\nnext\n", {{"two\nlines", "x"}, {"next"}}},
      {"blank lines skipped", "\n\r\na,b\n\n\nc\n", {{"a", "b"}, {"c"}}},
      {"any number of fields", "a\nb,c,d\n,\n", {{"a"}, {"b", "c", "d"}, {"", ""}}},
      {"no trimming", " a , b \n", {{" a ", " b "}}},
      {"last line without line end", "a,\"b\"\r", {{"a", "b"}}},
      {"empty quoted field", "\"\",x", {{"", "x"}}},
      {"bare quote stops reading", "a\nb\"c\nd\n", {{"a"}}},
      {"quote after blank is bare", "ok\n \"a\"\n", {{"ok"}}},
      {"text after closing quote", "ok\n\"x\"y,z\nw\n", {{"ok"}}},
      {"quote never closed", "ok\n\"open,\nstill\n", {{"ok"}}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readCSV(c.input), c.want) << c.name;
  }
}

// tasklist /FI "PID eq N" /FO CSV /NH as English, Turkish and German Windows print it (after
// conversion to UTF-8), with a match and without.
TEST(TasklistImageNameTest, Cases) {
  struct Case {
    std::string name;
    std::string output;
    int pid;
    std::string want;
  };
  // The message with a comma splits into two fields, but the second is "really" and not the PID,
  // so it is no match. In the malformed case the reader stops at "broken", so the good row after
  // it is never reached and the answer is empty.
  const std::vector<Case> cases = {
      {"English match", "\"svchost.exe\",\"4321\",\"Services\",\"0\",\"12,345 K\"\r\n", 4321,
       "svchost.exe"},
      {"Turkish match", "\"svchost.exe\",\"4321\",\"Services\",\"0\",\"12.345 K\"\r\n", 4321,
       "svchost.exe"},
      {"German match", "\"dnsmasq.exe\",\"812\",\"Console\",\"1\",\"5.120 K\"\r\n", 812,
       "dnsmasq.exe"},
      {"Turkish name", "\"Ağ Geçidi İşlemi.exe\",\"7\",\"Console\",\"1\",\"1.024 K\"\r\n", 7,
       "Ağ Geçidi İşlemi.exe"},
      {"English no match", "INFO: No tasks are running which match the specified criteria.\r\n",
       4321, ""},
      {"Turkish no match", "BİLGİ: Belirtilen ölçütlerle eşleşen görev yok.\r\n", 4321, ""},
      {"German no match",
       "INFORMATION: Es werden keine Aufgaben mit den angegebenen Kriterien ausgeführt.\r\n", 4321,
       ""},
      {"message with a comma", "INFO: nothing, really\r\n", 4321, ""},
      {"message before the row", "info: no tasks\r\n\"late.exe\",\"1\"\r\n", 1, "late.exe"},
      {"row of another process", "\"other.exe\",\"43210\",\"Services\",\"0\",\"1 K\"\r\n", 4321,
       ""},
      {"blank name skipped", "\"\",\"2\"\r\n\"  dns.exe \",\" 2 \"\r\n", 2, "dns.exe"},
      {"malformed", "\"broken\"x\r\n\"after.exe\",\"1\"\r\n", 1, ""},
      {"nothing", "", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tasklistImageName(c.output, c.pid), c.want);
  }
}

TEST(ProcNetInodesTest, Cases) {
  // Port 53 is 0035 and 5353 is 14E9. The rows differ in state (0A listening, 01 connected, 0a
  // listening in lower case, 06 with inode 0), so each one tests a different condition.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:0035 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        "
      "0 222 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 00000000:14E9 00000000:0000 0a 00000000:00000000 00:00000000 00000000     0        "
      "0 333 1 0000000000000000 100 0 0 10 0\n"
      "   3: 0100007F:0035 0100007F:D432 06 00000000:00000000 03:00000000 00000000     0        "
      "0 0 3 0000000000000000\n";
  // The address has 32 hexadecimal digits here; the port is still what follows the last colon.
  // State 07 is not the listening one.
  const std::string udp6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "  7: 00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 07 "
      "00000000:00000000 00:00000000 00000000     0        0 444 2 0000000000000000 0\n";
  // Only inode 111 is both on port 53 and listening.
  EXPECT_EQ(procNetInodes(tcp, 53, true), std::vector<uint64_t>{111});
  // Without the state test the connected row 222 joins in, while the fourth row stays out because
  // its inode is 0.
  EXPECT_EQ(procNetInodes(tcp, 53, false), (std::vector<uint64_t>{111, 222}));
  // The state is written "0a" in this row, so the comparison must ignore case.
  EXPECT_EQ(procNetInodes(tcp, 5353, true), std::vector<uint64_t>{333});
  EXPECT_EQ(procNetInodes(tcp, 80, true), std::vector<uint64_t>{});
  // UDP tables are read without the state test; with it this row would be dropped.
  EXPECT_EQ(procNetInodes(udp6, 53, false), std::vector<uint64_t>{444});
  EXPECT_EQ(procNetInodes(udp6, 5353, false), std::vector<uint64_t>{});
}

// Puts fake netstat and tasklist programs first on the search path.
class FakeCommandsTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Kept as an optional, so that TearDown can tell an unset PATH from an empty one.
    old_path_ = platform::Getenv("PATH");
    const std::string sep = OnWindows() ? ";" : ":";
    // The old entries stay behind the new one because the scripts themselves need programs such as
    // cat, sleep and ping. If this fails the test must stop, or the system's own netstat might
    // answer.
    ASSERT_TRUE(platform::Setenv("PATH", dir_ + sep + old_path_.value_or("")));
    // A default for all tests. There is none for tasklist.txt, which each test writes to suit its
    // case.
    WriteFile("netstat.txt", kNetstat);
    if (OnWindows()) {
      // Exit code 9 on an unexpected argument makes the lookup fail, so the tests also check the
      // command line that is passed.
      AddCommand("netstat.cmd",
                 "@echo off\r\n"
                 "if not \"%~1\"==\"-ano\" exit /b 9\r\n"
                 "if exist \"" +
                     In("netstat.fail") +
                     "\" exit /b 1\r\n"
                     "type \"" +
                     In("netstat.txt") + "\"\r\n");
      // %~2 strips the quotes, so the filter must arrive as one argument. The PID is fixed at
      // 4321, the holder of port 53 in kNetstat; asking for another one fails. The ping serves as
      // a delay of about half a minute.
      AddCommand("tasklist.cmd",
                 "@echo off\r\n"
                 "if not \"%~1\"==\"/FI\" exit /b 9\r\n"
                 "if not \"%~2\"==\"PID eq 4321\" exit /b 9\r\n"
                 "if not \"%~3\"==\"/FO\" exit /b 9\r\n"
                 "if not \"%~4\"==\"CSV\" exit /b 9\r\n"
                 "if not \"%~5\"==\"/NH\" exit /b 9\r\n"
                 "if exist \"" +
                     In("tasklist.hang") +
                     "\" ping -n 30 127.0.0.1 >nul\r\n"
                     "if exist \"" +
                     In("tasklist.fail") +
                     "\" (echo boom& exit /b 1)\r\n"
                     "type \"" +
                     In("tasklist.txt") + "\"\r\n");
    } else {
      // The argument count is checked too, so an extra argument after -ano is refused.
      AddCommand("netstat",
                 "#!/bin/sh\n"
                 "[ \"$#\" = 1 ] && [ \"$1\" = -ano ] || exit 9\n"
                 "[ -e '" +
                     In("netstat.fail") +
                     "' ] && exit 1\n"
                     "exec cat '" +
                     In("netstat.txt") + "'\n");
      // With exec the sleep takes the place of the shell, so the process that was started is
      // itself the one that hangs. The failing branch prints "boom" first, to show that output of
      // a failed run is not taken for an answer.
      AddCommand("tasklist",
                 "#!/bin/sh\n"
                 "[ \"$#\" = 5 ] && [ \"$1\" = /FI ] && [ \"$2\" = 'PID eq 4321' ] && "
                 "[ \"$3\" = /FO ] && [ \"$4\" = CSV ] && [ \"$5\" = /NH ] || exit 9\n"
                 "[ -e '" +
                     In("tasklist.hang") +
                     "' ] && exec sleep 30\n"
                     "[ -e '" +
                     In("tasklist.fail") +
                     "' ] && { echo boom; exit 1; }\n"
                     "exec cat '" +
                     In("tasklist.txt") + "'\n");
    }
  }
  void TearDown() override {
    // Puts PATH back before the base class tears down its part, the reverse of the order in SetUp.
    if (old_path_) {
      EXPECT_TRUE(platform::Setenv("PATH", *old_path_));
    } else {
      EXPECT_TRUE(platform::Unsetenv("PATH"));
    }
    TempDirTest::TearDown();
  }

  void WriteFile(const std::string& name, std::string_view text) {
    // Binary mode keeps "\r\n" and code page bytes exactly as given. Truncating lets a test write
    // the same file again between two lookups.
    std::ofstream out(path::ToFs(In(name)), std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << name;
  }
  void AddCommand(const std::string& name, const std::string& script) {
    WriteFile(name, script);
    // The shell scripts need the execute permission to be started by name.
    std::filesystem::permissions(path::ToFs(In(name)), std::filesystem::perms::owner_all);
  }

  std::optional<std::string> old_path_;
};

TEST_F(FakeCommandsTest, NetstatAndTasklistAnswer) {
  WriteFile("tasklist.txt", "\"svchost.exe\",\"4321\",\"Services\",\"0\",\"12,345 K\"\r\n");
  // In kNetstat the TCP and the UDP line for port 53 name the same process, so both networks give
  // one answer.
  EXPECT_EQ(lookupPortOwnerNetstat(53, "udp"), "PID 4321 (svchost.exe)");
  EXPECT_EQ(lookupPortOwnerNetstat(53, "tcp"), "PID 4321 (svchost.exe)");
  EXPECT_EQ(lookupProcessName(Context::Background(), 4321), "svchost.exe");
  // Nobody on the port, or a port that cannot be: no answer.
  EXPECT_EQ(lookupPortOwnerNetstat(54, ""), "");
  // The port range is checked before any command runs, so these two do not depend on the fake
  // programs.
  EXPECT_EQ(lookupPortOwnerNetstat(0, ""), "");
  EXPECT_EQ(lookupPortOwnerNetstat(65536, ""), "");
}

// The steps build on one another, as the marker files stay once written: first tasklist has no
// match, then it fails, and last netstat fails too.
TEST_F(FakeCommandsTest, ShorterAnswersWhenTasklistKnowsNothing) {
  WriteFile("tasklist.txt", "INFO: No tasks are running which match the specified criteria.\r\n");
  EXPECT_EQ(lookupPortOwnerNetstat(53, "udp"), "PID 4321");
  WriteFile("tasklist.fail", "");
  EXPECT_EQ(lookupProcessName(Context::Background(), 4321), "");
  EXPECT_EQ(lookupPortOwnerNetstat(53, "udp"), "PID 4321");
  // Without netstat there is no process number at all, so the answer is empty and not a shortened
  // one.
  WriteFile("netstat.fail", "");
  EXPECT_EQ(lookupPortOwnerNetstat(53, "udp"), "");
}

// The Windows build also runs this with the console code page of a Turkish and a German system,
// where tasklist writes in code page 857 or 850.
TEST_F(FakeCommandsTest, LocalizedTasklistAnswersReadInTheConsoleCodePage) {
  struct Case {
    std::string name;
    std::string tasklist;  // as UTF-8
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Turkish image name", "\"Ağ Geçidi İşlemi.exe\",\"4321\",\"Console\",\"1\",\"1.024 K\"\r\n",
       "PID 4321 (Ağ Geçidi İşlemi.exe)"},
      {"German image name", "\"Größenänderung.exe\",\"4321\",\"Console\",\"1\",\"5.120 K\"\r\n",
       "PID 4321 (Größenänderung.exe)"},
      {"Turkish no match", "BİLGİ: Belirtilen ölçütlerle eşleşen görev yok.\r\n", "PID 4321"},
      {"German no match",
       "INFORMATION: Es werden keine Aufgaben mit den angegebenen Kriterien ausgeführt.\r\n",
       "PID 4321"},
  };
  // Counts the cases that really ran, so that skipping all of them cannot pass unnoticed where a
  // code page was set on purpose.
  int checked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake tasklist prints these bytes as they are, so the expected UTF-8 name only comes back
    // if the lookup decodes the output from the console code page.
    const std::optional<std::string> written = InConsoleCodePage(c.tasklist);
    if (!written) {
      continue;  // this console code page cannot write these letters
    }
    ++checked;
    WriteFile("tasklist.txt", *written);
    EXPECT_EQ(lookupPortOwnerNetstat(53, "udp"), c.want);
  }
  // The runs for a Turkish and a German system name their code page: its own language's cases
  // can always be written.
  if (platform::Getenv("MOVRA_TEST_CONSOLE_CODE_PAGE")) {
    // Each language has two cases, an image name and a "no match" message.
    EXPECT_GE(checked, 2);
  }
}

TEST_F(FakeCommandsTest, GivesUpOnAHangingTasklist) {
  // The 4-second bound covers both commands, whatever the caller's deadline.
  WriteFile("tasklist.txt", "\"never.exe\"\r\n");
  // The fake now stalls for about 30 seconds, far beyond the limit. Netstat has answered by then,
  // so the number is known and only the name is lost.
  WriteFile("tasklist.hang", "");
  EXPECT_EQ(lookupPortOwnerNetstat(53, "udp"), "PID 4321");
}

}  // namespace
}  // namespace movra::winnet
