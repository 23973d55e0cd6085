#include "activation/activation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_mutex.h"
#include "platform/path.h"
#include "testutil/temp_dir.h"

namespace movra::activation {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// Twenty hexadecimal digits, a key the manager accepts. Expected file names are built from the
// same constant.
constexpr std::string_view kKey = "0123456789abcdef0123";

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as "", so
// the comparison in the test reports it.
std::string ReadText(const std::string& p) {
  std::ifstream in(path::ToFs(p), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole content. The parent folder must exist already, because an output stream does
// not create one.
void WriteText(const std::string& p, std::string_view text) {
  std::ofstream out(path::ToFs(p), std::ios::binary | std::ios::trunc);
  out << text;
}

// Success becomes "", so a single comparison checks both the outcome and the message.
std::string ErrText(const Status& st) { return st ? "" : st.error().Text(); }

// ---- Hint files

class HintTest : public testutil::TempDirTest {
 protected:
  // The manager holds nothing but the folder name, so several of them made in one test work on the
  // same hints.
  Manager Hints() const { return New(In("run")); }
  // The name is spelled out here instead of asking hintPath, so a change of the naming scheme
  // makes these tests fail.
  std::string HintFile() const { return In("run/MovraDNS-" + std::string(kKey) + ".runtime.json"); }
};

TEST_F(HintTest, WriteIsCompactOrderedPrivateAndLeavesNoTemporaryFile) {
  const Manager m = Hints();
  ASSERT_TRUE(m.Write(kKey, "  http://127.0.0.1:19850 \n", 4321));
  // An exact comparison: pid comes first, there is no white space between members, and the blanks
  // and line end around the URL given above are gone.
  EXPECT_EQ(ReadText(HintFile()), R"({"pid":4321,"ui_url":"http://127.0.0.1:19850"})");
  // The listing holds the final name alone, which shows that the file used for the rename does not
  // stay behind.
  EXPECT_EQ(List(In("run")),
            std::vector<std::string>{"MovraDNS-" + std::string(kKey) + ".runtime.json"});
  // The permission bits are compared under POSIX paths only: 0700 for the folder and 0600 for the
  // file.
  if (path::NativeStyle() == path::Style::kPosix) {
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::status(path::ToFs(In("run"))).permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_EQ(fs::status(path::ToFs(HintFile())).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }

  // A new owner replaces the hint.
  ASSERT_TRUE(m.Write(kKey, "http://localhost:20000", 99));
  auto hint = m.Read(kKey);
  ASSERT_TRUE(hint) << hint.error().Text();
  EXPECT_EQ(hint->pid, 99);
  EXPECT_EQ(hint->ui_url, "http://localhost:20000");
  // The second Write took over the same file name, so the count stays at one.
  EXPECT_THAT(List(In("run")), SizeIs(1));
}

TEST_F(HintTest, BadArgumentsAreRefusedBeforeAnyFileAccess) {
  const Manager m = Hints();
  struct Case {
    std::string key, url;
    int64_t pid;
    std::string want;
  };
  // Each row has one bad argument. The last four keys contain a character that is no hexadecimal
  // digit; in "abcdefg" it is just the final g. A blank key has a text of its own.
  const std::vector<Case> cases = {
      {std::string(kKey), " \t", 1, "kontrol paneli adresi boş olamaz"},
      {std::string(kKey), "http://127.0.0.1:19850", 0, "geçersiz süreç kimliği"},
      {std::string(kKey), "http://127.0.0.1:19850", -5, "geçersiz süreç kimliği"},
      {"  ", "http://127.0.0.1:19850", 1, "örnek anahtarı boş olamaz"},
      {"../0123abcd", "http://127.0.0.1:19850", 1, "geçersiz örnek anahtarı"},
      {"ab/cd", "http://127.0.0.1:19850", 1, "geçersiz örnek anahtarı"},
      {"ab\\cd", "http://127.0.0.1:19850", 1, "geçersiz örnek anahtarı"},
      {"abcdefg", "http://127.0.0.1:19850", 1, "geçersiz örnek anahtarı"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.url);
    EXPECT_EQ(ErrText(m.Write(c.key, c.url, c.pid)), c.want);
    // Picks the rows about the key by a word of their message. Read, Remove and Activate take the
    // key too and must refuse it with the same text as Write; the rows about URL and pid do not
    // apply to them.
    if (c.want.find("anahtar") != std::string::npos) {
      auto r = m.Read(c.key);
      EXPECT_EQ(r ? "" : r.error().Text(), c.want);
      EXPECT_EQ(ErrText(m.Remove(c.key, 1)), c.want);
      EXPECT_EQ(ErrText(m.Activate(c.key)), c.want);
    }
  }
  // Not even the folder was made.
  EXPECT_FALSE(std::filesystem::exists(path::ToFs(In("run"))));
  // Upper-case digits are a key like any other, and surrounding white space is dropped.
  ASSERT_TRUE(m.Write(" ABCDEF0123 ", "http://127.0.0.1:19850", 1));
  // The file name carries the trimmed key in the case it was given.
  EXPECT_TRUE(std::filesystem::exists(path::ToFs(In("run/MovraDNS-ABCDEF0123.runtime.json"))));
}

TEST_F(HintTest, ReadTakesMemberNamesInAnyCaseAndRefusesBrokenHints) {
  const Manager m = Hints();
  std::filesystem::create_directories(path::ToFs(In("run")));
  struct Case {
    std::string content;
    std::string want_error;  // empty: reads as pid 7 and the URL below
  };
  const std::vector<Case> cases = {
      {R"({"PID":7,"Ui_Url":" http://127.0.0.1:19850 ","extra":[1,2]})", ""},
      {R"({"pid":3,"pid":7,"ui_url":" http://127.0.0.1:19850 "})", ""},
      {R"({"pid":7,"ui_url":"http://127.0.0.1:19850")", "çalışan MovraDNS örneği bilgisi geçersiz"},
      {R"({"pid":"7","ui_url":"http://127.0.0.1:19850"})",
       "çalışan MovraDNS örneği bilgisi geçersiz"},
      {R"({"pid":7.5,"ui_url":"http://127.0.0.1:19850"})",
       "çalışan MovraDNS örneği bilgisi geçersiz"},
      {R"([7,"http://127.0.0.1:19850"])", "çalışan MovraDNS örneği bilgisi geçersiz"},
      {"", "çalışan MovraDNS örneği bilgisi geçersiz"},
      {R"({"pid":0,"ui_url":"http://127.0.0.1:19850"})", "çalışan MovraDNS örneği bilgisi eksik"},
      {R"({"pid":7,"ui_url":"  "})", "çalışan MovraDNS örneği bilgisi eksik"},
      {R"({"pid":7})", "çalışan MovraDNS örneği bilgisi eksik"},
      {"null", "çalışan MovraDNS örneği bilgisi eksik"},
      // Nesting far beyond any hint, in a member that is otherwise ignored: once a crash, as
      // the JSON library copied it recursively.
      {R"({"extra":)" + std::string(100000, '[') + std::string(100000, ']') +
           R"(,"pid":7,"ui_url":"http://127.0.0.1:19850"})",
       "çalışan MovraDNS örneği bilgisi geçersiz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 80));
    WriteText(HintFile(), c.content);
    auto hint = m.Read(kKey);
    if (!c.want_error.empty()) {
      EXPECT_EQ(hint ? "" : hint.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(hint) << hint.error().Text();
    EXPECT_EQ(hint->pid, 7);
    EXPECT_EQ(hint->ui_url, " http://127.0.0.1:19850 ");  // as stored
  }

  std::filesystem::remove(path::ToFs(HintFile()));
  auto missing = m.Read(kKey);
  EXPECT_EQ(missing ? "" : missing.error().Text(), "çalışan MovraDNS örneği bulunamadı");
  std::filesystem::create_directory(path::ToFs(HintFile()));
  auto unreadable = m.Read(kKey);
  EXPECT_EQ(unreadable ? "" : unreadable.error().Text(),
            "çalışan MovraDNS örneği bilgisi okunamadı");
}

TEST_F(HintTest, RemoveTakesOnlyItsOwnHint) {
  const Manager m = Hints();
  // Removing a hint that does not exist is a success, so a caller need not check first.
  EXPECT_TRUE(m.Remove(kKey, 10));  // nothing there

  ASSERT_TRUE(m.Write(kKey, "http://127.0.0.1:19850", 10));
  // A foreign pid is no error either; only the file's continued existence shows that nothing was
  // removed.
  EXPECT_TRUE(m.Remove(kKey, 11));
  EXPECT_TRUE(std::filesystem::exists(path::ToFs(HintFile())));
  EXPECT_TRUE(m.Remove(kKey, 10));
  EXPECT_FALSE(std::filesystem::exists(path::ToFs(HintFile())));

  // A file that is no hint belongs to nobody this process knows.
  WriteText(HintFile(), "not json");
  EXPECT_TRUE(m.Remove(kKey, 10));
  EXPECT_EQ(ReadText(HintFile()), "not json");
}

TEST(ManagerTest, BlankFolderMeansTheRuntimeFolder) {
  // Compared with the platform's own answer, as the folder depends on the system and the user.
  EXPECT_EQ(New("  ").dir(), platform::RuntimeDir());
}

// ---- URL checks

TEST(LoopbackBaseURLTest, AcceptsOnlyPlainLoopbackPanels) {
  struct Case {
    std::string url;
    std::string want;  // the base URL, or the error
  };
  const std::string invalid = "kontrol paneli adresi geçersiz";
  const std::string not_loopback = "kontrol paneli adresi loopback değil";
  const std::string bad_port = "kontrol paneli portu geçersiz";
  const std::vector<Case> cases = {
      {"http://127.0.0.1:19850", "http://127.0.0.1:19850"},
      {" http://127.0.0.1:19850/ \n", "http://127.0.0.1:19850"},
      {"HTTP://localhost:1024", "http://localhost:1024"},
      {"http://[::1]:65535/", "http://[::1]:65535"},
      {"https://127.0.0.1:19850", invalid},
      {"ftp://127.0.0.1:19850", invalid},
      {"127.0.0.1:19850", invalid},
      {"http://user@127.0.0.1:19850", invalid},
      {"http://user:pw@127.0.0.1:19850", invalid},
      {"http://127.0.0.1:19850/?x=1", invalid},
      {"http://127.0.0.1:19850?", invalid},
      {"http://127.0.0.1:19850/#top", invalid},
      {"http://127.0.0.1:19850/ui", invalid},
      {"http://127.0.0.1:19850//", invalid},
      {"http://127.0.0.1:ab", invalid},
      {"http://exa mple:19850", invalid},
      {"http://example.com:ab", invalid},
      {"http://example.com:19850", not_loopback},
      {"http://192.168.1.10:19850", not_loopback},
      {"http://127.0.0.2:19850", not_loopback},
      {"http://LOCALHOST:19850", not_loopback},
      {"http://[0:0:0:0:0:0:0:1]:19850", not_loopback},
      {"http://example.com/ui", not_loopback},
      {"http://127.0.0.1:80", bad_port},
      {"http://127.0.0.1:80/ui", bad_port},
      {"http://127.0.0.1", bad_port},
      {"http://127.0.0.1:", bad_port},
      {"http://127.0.0.1:1023", bad_port},
      {"http://127.0.0.1:65536", bad_port},
      {"http://127.0.0.1:99999999999999999999", bad_port},
  };
  for (const Case& c : cases) {
    auto got = loopbackBaseURL(c.url);
    // URL and error share one column, because none of the error texts could pass for a URL.
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.url;
  }
}

TEST(ReadLimitedTest, StopsAtTheLimitAndPassesErrorsOn) {
  size_t calls = 0;
  // Fills whatever buffer it is handed and never ends, so the exact length check below fails if
  // more than the limit is kept.
  const Reader endless = [&calls](std::span<char> buf) -> Result<size_t> {
    ++calls;
    std::fill(buf.begin(), buf.end(), 'x');
    return buf.size();
  };
  auto got = readLimited(endless, 100000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::string(100000, 'x'));
  const size_t calls_for_limit = calls;
  EXPECT_EQ(readLimited(endless, 0).value_or("?"), "");
  EXPECT_EQ(calls, calls_for_limit);  // nothing read for a zero limit

  // Two calls deliver one byte each and the third fails. The result must be the error and not the
  // two bytes that had arrived.
  int left = 2;
  const Reader failing = [&left](std::span<char> buf) -> Result<size_t> {
    if (left-- == 0) {
      return Fail("connection reset");
    }
    buf[0] = 'a';
    return size_t{1};
  };
  auto failed = readLimited(failing, 10);
  EXPECT_EQ(failed ? *failed : failed.error().Text(), "connection reset");
}

// ---- Activation against a real HTTP server on loopback

// A scripted control panel: every connection's request head is recorded and answered with the
// bytes answer() gives for it; an empty answer leaves the connection open and silent.
class FakePanel {
 public:
  using Answer = std::function<std::string(const std::string& request_head)>;

  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect at once.
  explicit FakePanel(Answer answer)
      : answer_(std::move(answer)),
        acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    // Has to come before run(): without a pending accept the context has no work and the thread
    // would end immediately.
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FakePanel() {
    // Stopping makes run() return, and the join then guarantees that no handler touches the
    // members while they are destroyed.
    ioc_.stop();
    thread_.join();
  }
  FakePanel(const FakePanel&) = delete;
  FakePanel& operator=(const FakePanel&) = delete;

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> Requests() const {
    // The panel's thread may be appending at this moment, hence the lock and the returned copy.
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // What one connection needs while operations on it are pending. The handlers share ownership, so
  // socket and buffers outlive the function that started the operation.
  struct Conn {
    explicit Conn(asio::io_context& ioc) : socket(ioc) {}
    tcp::socket socket;
    asio::streambuf in;
    std::string out;
  };

  void Accept() {
    auto conn = std::make_shared<Conn>(ioc_);
    acceptor_.async_accept(conn->socket, [this, conn](boost::system::error_code ec) {
      if (ec) {
        return;
      }
      // Waits for the next client before serving this one, so a silent connection does not block
      // later ones.
      Accept();
      asio::async_read_until(
          conn->socket, conn->in, "\r\n\r\n",
          [this, conn](boost::system::error_code rec, size_t n) {
            if (rec) {
              return;
            }
            // n ends just after the blank line, while the buffer may already hold bytes beyond it;
            // only the head is taken.
            std::string head(asio::buffers_begin(conn->in.data()),
                             asio::buffers_begin(conn->in.data()) + static_cast<std::ptrdiff_t>(n));
            {
              // Recorded before the answer is sent, so a client that has its answer finds its
              // request in Requests().
              std::lock_guard lock(mu_);
              requests_.push_back(head);
            }
            conn->out = answer_(head);
            if (conn->out.empty()) {
              // Keeps the socket open. Without this reference the connection would be destroyed
              // with the handler, and the client would see it close instead of waiting.
              silent_.push_back(conn);
              return;
            }
            asio::async_write(conn->socket, asio::buffer(conn->out),
                              [conn](boost::system::error_code, size_t) {
                                boost::system::error_code ignored;
                                // Ends the sending side after the last byte; an answer without
                                // Content-Length is complete only through this.
                                conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
                              });
          });
    });
  }

  Answer answer_;
  // Declared before the acceptor and the stored connections, so that it is destroyed after the
  // sockets that use it.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<Conn>> silent_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// extra holds complete header lines, each with its own line end, since the blank line follows it
// directly.
std::string Http(int status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
         "\r\n" + std::string(body);
}

// The token in this page, tok123, is the value expected in the header of the second request.
const std::string kPage =
    R"(<!doctype html><html><head><meta charset="utf-8"><meta name="movra-token" content="tok123"></head></html>)";

class ActivateTest : public HintTest {
 protected:
  // Serves page for "GET /" and open for the open-ui request.
  static FakePanel::Answer Panel(std::string page, std::string open) {
    return [page = std::move(page), open = std::move(open)](const std::string& head) {
      // The space after the slash ties the match to the root path; any other GET gets a 404.
      if (head.starts_with("GET / ")) {
        return page;
      }
      if (head.starts_with("POST /api/system/open-ui ")) {
        return open;
      }
      return Http(404, "");
    };
  }
  // Publishes a hint for the panel, activates it and returns the error text, "" on success. The
  // pid 77 plays no part in the exchange.
  std::string Activate(const FakePanel& panel, const std::string& host = "127.0.0.1") {
    const Manager m = Hints();
    EXPECT_TRUE(m.Write(kKey, "http://" + host + ":" + std::to_string(panel.Port()), 77));
    return ErrText(m.Activate(kKey));
  }
};

TEST_F(ActivateTest, FetchesTheTokenAndAsksThePanelToOpen) {
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    FakePanel panel(Panel(Http(200, kPage), Http(200, R"({"ok":true})")));
    EXPECT_EQ(Activate(panel, host), "") << host;
    const auto reqs = panel.Requests();
    ASSERT_THAT(reqs, SizeIs(2));
    // The Host header must repeat the name from the hint, "localhost" included, although the
    // connection itself goes to a literal address.
    const std::string authority = host + ":" + std::to_string(panel.Port());
    EXPECT_THAT(reqs[0], HasSubstr("\r\nHost: " + authority + "\r\n"));
    EXPECT_TRUE(reqs[1].starts_with("POST /api/system/open-ui HTTP/1.1\r\n")) << reqs[1];
    EXPECT_THAT(reqs[1], HasSubstr("\r\nX-Movra-Token: tok123\r\n"));
    // A POST without a body still has to announce its length.
    EXPECT_THAT(reqs[1], HasSubstr("\r\nContent-Length: 0\r\n"));
    EXPECT_THAT(reqs[1], HasSubstr("\r\nHost: " + authority + "\r\n"));
  }
}

TEST_F(ActivateTest, AnswersThatAreNotTheExpectedPageOrConsent) {
  const std::string no_token = "çalışan MovraDNS örneğinin oturum anahtarı bulunamadı";
  // The first chunk is 16 bytes (hexadecimal 10) and ends inside the word movra-token, so the
  // token is found only if the chunks are joined before the search. The second chunk's size is
  // computed from its text.
  const std::string chunked_page =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n<meta name=\"movr\r\n" + [] {
        const std::string rest = R"(a-token" content="chunky">)";
        std::ostringstream s;
        s << std::hex << rest.size() << "\r\n" << rest << "\r\n0\r\n\r\n";
        return s.str();
      }();
  struct Case {
    std::string name, page, open, want;
    int requests;
  };
  // The last column counts requests: 1 means that the panel was never asked to open. The cut-off
  // page already contains the token but must still fail, because fewer than the announced 5000
  // bytes arrive. A token with a line break cannot become a header value, so activation stops
  // before the second request.
  const std::vector<Case> cases = {
      {"mixed case tag", Http(200, R"(<META Name="MOVRA-TOKEN"   CONTENT="tok123">)"),
       Http(200, ""), "", 2},
      {"chunked page", chunked_page, Http(200, ""), "", 2},
      {"page ended by closing", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kPage,
       Http(200, ""), "", 2},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + Http(200, kPage), Http(200, ""),
       "", 2},
      {"no meta element", Http(200, "<html><head></head></html>"), Http(200, ""), no_token, 1},
      {"empty content", Http(200, R"(<meta name="movra-token" content="">)"), Http(200, ""),
       no_token, 1},
      {"page refused", Http(500, kPage), Http(200, ""),
       "çalışan MovraDNS örneği yanıt vermedi (HTTP 500)", 1},
      {"redirect not followed", Http(302, "", "Location: /\r\n"), Http(200, ""),
       "çalışan MovraDNS örneği yanıt vermedi (HTTP 302)", 1},
      {"open refused", Http(200, kPage), Http(403, R"({"error":"x"})"),
       "çalışan MovraDNS örneği arayüzü açamadı (HTTP 403)", 2},
      {"open redirected", Http(200, kPage), Http(307, "", "Location: /\r\n"),
       "çalışan MovraDNS örneği arayüzü açamadı (HTTP 307)", 2},
      {"page cut short", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + kPage, Http(200, ""),
       "çalışan MovraDNS örneği yanıtı okunamadı", 1},
      {"token with a line break", Http(200, "<meta name=\"movra-token\" content=\"a\r\nX: y\">"),
       Http(200, ""), "arayüz açma isteği hazırlanamadı", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePanel panel(Panel(c.page, c.open));
    EXPECT_EQ(Activate(panel), c.want);
    EXPECT_THAT(panel.Requests(), SizeIs(c.requests));
  }
}

TEST_F(ActivateTest, ReadsAtMostTwoMebibytesOfThePage) {
  // Exactly the limit, 2 << 20 = 2097152 spaces, so a token placed after it starts at the first
  // unread byte.
  const std::string filler(size_t{2} << 20, ' ');
  {
    // Beyond the limit the token is never seen...
    FakePanel panel(Panel(Http(200, filler + kPage), Http(200, "")));
    EXPECT_EQ(Activate(panel), "çalışan MovraDNS örneğinin oturum anahtarı bulunamadı");
  }
  {
    // ...and what lies beyond it is no error.
    FakePanel panel(Panel(Http(200, kPage + filler), Http(200, std::string(size_t{1} << 20, 'x'))));
    EXPECT_EQ(Activate(panel), "");
  }
}

TEST_F(ActivateTest, UnreachableAndSilentPanels) {
  const std::string unreachable = "çalışan MovraDNS örneğine ulaşılamadı";
  uint16_t closed_port = 0;
  {
    // Lives just long enough to obtain a port number; once it is destroyed nobody listens there
    // and a connection attempt fails.
    FakePanel gone([](const std::string&) { return std::string(); });
    closed_port = gone.Port();
  }
  const Manager m = Hints();
  ASSERT_TRUE(m.Write(kKey, "http://127.0.0.1:" + std::to_string(closed_port), 77));
  EXPECT_EQ(ErrText(m.Activate(kKey)), unreachable);

  // Accepts and never answers: the time limit ends the exchange.
  FakePanel silent([](const std::string&) { return std::string(); });
  EXPECT_EQ(Activate(silent), unreachable);
  // The request did arrive, so it was the wait for an answer that ran out, not the connection.
  EXPECT_THAT(silent.Requests(), SizeIs(1));
}

TEST_F(ActivateTest, RefusedHintsSendNothing) {
  FakePanel panel(Panel(Http(200, kPage), Http(200, "")));
  const std::string port = std::to_string(panel.Port());
  const Manager m = Hints();
  struct Case {
    std::string url, want;
  };
  // Three rows carry the live panel's port, so a request sent by mistake to this machine would be
  // recorded. Write accepts all four URLs; the address is judged when the hint is used.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:80", "kontrol paneli portu geçersiz"},
      {"https://127.0.0.1:" + port, "kontrol paneli adresi geçersiz"},
      {"http://127.0.0.1:" + port + "/panel", "kontrol paneli adresi geçersiz"},
      {"http://example.com:" + port, "kontrol paneli adresi loopback değil"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(m.Write(kKey, c.url, 77));
    EXPECT_EQ(ErrText(m.Activate(kKey)), c.want) << c.url;
  }
  EXPECT_THAT(panel.Requests(), SizeIs(0));
  std::filesystem::remove(path::ToFs(HintFile()));
  EXPECT_EQ(ErrText(m.Activate(kKey)), "çalışan MovraDNS örneği bulunamadı");
}

}  // namespace
}  // namespace movra::activation
