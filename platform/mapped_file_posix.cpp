#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

#include "base/error.h"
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

}  // namespace

MappedFile::MappedFile(const std::filesystem::path& path) {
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
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), static_cast<std::size_t>(size_));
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
      throw fail(errorCodeText(std::error_code(error, std::system_category())));
    }
    void* address =
        ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (address == MAP_FAILED) throw fail(lastErrorText());
    data_ = static_cast<unsigned char*>(address);
    size_ = size;
  }
  descriptor_ = file.release();
}

MappedOutputFile::~MappedOutputFile() {
  if (data_ != nullptr) ::munmap(data_, static_cast<std::size_t>(size_));
  if (descriptor_ >= 0) ::close(descriptor_);
}

void MappedOutputFile::flushToDisk() {
  bool flushed = (data_ == nullptr || ::msync(data_, static_cast<std::size_t>(size_), MS_SYNC) == 0) &&
                 ::fsync(descriptor_) == 0;
  if (!flushed) throw Error("cannot write " + pathToUtf8(path_) + ": " + lastErrorText());
}

}  // namespace ulvenor::boot
