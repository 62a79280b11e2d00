/*
 * Fetches byte ranges over HTTPS with WinHTTP's synchronous calls. One session handle carries the
 * proxy, time-out and TLS settings; connections made from it are cached by host and port, and each
 * fetch opens its own request on one of them. The response head and a function that reads the body
 * then go to deliverResponse, which is given the sink and the cancel token. Failures of WinHTTP
 * calls that end a fetch become NetworkError.
 */
#include "transfer/winhttp_session_win.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/error.h"
#include "build_settings.h"
#include "platform/system_library_win.h"
#include "platform/text.h"
#include "transfer/http_response.h"

namespace ulvenor::boot {

namespace {

// Not every SDK names TLS 1.3 yet.
constexpr DWORD kTls12 = 0x00000800;
// The TLS 1.2 bit joined with 0x2000, the bit for TLS 1.3.
constexpr DWORD kTls12And13 = 0x00002800;

// Reads the last error first: anything done while building the message could change it.
[[noreturn]] void throwWinHttpFailure(const std::string& context) {
  DWORD code = GetLastError();
  throw NetworkError(winHttpFailureMessage(code, context, libraryErrorText(L"winhttp.dll", code)));
}

// Turns the null of a failed load into an exception, so that the session can hold a reference.
const WinHttpApi& loadedWinHttp() {
  const WinHttpApi* api = winHttpApi();
  if (api == nullptr) throw NetworkError("cannot start WinHTTP: winhttp.dll cannot be loaded from the system folder");
  return *api;
}

// Returns null on failure instead of throwing, which lets the constructor try a second access
// type.
HINTERNET openSession(const WinHttpApi& api, DWORD accessType) {
  std::wstring agent = toWide(build::kUserAgent);
  return api.open(agent.c_str(), accessType, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
}

// A text header, empty when the response does not carry it.
std::optional<std::string> queryHeader(const WinHttpApi& api, HINTERNET request, DWORD query) {
  DWORD bytes = 0;
  // Called without a buffer, this is expected to fail and to store the size needed in bytes; any
  // other error means there is no header to read.
  api.queryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                   WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return std::nullopt;
  // Sizes are in bytes, not characters. For the value "1234" the first call asks for 10 bytes with
  // the terminator, and the second reports 8 without it, so the view below ends after the last
  // digit.
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1);
  if (!api.queryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &bytes,
                        WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  return toUtf8(std::wstring_view(buffer.data(), bytes / sizeof(wchar_t)));
}

ResponseHead readResponseHead(const WinHttpApi& api, HINTERNET request) {
  ResponseHead head;
  DWORD status = 0;
  DWORD size = sizeof status;
  // The number flag makes WinHTTP store the status as a DWORD instead of text. When the query
  // fails, head.status keeps its initial value.
  if (api.queryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                       WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    head.status = static_cast<int>(status);
  head.contentRange = queryHeader(api, request, WINHTTP_QUERY_CONTENT_RANGE);
  head.contentLength = queryHeader(api, request, WINHTTP_QUERY_CONTENT_LENGTH);
  return head;
}

struct CrackedUrl {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring objectName;
};

std::optional<CrackedUrl> crackHttpsUrl(const WinHttpApi& api, const std::wstring& url) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks for a pointer into url itself, not a copy. The parts
  // are not zero-terminated, so they are copied below by their lengths while url is alive.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!api.crackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return std::nullopt;
  if (parts.nScheme != INTERNET_SCHEME_HTTPS || parts.lpszHostName == nullptr) return std::nullopt;
  CrackedUrl cracked;
  cracked.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  cracked.port = parts.nPort;
  if (parts.lpszUrlPath) cracked.objectName.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The extra info is the query with its question mark: path /a and extra ?v=2 give /a?v=2.
  if (parts.lpszExtraInfo) cracked.objectName.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  return cracked;
}

}  // namespace

WinHttpSession::WinHttpSession() : api_(loadedWinHttp()) {
  session_.reset(openSession(api_, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY));
  // Windows before 8.1 does not know the automatic proxy type and refuses it; the default proxy
  // settings serve there.
  if (!session_) session_.reset(openSession(api_, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY));
  if (!session_) throwWinHttpFailure("cannot start WinHTTP");
  // Name resolution too: without a limit a resolver that never answers holds the run.
  api_.setTimeouts(session_.get(), kWinHttpTimeoutMs, kWinHttpTimeoutMs, kWinHttpTimeoutMs, kWinHttpTimeoutMs);
  // A system without TLS 1.3 may refuse the joined mask as a whole, so TLS 1.2 is then asked for
  // alone.
  DWORD protocols = kTls12And13;
  if (!api_.setOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = kTls12;
    api_.setOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
}

// Connections go before the session that they belong to.
WinHttpSession::~WinHttpSession() { connections_.clear(); }

// The cache owns the handle that is returned, so callers must not close it. A failed connect
// throws before the insertion, which keeps null handles out of the map.
HINTERNET WinHttpSession::connectionFor(const std::wstring& host, INTERNET_PORT port) {
  std::wstring key = host + L":" + std::to_wstring(port);
  auto found = connections_.find(key);
  if (found != connections_.end()) return found->second.get();
  InternetHandle connection(api_.connect(session_.get(), host.c_str(), port, 0));
  if (!connection) throwWinHttpFailure("cannot connect to " + toUtf8(host));
  return connections_.emplace(std::move(key), std::move(connection)).first->second.get();
}

void WinHttpSession::get(const std::string& url, const ByteRange& range, HttpSink& sink, const CancelToken& cancel) {
  auto cracked = crackHttpsUrl(api_, toWide(url));
  if (!cracked) throw NetworkError("refusing non-https URL " + url);
  HINTERNET connection = connectionFor(cracked->host, cracked->port);

  // The request handle closes on every way out of this function, also when the sink or a read
  // throws; the connection stays open for the next fetch.
  InternetHandle request(api_.openRequest(connection, L"GET", cracked->objectName.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!request) throwWinHttpFailure("cannot open request for " + url);

  std::wstring headers = toWide(requestHeaders(range));
  // A length of -1 tells WinHTTP to measure the zero-terminated header text itself.
  if (!api_.sendRequest(request.get(), headers.c_str(), static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !api_.receiveResponse(request.get(), nullptr))
    throwWinHttpFailure("request for " + url + " failed");

  // Reads only what has arrived: a read asked for more than that may wait
  // for the rest and, when the connection dies meanwhile, fail without
  // handing over the bytes it already had, which a resumed download needs.
  BodyReader read = [&](char* buffer, std::size_t capacity) -> std::size_t {
    // Waits until some of the body has arrived; success with 0 bytes available marks its end.
    DWORD available = 0;
    if (!api_.queryDataAvailable(request.get(), &available))
      throwWinHttpFailure("download of " + url + " failed");
    if (available == 0) return 0;
    DWORD got = 0;
    // With room for 8192 bytes and 3000 available, 3000 are asked for; the rest waits for the next
    // call.
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(capacity, available));
    if (!api_.readData(request.get(), buffer, wanted, &got)) throwWinHttpFailure("download of " + url + " failed");
    return got;
  };
  deliverResponse(readResponseHead(api_, request.get()), range.offset, url, read, sink, cancel);
}

std::unique_ptr<HttpSession> makeHttpSession() { return std::make_unique<WinHttpSession>(); }

}  // namespace ulvenor::boot
