#include "log/log.h"

#include <cstdio>
#include <mutex>

#include "build_settings.h"
#include "platform/files.h"
#include "platform/process.h"

namespace ulvenor::boot {

namespace {

struct LogState {
  std::mutex mutex;
  FilePtr file;
  bool verbose = false;
};

LogState& state() {
  static LogState instance;
  return instance;
}

constexpr std::string_view kWarningLevel = "warn";

// With the log's mutex held: the line in the file when one is open, and on
// standard error when verbose or an error.
void writeLine(LogState& log, std::string_view level, std::string_view message) {
  if (log.file) {
    const std::string stamp = formatLogTime(std::chrono::system_clock::now());
    const std::string line = formatLogLine(stamp, currentProcessId(), level, message);
    std::fwrite(line.data(), 1, line.size(), log.file.get());
    std::fflush(log.file.get());
  }
  if (log.verbose || level == "error") {
    std::fprintf(stderr, "ulvenor: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
  }
}

}  // namespace

std::string formatLogTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(when);
  auto days = floor<std::chrono::days>(seconds);
  year_month_day date{days};
  hh_mm_ss<std::chrono::seconds> time{seconds - days};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::string formatLogLine(std::string_view stamp, std::uint32_t processId, std::string_view level,
                          std::string_view message) {
  std::string line(stamp);
  line += " [";
  line += std::to_string(processId);
  line += "] ";
  line += level;
  line += ": ";
  line += message;
  line += '\n';
  return line;
}

void rotateLog(const std::filesystem::path& path) {
  std::error_code ignored;
  auto size = std::filesystem::file_size(path, ignored);
  if (ignored || size <= (1u << 20)) return;
  auto backup = path;
  backup += ".1";
  try {
    renameReplacing(path, backup);
  } catch (const std::exception&) {
    // Keep appending to the old file.
  }
}

void setVerbose(bool verbose) {
  std::lock_guard lock(state().mutex);
  state().verbose = verbose;
}

void openLog(const std::filesystem::path& path) {
  LogState& log = state();
  std::lock_guard lock(log.mutex);
  if (log.file) return;
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  rotateLog(path);
  // Other processes append to the same file. The append-only open puts each
  // system write at the end as the file is then; without a buffer each line
  // is one system write, so lines land whole, never inside another's.
  log.file = openFile(path, "ab");
  if (log.file) std::setvbuf(log.file.get(), nullptr, _IONBF, 0);
  // First in every run's log: such a build installs whatever anybody signs.
  if (build::kDevelopmentKey) {
    writeLine(log, kWarningLevel, "this build trusts the development release key, whose private half is public");
  }
}

void logMessage(std::string_view level, std::string_view message) {
  LogState& log = state();
  std::lock_guard lock(log.mutex);
  writeLine(log, level, message);
}

void logWarning(std::string_view message) { logMessage(kWarningLevel, message); }

}  // namespace ulvenor::boot
