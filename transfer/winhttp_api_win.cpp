/*
 * Fills a table of WinHTTP function pointers from the system's winhttp.dll on first use and hands
 * the same table to every caller. One name that cannot be found makes the whole table unavailable.
 */
#include "transfer/winhttp_api_win.h"

#include "platform/system_library_win.h"

namespace ulvenor::boot {

namespace {

// Function is deduced from the table's field, so the pointer gets exactly the type declared there.
// The field is set to null when the name is not exported.
template <class Function>
bool lookUp(HMODULE module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return function != nullptr;
}

// Every function or none.
bool load(WinHttpApi& api) {
  HMODULE module = systemLibrary(L"winhttp.dll");
  return module != nullptr && lookUp(module, "WinHttpOpen", api.open) &&
         lookUp(module, "WinHttpCloseHandle", api.closeHandle) &&
         lookUp(module, "WinHttpSetTimeouts", api.setTimeouts) && lookUp(module, "WinHttpSetOption", api.setOption) &&
         lookUp(module, "WinHttpQueryOption", api.queryOption) && lookUp(module, "WinHttpCrackUrl", api.crackUrl) &&
         lookUp(module, "WinHttpConnect", api.connect) && lookUp(module, "WinHttpOpenRequest", api.openRequest) &&
         lookUp(module, "WinHttpSendRequest", api.sendRequest) &&
         lookUp(module, "WinHttpReceiveResponse", api.receiveResponse) &&
         lookUp(module, "WinHttpQueryHeaders", api.queryHeaders) &&
         lookUp(module, "WinHttpQueryDataAvailable", api.queryDataAvailable) &&
         lookUp(module, "WinHttpReadData", api.readData);
}

}  // namespace

const WinHttpApi* winHttpApi() {
  // Initialising a local static runs once even when threads race here. A failure is kept as well:
  // later calls return null without another try.
  static const WinHttpApi* const loaded = [] {
    static WinHttpApi api{};
    return load(api) ? &api : nullptr;
  }();
  return loaded;
}

}  // namespace ulvenor::boot
