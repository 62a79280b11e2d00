#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>

#include "base/error.h"
#include "platform/guarded_views.h"
#include "platform/mapped_file.h"
#include "platform/text.h"

namespace ulvenor::boot {
namespace {

std::string lastErrorText() { return errorCodeText(std::error_code(errno, std::system_category())); }

// Closes a descriptor on every path out of a constructor that has not yet
// handed it to its object.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Reserves the blocks, so that a full disk fails here and not as a fault
// while writing through the mapping. File systems without allocation get a
// sparse file of the size.
int reserveSize(int fd, std::uint64_t size) {
  int result = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (result == 0) return 0;
  if (result != EOPNOTSUPP && result != EINVAL) return result;
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

struct sigaction previousBusAction;
std::uintptr_t pageSize = 0;  // set before the handler is installed

// A fault in a guarded view maps zero pages over the view from the failed
// page to its end and lets the access run again. Any other fault goes back
// to the handler from before, which the repeated access then meets.
void onBusError(int, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const int slot = guarded_views::find(address);
  if (slot >= 0) {
    const std::uintptr_t page = address & ~(pageSize - 1);
    void* zeros = ::mmap(reinterpret_cast<void*>(page), guarded_views::end(slot) - page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != MAP_FAILED) {
      guarded_views::claimFailure(slot, EIO);
      return;
    }
  }
  ::sigaction(SIGBUS, &previousBusAction, nullptr);
}

// Registers a view, installing the handler the first time. Returns the slot.
int guardView(const void* data, std::uint64_t size) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, &previousBusAction) != 0) throw Error("cannot map: " + lastErrorText());
  });
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  return guarded_views::add(begin, begin + (static_cast<std::uintptr_t>(size) + pageSize - 1) / pageSize * pageSize);
}

std::string failureText(int guard) {
  return errorCodeText(std::error_code(static_cast<int>(guarded_views::failure(guard)), std::system_category()));
}

}  // namespace

MappedFile::MappedFile(const std::filesystem::path& path) : path_(path) {
  auto fail = [&](const std::string& reason) { return Error("cannot map " + pathToUtf8(path) + ": " + reason); };
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw fail(lastErrorText());
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw fail(lastErrorText());
  if (!S_ISREG(status.st_mode)) throw fail("not a regular file");
  if (status.st_size == 0) return;
  void* address = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_SHARED, file.get(), 0);
  if (address == MAP_FAILED) throw fail(lastErrorText());
  data_ = static_cast<const unsigned char*>(address);
  size_ = static_cast<std::uint64_t>(status.st_size);
  try {
    guard_ = guardView(data_, size_);
  } catch (...) {
    ::munmap(address, static_cast<std::size_t>(size_));
    throw;
  }
}

MappedFile::~MappedFile() {
  if (guard_ >= 0) guarded_views::remove(guard_);
  if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), static_cast<std::size_t>(size_));
}

void MappedFile::throwIfFailed() const {
  if (guard_ >= 0 && guarded_views::failure(guard_) != 0) {
    throw Error("cannot read " + pathToUtf8(path_) + ": " + failureText(guard_));
  }
}

// The old file is unlinked rather than truncated: anyone still mapping it
// (a reference being read) keeps its pages.
MappedOutputFile::MappedOutputFile(const std::filesystem::path& path, std::uint64_t size) : path_(path) {
  auto fail = [&](const std::string& reason) {
    return Error("cannot create " + pathToUtf8(path) + ": " + reason);
  };
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) throw fail("file too large");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw fail(lastErrorText());
  Descriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (file.get() < 0) throw fail(lastErrorText());
  if (size > 0) {
    if (int error = reserveSize(file.get(), size); error != 0) {
      throw Error("cannot write " + pathToUtf8(path) + ": " +
                  errorCodeText(std::error_code(error, std::system_category())));
    }
    void* address =
        ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (address == MAP_FAILED) throw fail(lastErrorText());
    try {
      guard_ = guardView(address, size);
    } catch (...) {
      ::munmap(address, static_cast<std::size_t>(size));
      throw;
    }
    data_ = static_cast<unsigned char*>(address);
    size_ = size;
  }
  descriptor_ = file.release();
}

MappedOutputFile::~MappedOutputFile() {
  if (guard_ >= 0) guarded_views::remove(guard_);
  if (data_ != nullptr) ::munmap(data_, static_cast<std::size_t>(size_));
  if (descriptor_ >= 0) ::close(descriptor_);
}

void MappedOutputFile::throwIfFailed() const {
  if (guard_ >= 0 && guarded_views::failure(guard_) != 0) {
    throw Error("cannot write " + pathToUtf8(path_) + ": " + failureText(guard_));
  }
}

void MappedOutputFile::flushToDisk() {
  throwIfFailed();
  bool flushed = (data_ == nullptr || ::msync(data_, static_cast<std::size_t>(size_), MS_SYNC) == 0) &&
                 ::fsync(descriptor_) == 0;
  if (!flushed) throw Error("cannot write " + pathToUtf8(path_) + ": " + lastErrorText());
}

}  // namespace ulvenor::boot
