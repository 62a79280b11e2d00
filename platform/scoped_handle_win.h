// One owner for every kind of system handle: ScopedHandle<Traits> closes what
// it holds when it is destroyed, reset or assigned over. Traits name the
// handle type, its "none" value and how it is closed; a kind of handle gets
// its owner by declaring its traits here, never by writing another closer.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <winreg.h>

#include <utility>

namespace ulvenor::boot {

template <typename Traits>
class ScopedHandle {
 public:
  using Handle = typename Traits::Handle;

  ScopedHandle() = default;
  explicit ScopedHandle(Handle handle) : handle_(handle) {}
  ~ScopedHandle() { reset(); }
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  explicit operator bool() const { return handle_ != Traits::none(); }
  Handle get() const { return handle_; }
  // Gives up ownership without closing.
  Handle release() { return std::exchange(handle_, Traits::none()); }
  void reset(Handle handle = Traits::none()) {
    Handle old = std::exchange(handle_, handle);
    if (old != Traits::none()) Traits::close(old);
  }
  // For out-parameters of system calls: closes what is held first.
  Handle* receive() {
    reset();
    return &handle_;
  }

 private:
  Handle handle_ = Traits::none();
};

// Kernel objects: files, processes, threads, tokens.
struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle none() { return nullptr; }
  static void close(Handle handle) { CloseHandle(handle); }
};
using UniqueHandle = ScopedHandle<KernelHandleTraits>;

// Empty for both of the system's "no handle" values.
inline UniqueHandle adoptHandle(HANDLE handle) {
  return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// Views of file mappings from MapViewOfFile.
struct MappedViewTraits {
  using Handle = void*;
  static Handle none() { return nullptr; }
  static void close(Handle view) { UnmapViewOfFile(view); }
};
using MappedView = ScopedHandle<MappedViewTraits>;

// Directory searches from FindFirstFileW.
struct FindHandleTraits {
  using Handle = HANDLE;
  static Handle none() { return INVALID_HANDLE_VALUE; }
  static void close(Handle handle) { FindClose(handle); }
};
using FindHandle = ScopedHandle<FindHandleTraits>;

// Memory the system allocated with LocalAlloc for the caller.
template <typename T>
struct LocalMemoryTraits {
  using Handle = T*;
  static Handle none() { return nullptr; }
  static void close(Handle memory) { LocalFree(memory); }
};
template <typename T>
using LocalMemory = ScopedHandle<LocalMemoryTraits<T>>;

// Memory the system allocated with CoTaskMemAlloc for the caller (known-folder paths).
template <typename T>
struct CoTaskMemoryTraits {
  using Handle = T*;
  static Handle none() { return nullptr; }
  static void close(Handle memory) { CoTaskMemFree(memory); }
};
template <typename T>
using CoTaskMemory = ScopedHandle<CoTaskMemoryTraits<T>>;

// Open registry keys.
struct RegistryKeyTraits {
  using Handle = HKEY;
  static Handle none() { return nullptr; }
  static void close(Handle key) { RegCloseKey(key); }
};

}  // namespace ulvenor::boot
