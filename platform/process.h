// Starting and waiting for processes, and the environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ulvenor::boot {

using Environment = std::map<std::string, std::string>;

struct ProcessSpec {
  std::vector<std::string> args;           // without the program name
  std::optional<Environment> environment;  // absent: inherit
  std::filesystem::path workingDirectory;  // empty: inherit
  bool detached = false;                   // no console, own process group
  std::filesystem::path outputFile;        // stdout and stderr go here when set
};

// A started process. Owns the process handle; moved, never copied.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(void* handle, std::uint32_t id) : handle_(handle), id_(id) {}
  ~ProcessHandle() { close(); }
  ProcessHandle(ProcessHandle&& other) noexcept : handle_(other.handle_), id_(other.id_) {
    other.handle_ = nullptr;
    other.id_ = 0;
  }
  ProcessHandle& operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      id_ = other.id_;
      other.handle_ = nullptr;
      other.id_ = 0;
    }
    return *this;
  }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  void* handle() const { return handle_; }
  std::uint32_t id() const { return id_; }
  bool empty() const { return handle_ == nullptr && id_ == 0; }
  // Releases the handle (elsewhere: reaps the child if it has ended) and clears both fields.
  void close() noexcept;

 private:
  void* handle_ = nullptr;  // HANDLE on Windows; unused elsewhere
  std::uint32_t id_ = 0;
};

// The quoting that the system's argument splitter reverses. Windows builds
// only; the fuzz targets compile it natively, where it is plain C++ as well.
std::wstring quoteArgument(std::wstring_view text);
// The arguments of `commandLine` after the program name, split by the
// system's rules (those of CommandLineToArgvW), without loading the shell's
// DLL that holds that function: a start that needs nothing else of it then
// never loads it. Windows builds only, plain C++ like quoteArgument.
std::vector<std::wstring> splitArguments(std::wstring_view commandLine);
// NAME=VALUE entries in the map's order, each ending in NUL, and one more NUL
// closing the block; UTF-8, converted as a whole where the system wants UTF-16.
std::string environmentBlock(const Environment& environment);

// Raises Error "cannot start " + path + ": " + the system's text.
ProcessHandle startProcess(const std::filesystem::path& executable, const ProcessSpec& spec);
// Exit code, or empty when the time ran out; 0xFFFFFFFF waits without limit.
// The handle stays open and may be waited on again.
std::optional<std::uint32_t> waitForExit(const ProcessHandle& process, std::uint32_t milliseconds);
Environment currentEnvironment();
// The existing spelling of `name` in the map (case-insensitive), or `name` itself.
std::string environmentName(const Environment& environment, const std::string& name);
std::uint32_t currentProcessId();
// Waits for a process this one did not start. True when it ended within the
// wait or no longer exists; false when it still runs or cannot be watched
// (for example access denied).
bool waitForProcessExit(std::int32_t processId, std::uint32_t milliseconds);

// The process's command line split by splitArguments, without the program
// name; empty in POSIX builds, whose programs take their arguments from main.
std::vector<std::string> splitCommandLine();

// Full path of the running executable.
std::filesystem::path ownExecutablePath();

}  // namespace ulvenor::boot
