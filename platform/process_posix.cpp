/*
 * Starts children with posix_spawn, waits for them and reads the environment. startProcess
 * prepares the argument and environment arrays and the output or detach actions, then returns a
 * ProcessHandle that carries the pid alone. waitForExit looks at that child without reaping it, so
 * the pid stays reserved until ProcessHandle::close collects the ended child. Processes that are
 * not children cannot be waited on that way, so waitForProcessExit probes them with kill.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "platform/process.h"
#include "platform/text.h"

extern char** environ;

namespace ulvenor::boot {
namespace {

std::string errorText(int error) { return std::generic_category().message(error); }

// Closes the descriptor at scope exit. A negative value, from a failed open or no output file,
// leaves nothing to close.
class UniqueDescriptor {
 public:
  explicit UniqueDescriptor(int descriptor) : descriptor_(descriptor) {}
  ~UniqueDescriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  UniqueDescriptor(const UniqueDescriptor&) = delete;
  UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;
  int get() const { return descriptor_; }

 private:
  int descriptor_;
};

// Pairs each init call with its destroy call, so startProcess releases both objects when it throws
// as well.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// O_CLOEXEC keeps this descriptor itself out of the child; the copies that dup2 makes there do not
// carry the flag.
int openOutputFile(const std::filesystem::path& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// Pointers into `storage`, closed by the null the spawn call expects.
std::vector<char*> nullTerminated(std::vector<std::string>& storage) {
  // The pointers hold only while storage is neither changed nor destroyed, so callers fill it
  // completely first.
  std::vector<char*> pointers;
  for (std::string& text : storage) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The child's state without reaping it, so that it can be waited on again.
std::optional<std::uint32_t> exitStatus(pid_t pid, bool block) {
  // Zeroed so that si_pid reads 0 when WNOHANG finds the child still running.
  siginfo_t info{};
  int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (waitid(P_PID, static_cast<id_t>(pid), &info, options) != 0) {
    // A signal handled during the wait is no failure; the call is simply repeated.
    if (errno != EINTR) throw Error("cannot wait for Ulvenor: " + errorText(errno));
  }
  if (info.si_pid == 0) return std::nullopt;
  // A signal shows as 128 + its number, as shells report it.
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
  // A child killed by SIGKILL (9) gives 128 + 9 = 137.
  return 128u + static_cast<std::uint32_t>(info.si_status);
}

}  // namespace

// WNOHANG makes this return at once even while the child runs. With id_ cleared, a second close
// does nothing.
void ProcessHandle::close() noexcept {
  if (id_ != 0) waitpid(static_cast<pid_t>(id_), nullptr, WNOHANG);
  handle_ = nullptr;
  id_ = 0;
}

ProcessHandle startProcess(const std::filesystem::path& executable, const ProcessSpec& spec) {
  // spec.args leaves out the program name, so the executable's path goes first as argv[0].
  std::vector<std::string> argumentStorage{executable.string()};
  argumentStorage.insert(argumentStorage.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> arguments = nullTerminated(argumentStorage);
  std::vector<std::string> environmentStorage;
  if (spec.environment) {
    for (const auto& [name, value] : *spec.environment) environmentStorage.push_back(name + "=" + value);
  }
  std::vector<char*> environment = nullTerminated(environmentStorage);

  SpawnSetup setup;
  // A failed open also gives -1, so the child then starts as if no output file had been asked for.
  UniqueDescriptor output(spec.outputFile.empty() ? -1 : openOutputFile(spec.outputFile));
  // An output file takes precedence: the detached branch is reached only without one.
  if (output.get() >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, output.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, output.get(), STDERR_FILENO);
  } else if (spec.detached) {
    // A new session has no controlling terminal, and /dev/null replaces the three standard
    // descriptors that would otherwise be shared with this process.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID);
    for (int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      posix_spawn_file_actions_addopen(&setup.actions, descriptor, "/dev/null", O_RDWR, 0);
    }
  }
  if (!spec.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, spec.workingDirectory.c_str());
  }

  pid_t pid = 0;
  // posix_spawn returns the error number itself, so errno is not consulted.
  int error = posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, arguments.data(),
                          spec.environment ? environment.data() : environ);
  if (error != 0) throw Error("cannot start " + pathToUtf8(executable) + ": " + errorText(error));
  return ProcessHandle(nullptr, static_cast<std::uint32_t>(pid));
}

std::optional<std::uint32_t> waitForExit(const ProcessHandle& process, std::uint32_t milliseconds) {
  if (process.id() == 0) throw Error("cannot wait for Ulvenor: invalid process handle");
  const auto pid = static_cast<pid_t>(process.id());
  if (milliseconds == std::numeric_limits<std::uint32_t>::max()) return exitStatus(pid, true);
  using Clock = std::chrono::steady_clock;
  // waitid takes no time limit, so the wait polls every 5 ms. The state is read before the
  // deadline is checked, which lets a limit of 0 still report a child that has already ended.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (std::optional<std::uint32_t> status = exitStatus(pid, false)) return status;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace ulvenor::boot

namespace ulvenor::boot {

// Not our child, so there is nothing to wait on: poll for its existence.
bool waitForProcessExit(std::int32_t processId, std::uint32_t milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    // Signal 0 is not delivered and only tests the target. ESRCH means the process is gone;
    // another error, such as EPERM for a process of another user, gives false at once.
    if (kill(static_cast<pid_t>(processId), 0) != 0) return errno == ESRCH;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(getpid()); }

namespace {

char asciiLower(char character) {
  return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
}

// The lengths take part in the comparison, so a prefix does not match a longer name.
bool equalIgnoringAsciiCase(const std::string& left, const std::string& right) {
  return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                    [](char a, char b) { return asciiLower(a) == asciiLower(b); });
}

}  // namespace

Environment currentEnvironment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.empty() || text.front() == '=') continue;
    // The first separator ends the name, so "A=b=c" becomes name "A" with value "b=c". Entries
    // without one are skipped.
    std::size_t separator = text.find('=', 1);
    if (separator == std::string_view::npos) continue;
    environment[std::string(text.substr(0, separator))] = std::string(text.substr(separator + 1));
  }
  return environment;
}

// The first match in map order wins: with both "PATH" and "Path" present, "path" gives "PATH", as
// upper case sorts first.
std::string environmentName(const Environment& environment, const std::string& name) {
  for (const auto& entry : environment) {
    if (equalIgnoringAsciiCase(entry.first, name)) return entry.first;
  }
  return name;
}

std::vector<std::string> splitCommandLine() { return {}; }

std::filesystem::path ownExecutablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  // An unreadable link gives an empty path instead of an exception.
  return error ? std::filesystem::path() : path;
}

}  // namespace ulvenor::boot
