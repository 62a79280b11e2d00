// The bootstrapper's log: one file per install root, lines echoed to standard
// error when verbose (errors always).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ulvenor::boot {

void setVerbose(bool verbose);
// Opens (rotating at 1 MiB) the log file once per process; never fails.
void openLog(const std::filesystem::path& path);
// One line at `level` ("info" or "error"; an error is always echoed to
// standard error, other levels only when verbose). Never fails.
void logMessage(std::string_view level, std::string_view message);
// The one way to log a warning: a line at level "warn".
void logWarning(std::string_view message);

// Moves a log larger than 1 MiB to path + ".1", replacing an older one.
// Failures are ignored: the log then appends to the old file.
void rotateLog(const std::filesystem::path& path);
// One log line: time stamp, process id, level and message.
std::string formatLogLine(std::string_view stamp, std::uint32_t processId, std::string_view level,
                          std::string_view message);

// "2026-03-07T09:05:02Z" for a point in time, whole seconds towards the past.
std::string formatLogTime(std::chrono::system_clock::time_point when);

}  // namespace ulvenor::boot
