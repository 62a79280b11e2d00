#include <windows.h>
#include <winternl.h>

#include <mutex>
#include <string>

#include "base/error.h"
#include "platform/guarded_views.h"
#include "platform/mapped_file.h"
#include "platform/scoped_handle_win.h"
#include "platform/text.h"

namespace ulvenor::boot {
namespace {

DWORD highPart(std::uint64_t value) { return static_cast<DWORD>(value >> 32); }
DWORD lowPart(std::uint64_t value) { return static_cast<DWORD>(value & 0xffffffffu); }

// STATUS_UNSUCCESSFUL, for an in-page error that carries no status.
constexpr std::uint32_t kUnsuccessful = 0xC0000001u;

// An in-page error in a guarded view (the page could not be read in or its
// file has failed) replaces the whole view by committed zero pages at the
// same address, and the access runs again. A view cannot be replaced in part.
LONG CALLBACK onInPageError(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  if (record->ExceptionCode != EXCEPTION_IN_PAGE_ERROR || record->NumberParameters < 3) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const int slot = guarded_views::find(static_cast<std::uintptr_t>(record->ExceptionInformation[1]));
  if (slot < 0) return EXCEPTION_CONTINUE_SEARCH;
  const auto status = static_cast<std::uint32_t>(record->ExceptionInformation[2]);
  if (!guarded_views::claimFailure(slot, status == 0 ? kUnsuccessful : status)) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  void* base = reinterpret_cast<void*>(guarded_views::begin(slot));
  const std::size_t size = guarded_views::end(slot) - guarded_views::begin(slot);
  if (!UnmapViewOfFile(base) || VirtualAlloc(base, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE) != base) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  return EXCEPTION_CONTINUE_EXECUTION;
}

int guardView(const void* data, std::uint64_t size) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    if (!AddVectoredExceptionHandler(1, onInPageError)) throw Error("cannot map: cannot watch for I/O errors");
  });
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  return guarded_views::add(begin, begin + static_cast<std::uintptr_t>(size));
}

std::string failureText(int guard) {
  return systemErrorText(RtlNtStatusToDosError(static_cast<NTSTATUS>(guarded_views::failure(guard))));
}

// Takes the handles the object holds back into their owners, view first, so
// that each is released in the order the system expects. A view replaced
// after a failure is private memory by then.
void releaseMapping(const void* data, int guard, void* mapping, void* file) {
  UniqueHandle fileOwner(static_cast<HANDLE>(file));
  UniqueHandle mappingOwner(static_cast<HANDLE>(mapping));
  if (guard >= 0) {
    const bool replaced = guarded_views::failure(guard) != 0;
    guarded_views::remove(guard);
    if (replaced) {
      VirtualFree(const_cast<void*>(data), 0, MEM_RELEASE);
      return;
    }
  }
  MappedView viewOwner(const_cast<void*>(data));
}

}  // namespace

// Others may read the file meanwhile, but neither write, rename nor delete it.
MappedFile::MappedFile(const std::filesystem::path& path) : path_(path) {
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
    guard_ = guardView(view.get(), static_cast<std::uint64_t>(size.QuadPart));
    data_ = static_cast<const unsigned char*>(view.release());
    size_ = static_cast<std::uint64_t>(size.QuadPart);
    mapping_ = mapping.release();
  }
  file_ = file.release();
}

MappedFile::~MappedFile() { releaseMapping(data_, guard_, mapping_, file_); }

void MappedFile::throwIfFailed() const {
  if (guard_ >= 0 && guarded_views::failure(guard_) != 0) {
    throw Error("cannot read " + pathToUtf8(path_) + ": " + failureText(guard_));
  }
}

MappedOutputFile::MappedOutputFile(const std::filesystem::path& path, std::uint64_t size) : path_(path) {
  auto fail = [&](const char* what) {
    return Error(what + pathToUtf8(path) + ": " + systemErrorText(GetLastError()));
  };
  UniqueHandle file = adoptHandle(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) throw fail("cannot create ");
  if (size > 0) {
    // Setting the end of file allocates the space, so a full disk fails here
    // and not while writing through the view.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &end, sizeof end)) throw fail("cannot write ");
    UniqueHandle mapping(
        CreateFileMappingW(file.get(), nullptr, PAGE_READWRITE, highPart(size), lowPart(size), nullptr));
    if (!mapping) throw fail("cannot create ");
    MappedView view(MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0));
    if (!view) throw fail("cannot create ");
    guard_ = guardView(view.get(), size);
    data_ = static_cast<unsigned char*>(view.release());
    size_ = size;
    mapping_ = mapping.release();
  }
  file_ = file.release();
}

MappedOutputFile::~MappedOutputFile() { releaseMapping(data_, guard_, mapping_, file_); }

void MappedOutputFile::throwIfFailed() const {
  if (guard_ >= 0 && guarded_views::failure(guard_) != 0) {
    throw Error("cannot write " + pathToUtf8(path_) + ": " + failureText(guard_));
  }
}

void MappedOutputFile::flushToDisk() {
  throwIfFailed();
  bool flushed = (data_ == nullptr || FlushViewOfFile(data_, 0)) && FlushFileBuffers(static_cast<HANDLE>(file_));
  if (!flushed) throw Error("cannot write " + pathToUtf8(path_) + ": " + systemErrorText(GetLastError()));
}

}  // namespace ulvenor::boot
