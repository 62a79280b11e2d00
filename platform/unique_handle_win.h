// Owner of a kernel handle closed with CloseHandle.
#pragma once

#include <windows.h>

#include <memory>

namespace ulvenor::boot {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Empty for both of the system's "no handle" values.
inline UniqueHandle adoptHandle(HANDLE handle) {
  return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

}  // namespace ulvenor::boot
