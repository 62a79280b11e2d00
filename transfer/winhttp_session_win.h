// The HttpSession over WinHTTP. Private to the transfer module; declared here
// so its tests can see the connection cache.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "transfer/http_session.h"
#include "transfer/winhttp_api_win.h"

namespace ulvenor::boot {

// Name resolution, connecting, sending and each wait for data; a server that
// never answers fails after this long.
inline constexpr DWORD kWinHttpTimeoutMs = 30000;

// Handles exist only once winHttpApi() has loaded.
struct InternetHandleCloser {
  void operator()(HINTERNET handle) const { winHttpApi()->closeHandle(handle); }
};
using InternetHandle = std::unique_ptr<std::remove_pointer_t<HINTERNET>, InternetHandleCloser>;

class WinHttpSession final : public HttpSession {
 public:
  // Throws NetworkError when WinHTTP cannot be opened.
  WinHttpSession();
  ~WinHttpSession() override;

  void get(const std::string& url, const ByteRange& range, HttpSink& sink, const CancelToken& cancel) override;

  std::size_t cachedConnections() const { return connections_.size(); }
  HINTERNET handle() const { return session_.get(); }

 private:
  HINTERNET connectionFor(const std::wstring& host, INTERNET_PORT port);

  const WinHttpApi& api_;

  InternetHandle session_;
  // host + ":" + port; entries live as long as the session.
  std::map<std::wstring, InternetHandle> connections_;
};

}  // namespace ulvenor::boot
