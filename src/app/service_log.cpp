#include "app/service_log.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/path.h"
#include "platform/platform.h"

namespace movra::app {
namespace {

// Sends each line to the file first, then to the error stream; a line the file refused is not
// echoed, so the error stream never shows what the file lacks without the caller hearing of it.
class FanOutWriter final : public logging::Writer {
 public:
  FanOutWriter(std::shared_ptr<logging::Writer> file, std::shared_ptr<logging::Writer> err)
      : file_(std::move(file)), err_(std::move(err)) {}
  Result<size_t> Write(std::string_view bytes) override {
    auto n = file_->Write(bytes);
    if (!n) {
      return n;
    }
    return err_->Write(bytes);
  }

 private:
  std::shared_ptr<logging::Writer> file_;
  std::shared_ptr<logging::Writer> err_;
};

// Lines still queued reach the file before it closes; a writer stuck on the error stream holds
// the close up only this long.
constexpr std::chrono::seconds kCloseFlushPatience{2};

void FlushForClose(const std::weak_ptr<logging::Logger>& weak) {
  if (auto logger = weak.lock()) {
    (void)logger->Flush(kCloseFlushPatience);
  }
}

}  // namespace

Result<std::shared_ptr<RotatingWriter>> newRotatingWriter(std::string path, int64_t limit) {
  std::shared_ptr<RotatingWriter> w(new RotatingWriter(std::move(path), limit));
  std::lock_guard lock(w->mu_);
  if (auto st = w->OpenLocked(); !st) {
    return Fail(st.error());
  }
  return w;
}

RotatingWriter::~RotatingWriter() {
  if (file_ != nullptr) {
    std::fclose(file_);
  }
}

Status RotatingWriter::OpenLocked() {
  auto f = platform::OpenForAppend(path_);
  if (!f) {
    return Fail(f.error());
  }
  std::error_code ec;
  // Counts what earlier runs left in the file, so the limit holds across restarts.
  const auto size = std::filesystem::file_size(path::ToFs(path_), ec);
  if (ec) {
    std::fclose(*f);
    return Fail("stat " + path_ + ": " + ec.message());
  }
  file_ = *f;
  size_ = static_cast<int64_t>(size);
  return Ok();
}

Result<size_t> RotatingWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // Close leaves file_ null, and so does a failed reopening after rotation; the next write then
  // tries to open the file again.
  if (file_ == nullptr) {
    if (auto st = OpenLocked(); !st) {
      return Fail(st.error());
    }
  }
  // Checked before writing: with a limit of 100 and 90 bytes in the file, 10 more fit but 11
  // rotate first. A single write above the limit still goes out whole, into the newly opened file.
  if (size_ + static_cast<int64_t>(bytes.size()) > max_bytes_) {
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    const auto fs_path = path::ToFs(path_);
    auto old = fs_path;
    old += ".1";
    // One old generation is kept. Errors here are ignored: if the rename fails, the same file is
    // reopened for appending with its real size, and the next write over the limit tries again.
    std::filesystem::remove(old, ec);
    std::filesystem::rename(fs_path, old, ec);
    if (auto st = OpenLocked(); !st) {
      return Fail(st.error());
    }
  }
  const size_t n = std::fwrite(bytes.data(), 1, bytes.size(), file_);
  const bool flushed = std::fflush(file_) == 0;
  // Partial writes count too, keeping size_ in step with the file.
  size_ += static_cast<int64_t>(n);
  if (n != bytes.size() || !flushed) {
    return Fail("write " + path_ + ": " + std::generic_category().message(EIO));
  }
  return n;
}

Status RotatingWriter::Close() {
  std::lock_guard lock(mu_);
  if (file_ == nullptr) {
    return Ok();
  }
  const int rc = std::fclose(file_);
  // Cleared even when fclose fails, because the handle is invalid either way.
  file_ = nullptr;
  if (rc != 0) {
    return Fail("close " + path_ + ": " + std::generic_category().message(EIO));
  }
  return Ok();
}

int64_t RotatingWriter::Size() {
  std::lock_guard lock(mu_);
  return size_;
}

Result<size_t> RedactingWriter::Write(std::string_view bytes) {
  if (dst_ == nullptr) {
    return Fail("günlük yazıcısı hazır değil");
  }
  std::string masked = redactor_ ? redactor_->Apply(bytes) : std::string(bytes);
  if (auto n = dst_->Write(masked); !n) {
    return Fail(n.error());
  }
  // Reports the caller's length, since masking may change the number of bytes written and a
  // different count could look like a short write.
  return bytes.size();
}

std::pair<logging::LoggerPtr, std::function<void()>> newServiceLogger(
    const std::string& dir, logging::LoggerPtr given,
    std::shared_ptr<logging::Writer> stderr_sink) {
  if (given) {
    return {std::move(given), [] {}};
  }
  std::error_code ec;
  std::filesystem::create_directories(path::ToFs(dir), ec);
  auto redactor = std::make_shared<const privacy::Redactor>(privacy::NewEnvironmentRedactor());
  auto file = newRotatingWriter(path::Join(dir, kLogFileName), kLogMaxBytes);
  if (!file) {
    auto logger = std::make_shared<logging::Logger>(
        std::make_shared<RedactingWriter>(std::move(stderr_sink), std::move(redactor)));
    return {logger, [weak = std::weak_ptr(logger)] { FlushForClose(weak); }};
  }
  auto fan = std::make_shared<FanOutWriter>(*file, std::move(stderr_sink));
  auto logger = std::make_shared<logging::Logger>(
      std::make_shared<RedactingWriter>(std::move(fan), std::move(redactor)));
  logger->Print("MovraDNS günlüğü açıldı");
  return {logger, [weak = std::weak_ptr(logger), w = *file] {
            FlushForClose(weak);
            (void)w->Close();
          }};
}

// An unset or empty value falls through to the next choice; the last is relative to the working
// directory.
std::string DefaultDataDir() {
  if (auto local = platform::Getenv("LOCALAPPDATA"); local && !local->empty()) {
    return path::Join(*local, "MovraDNS");
  }
  if (auto cfg = platform::UserConfigDir(); cfg && !cfg->empty()) {
    return path::Join(*cfg, "MovraDNS");
  }
  return "MovraDNS-data";
}

}  // namespace movra::app
