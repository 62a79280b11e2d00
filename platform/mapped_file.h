// Whole files mapped into memory, so that large inputs and outputs of a decode
// count as file-backed pages rather than heap.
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

 private:
  const unsigned char* data_ = nullptr;
  std::uint64_t size_ = 0;
#ifdef _WIN32
  void* mapping_ = nullptr;  // the file mapping object, if any
  void* file_ = nullptr;     // the open file
#endif
};

// A new file of a fixed size, replacing what was at path, mapped for writing.
// Its content is undefined until written.
class MappedOutputFile {
 public:
  // Throws Error "cannot create <path>: <reason>" (a full disk among them).
  MappedOutputFile(const std::filesystem::path& path, std::uint64_t size);
  // Unmaps and closes; the file stays.
  ~MappedOutputFile();
  MappedOutputFile(const MappedOutputFile&) = delete;
  MappedOutputFile& operator=(const MappedOutputFile&) = delete;

  std::span<unsigned char> bytes() { return {data_, size_}; }
  // Writes the mapped pages and the file to disk; throws Error on failure.
  void flushToDisk();

 private:
  unsigned char* data_ = nullptr;
  std::uint64_t size_ = 0;
#ifdef _WIN32
  void* mapping_ = nullptr;  // the file mapping object, if any
  void* file_ = nullptr;     // the open file
#else
  int descriptor_ = -1;  // the open file
#endif
  std::filesystem::path path_;
};

}  // namespace ulvenor::boot
