#include "base/error.h"
#include "transfer/http_session.h"

namespace ulvenor::boot {

// The native build carries the portable core only; HTTPS goes through WinHTTP.
std::unique_ptr<HttpSession> makeHttpSession() {
  throw NetworkError("cannot start WinHTTP: not available in this build");
}

}  // namespace ulvenor::boot
