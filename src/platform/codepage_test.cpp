#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace movra::platform {
namespace {

struct CodePageCase {
  unsigned code_page;
  std::string bytes;
  std::string want;
};

// The letters of Turkish and German system messages in their OEM code pages.
std::vector<CodePageCase> LetterCases() {
  return {
      {857, "\x9F\x8D\xA7\x98\x81\x94\x87", "şığİüöç"},
      {857, "\x9E\xA6\x9A\x99\x80", "ŞĞÜÖÇ"},
      {857,
       "\x99\xA7"
       "e bulunamad\x8D.\r\n",
       "Öğe bulunamadı.\r\n"},
      {857,
       "B\x98LG\x98: Belirtilen \x94l\x87\x81tlerle e\x9Fle\x9F"
       "en g\x94rev yok.",
       "BİLGİ: Belirtilen ölçütlerle eşleşen görev yok."},
      {850, "\x84\x94\x81\xE1\x8E\x99\x9A", "äöüßÄÖÜ"},
      {850, "ausgef\x81hrt. St\x84ndige Routen", "ausgeführt. Ständige Routen"},
      {850, "plain ASCII,\t\"quoted\"\r\n", "plain ASCII,\t\"quoted\"\r\n"},
      {857, "", ""},
  };
}

TEST(CodePageTest, TurkishAndGermanLettersBecomeUTF8) {
  for (const CodePageCase& c : LetterCases()) {
    SCOPED_TRACE(Sprintf("code page %d: %q", c.code_page, c.want));
    EXPECT_EQ(DecodeCodePageTable(c.bytes, c.code_page), c.want);
    // On Windows the system's conversion, on other systems the same tables.
    EXPECT_EQ(CodePageToUTF8(c.bytes, c.code_page), c.want);
  }
}

TEST(CodePageTest, BuiltInTablesAgreeWithTheSystemOnEveryByte) {
  for (const unsigned code_page : {850U, 857U}) {
    for (int b = 0x80; b <= 0xFF; ++b) {
      SCOPED_TRACE(Sprintf("code page %d byte %x", code_page, b));
      const std::string byte(1, static_cast<char>(b));
      const std::optional<std::string> table = DecodeCodePageTable(byte, code_page);
      ASSERT_TRUE(table);
      EXPECT_NE(*table, byte);   // never passed on as a stray byte
      if (*table != "\uFFFD") {  // positions the code page leaves undefined may differ
        EXPECT_EQ(CodePageToUTF8(byte, code_page), table);
      }
    }
  }
}

TEST(CodePageTest, UnknownCodePagesHaveNoTable) {
  EXPECT_EQ(DecodeCodePageTable("\x80", 12345), std::nullopt);
  EXPECT_EQ(DecodeCodePageTable("abc", 437), std::nullopt);
}

std::string Hex(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    out += Sprintf("%02x", static_cast<unsigned char>(c));
  }
  return out;
}

std::string Helper() {
  auto exe = ExecutablePath();
  EXPECT_TRUE(exe.has_value());
  return path::Join(path::Dir(exe.value_or("")), MOVRA_PROCESS_HELPER);
}

// A program that writes "Öğe bulunamadı." in code page 857 (a Turkish netsh's message): passed on
// byte for byte when asked, converted from the console code page when run as a system command.
// The Windows build also runs this with the console code page of a Turkish and a German system.
TEST(CodePageTest, ConsoleProgramOutputIsConvertedOnlyWhenAsked) {
  const std::string out =
      "\x99\xA7"
      "e bulunamad\x8D.\r\n";
  const std::string err = "ung\x81ltig";
  const std::vector<std::string> args = {"write-hex", Hex(out), Hex(err)};

  auto bytes = RunProcess(Context::Background(), Helper(), args);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(bytes->stdout_data, out);
  EXPECT_EQ(bytes->stderr_data, err);

  auto text = RunProcess(Context::Background(), Helper(), args,
                         {.output_encoding = OutputEncoding::kConsole});
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(text->stdout_data, ConsoleOutputToUTF8(out));
  EXPECT_EQ(text->stderr_data, ConsoleOutputToUTF8(err));
  // The runs for a Turkish and a German system name the code page their console must have.
  if (std::optional<std::string> pinned = Getenv("MOVRA_TEST_CONSOLE_CODE_PAGE")) {
    EXPECT_EQ(std::to_string(ConsoleCodePage()), *pinned);
  }
  switch (ConsoleCodePage()) {
    case kCodePageUTF8:
      EXPECT_EQ(text->stdout_data, out);
      break;
    case 857:
      EXPECT_EQ(text->stdout_data, "Öğe bulunamadı.\r\n");
      EXPECT_EQ(text->stderr_data, "ungültig");
      break;
    case 850:
      EXPECT_EQ(text->stderr_data, "ungültig");
      break;
    default:
      EXPECT_EQ(text->stdout_data, CodePageToUTF8(out, ConsoleCodePage()));
  }
}

}  // namespace
}  // namespace movra::platform
