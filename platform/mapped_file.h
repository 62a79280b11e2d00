// Whole files mapped into memory, so that large inputs and outputs of a decode
// count as file-backed pages rather than heap.
//
// A page of a view that the system cannot read or write back (a read error,
// a file shortened by another process, a volume that refuses the write) does
// not end the process: from that page on (on Windows: the whole view) the
// view holds zeros, and throwIfFailed() reports the failure. A caller checks
// it after its last access and before trusting what it read. One thread
// uses a view at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace ulvenor::boot {

// A read-only view of a whole existing file. The file may not be changed by
// others while mapped (it is opened without write or delete sharing on Windows).
class MappedFile {
 public:
  // Throws Error "cannot map <path>: <reason>". An empty file gives an empty view.
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const unsigned char> bytes() const { return {data_, size_}; }
  // Throws Error "cannot read <path>: <reason>" once a page has failed.
  void throwIfFailed() const;

 private:
  const unsigned char* data_ = nullptr;
  std::uint64_t size_ = 0;
  int guard_ = -1;  // the view's slot in platform/guarded_views.h, if any
#ifdef _WIN32
  void* mapping_ = nullptr;  // the file mapping object, if any
  void* file_ = nullptr;     // the open file
#endif
  std::filesystem::path path_;
};

// A new file of a fixed size, replacing what was at path, mapped for writing.
// Its content is undefined until written.
class MappedOutputFile {
 public:
  // Throws Error "cannot create <path>: <reason>", or "cannot write <path>:
  // <reason>" when the volume has no room for `size` bytes.
  MappedOutputFile(const std::filesystem::path& path, std::uint64_t size);
  // Unmaps and closes; the file stays.
  ~MappedOutputFile();
  MappedOutputFile(const MappedOutputFile&) = delete;
  MappedOutputFile& operator=(const MappedOutputFile&) = delete;

  std::span<unsigned char> bytes() { return {data_, size_}; }
  // Throws Error "cannot write <path>: <reason>" once a page has failed.
  void throwIfFailed() const;
  // Writes the mapped pages and the file to disk. Throws Error "cannot write
  // <path>: <reason>" when that fails or a page failed before.
  void flushToDisk();

 private:
  unsigned char* data_ = nullptr;
  std::uint64_t size_ = 0;
  int guard_ = -1;  // the view's slot in platform/guarded_views.h, if any
#ifdef _WIN32
  void* mapping_ = nullptr;  // the file mapping object, if any
  void* file_ = nullptr;     // the open file
#else
  int descriptor_ = -1;  // the open file
#endif
  std::filesystem::path path_;
};

}  // namespace ulvenor::boot
