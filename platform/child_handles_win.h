// The handles a started process receives, and nothing else: inheritable
// duplicates of the chosen handles, named in the child's explicit inherit
// list, so that no other inheritable handle of this process reaches it.
#pragma once

#include <windows.h>

#include <vector>

#include "platform/scoped_handle_win.h"

namespace ulvenor::boot {

class ChildHandles {
 public:
  ChildHandles() = default;
  ~ChildHandles();
  ChildHandles(const ChildHandles&) = delete;
  ChildHandles& operator=(const ChildHandles&) = delete;

  // An inheritable duplicate of `handle`, owned here, for the child's start-up
  // information; null for no handle or when the handle cannot be duplicated.
  HANDLE add(HANDLE handle);
  bool empty() const { return duplicates_.empty(); }
  // The attribute list naming exactly the added handles, valid while this
  // object lives; null when the system refuses it (its error code is left
  // as the last error).
  LPPROC_THREAD_ATTRIBUTE_LIST attributeList();

 private:
  std::vector<UniqueHandle> duplicates_;
  std::vector<HANDLE> inherited_;
  std::vector<char> listStorage_;
  bool listMade_ = false;
};

}  // namespace ulvenor::boot
