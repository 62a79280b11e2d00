// WinHTTP's functions, taken at run time from winhttp.dll in the system
// folder. WinHTTP is no KnownDLL: imported statically, a winhttp.dll beside
// the program would be loaded, and run, before any code of ours.
#pragma once

#include <windows.h>
#include <winhttp.h>

namespace ulvenor::boot {

struct WinHttpApi {
  decltype(&::WinHttpOpen) open;
  decltype(&::WinHttpCloseHandle) closeHandle;
  decltype(&::WinHttpSetTimeouts) setTimeouts;
  decltype(&::WinHttpSetOption) setOption;
  decltype(&::WinHttpQueryOption) queryOption;
  decltype(&::WinHttpCrackUrl) crackUrl;
  decltype(&::WinHttpConnect) connect;
  decltype(&::WinHttpOpenRequest) openRequest;
  decltype(&::WinHttpSendRequest) sendRequest;
  decltype(&::WinHttpReceiveResponse) receiveResponse;
  decltype(&::WinHttpQueryHeaders) queryHeaders;
  decltype(&::WinHttpQueryDataAvailable) queryDataAvailable;
  decltype(&::WinHttpReadData) readData;
};

// The functions, looked up once; null when winhttp.dll or one of them is
// missing. Thread-safe.
const WinHttpApi* winHttpApi();

}  // namespace ulvenor::boot
