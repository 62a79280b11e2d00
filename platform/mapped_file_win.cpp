#include <windows.h>

#include <string>

#include "base/error.h"
#include "platform/mapped_file.h"
#include "platform/scoped_handle_win.h"
#include "platform/text.h"

namespace ulvenor::boot {
namespace {

DWORD highPart(std::uint64_t value) { return static_cast<DWORD>(value >> 32); }
DWORD lowPart(std::uint64_t value) { return static_cast<DWORD>(value & 0xffffffffu); }

// Takes the handles the object holds back into their owners, view first, so
// that each is released in the order the system expects.
void releaseMapping(const void* data, void* mapping, void* file) {
  UniqueHandle fileOwner(static_cast<HANDLE>(file));
  UniqueHandle mappingOwner(static_cast<HANDLE>(mapping));
  MappedView viewOwner(const_cast<void*>(data));
}

}  // namespace

// Others may read the file meanwhile, but neither write, rename nor delete it.
MappedFile::MappedFile(const std::filesystem::path& path) {
  auto fail = [&] { return Error("cannot map " + pathToUtf8(path) + ": " + systemErrorText(GetLastError())); };
  UniqueHandle file = adoptHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) throw fail();
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) throw fail();
  if (size.QuadPart > 0) {
    UniqueHandle mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping) throw fail();
    MappedView view(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    if (!view) throw fail();
    data_ = static_cast<const unsigned char*>(view.release());
    size_ = static_cast<std::uint64_t>(size.QuadPart);
    mapping_ = mapping.release();
  }
  file_ = file.release();
}

MappedFile::~MappedFile() { releaseMapping(data_, mapping_, file_); }

MappedOutputFile::MappedOutputFile(const std::filesystem::path& path, std::uint64_t size) : path_(path) {
  auto fail = [&] { return Error("cannot create " + pathToUtf8(path) + ": " + systemErrorText(GetLastError())); };
  UniqueHandle file = adoptHandle(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) throw fail();
  if (size > 0) {
    // Setting the end of file allocates the space, so a full disk fails here
    // and not while writing through the view.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &end, sizeof end)) throw fail();
    UniqueHandle mapping(
        CreateFileMappingW(file.get(), nullptr, PAGE_READWRITE, highPart(size), lowPart(size), nullptr));
    if (!mapping) throw fail();
    MappedView view(MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0));
    if (!view) throw fail();
    data_ = static_cast<unsigned char*>(view.release());
    size_ = size;
    mapping_ = mapping.release();
  }
  file_ = file.release();
}

MappedOutputFile::~MappedOutputFile() { releaseMapping(data_, mapping_, file_); }

void MappedOutputFile::flushToDisk() {
  bool flushed = (data_ == nullptr || FlushViewOfFile(data_, 0)) && FlushFileBuffers(static_cast<HANDLE>(file_));
  if (!flushed) throw Error("cannot write " + pathToUtf8(path_) + ": " + systemErrorText(GetLastError()));
}

}  // namespace ulvenor::boot
