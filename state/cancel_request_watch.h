// Lets a cancel request reach work that is blocked in one long call, such as
// the fetch of a document from a slow server, which reports no progress that
// could look at the cancel file on its way.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/cancel_token.h"
#include "state/layout.h"

namespace ulvenor::boot {

// While it lives, a thread of its own looks for the cancel file every 100 ms
// and sets the token once the file is there. Requests made before the watch
// began count too: whoever starts it has dealt with left-over ones first.
class CancelRequestWatch {
 public:
  CancelRequestWatch(const Layout& layout, CancelToken& token);
  ~CancelRequestWatch();
  CancelRequestWatch(const CancelRequestWatch&) = delete;
  CancelRequestWatch& operator=(const CancelRequestWatch&) = delete;

 private:
  void watch();

  const Layout layout_;
  CancelToken& token_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ending_ = false;
  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace ulvenor::boot
