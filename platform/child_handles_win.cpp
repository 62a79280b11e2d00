/*
 * Collects inheritable duplicates of handles and names them in an attribute list for process
 * creation, which limits what the child inherits to those. Add every handle before asking for the
 * list: it is built once, and later calls return the same one.
 */
#include "platform/child_handles_win.h"

namespace ulvenor::boot {

namespace {

LPPROC_THREAD_ATTRIBUTE_LIST asList(std::vector<char>& storage) {
  return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
}

}  // namespace

ChildHandles::~ChildHandles() {
  if (listMade_) DeleteProcThreadAttributeList(asList(listStorage_));
}

HANDLE ChildHandles::add(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &duplicate, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  duplicates_.emplace_back(duplicate);
  inherited_.push_back(duplicate);
  return duplicate;
}

LPPROC_THREAD_ATTRIBUTE_LIST ChildHandles::attributeList() {
  if (listMade_) return asList(listStorage_);
  SIZE_T size = 0;
  // This call has no buffer, so it fails by design and only reports the size needed.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  listStorage_.resize(size);
  if (!InitializeProcThreadAttributeList(asList(listStorage_), 1, 0, &size)) return nullptr;
  listMade_ = true;
  // The list keeps a pointer to the array, not a copy, so inherited_ must not reallocate while the
  // list is in use.
  if (!UpdateProcThreadAttribute(asList(listStorage_), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited_.data(),
                                 inherited_.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return nullptr;
  }
  return asList(listStorage_);
}

}  // namespace ulvenor::boot
