// The progress window. It lives on a thread of its own so that the command's
// thread can block in downloads and file work while the window keeps
// repainting, animating and reacting to Cancel. Callers only store values
// under the mutex and invalidate; all drawing happens on the UI thread.
#include <windows.h>
#include <windowsx.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/system_library_win.h"
#include "platform/text.h"
#include "ui/progress_layout.h"
#include "ui/progress_painter_win.h"
#include "ui/window_ui.h"

namespace ulvenor::boot {

namespace {

constexpr wchar_t kWindowClass[] = L"UlvenorBootstrapper";
constexpr wchar_t kCaption[] = L"Ulvenor";
constexpr DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD kWindowExStyle = 0;
// Private message from finish() to the UI thread, kept apart from WM_CLOSE, which stands for the
// user's wish to cancel.
constexpr UINT kCloseRequest = WM_APP + 1;
constexpr UINT_PTR kAnimationTimer = 1;
// About 30 steps a second for the sliding segment.
constexpr UINT kAnimationPeriodMs = 33;
constexpr DWORD kDarkTitleBarAttribute = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE

// Looked up at run time: neither exists on every system the executable runs on.
using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
using DwmSetWindowAttributeFunction = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);

GetDpiForWindowFunction getDpiForWindowFunction() {
  // user32.dll is delay-loaded, so it is looked up by loading, not by a
  // handle that exists only once something has called into it.
  static const auto function = systemFunction<GetDpiForWindowFunction>(L"user32.dll", "GetDpiForWindow");
  return function;
}

void requestDarkTitleBar(HWND window) {
  static const auto function =
      systemFunction<DwmSetWindowAttributeFunction>(L"dwmapi.dll", "DwmSetWindowAttribute");
  if (function == nullptr) return;
  BOOL dark = TRUE;
  function(window, kDarkTitleBarAttribute, &dark, sizeof dark);
}

// Tries the window's own DPI first, then the device context's horizontal DPI, and settles for 96
// if neither gives a value above zero.
UINT windowDpi(HWND window) {
  if (auto function = getDpiForWindowFunction()) {
    if (UINT dpi = function(window); dpi != 0) return dpi;
  }
  UINT dpi = USER_DEFAULT_SCREEN_DPI;
  if (HDC dc = GetDC(window)) {
    dpi = static_cast<UINT>(GetDeviceCaps(dc, LOGPIXELSX));
    ReleaseDC(window, dc);
  }
  return dpi == 0 ? USER_DEFAULT_SCREEN_DPI : dpi;
}

// Shared between the callers' threads and one UI thread. The first update starts that thread and
// waits until window creation has been tried; finish() ends and joins it. A later update starts a
// new window with the stored values.
class Win32Ui final : public ProgressUi {
 public:
  Win32Ui() = default;
  // The UI thread uses this object, so it must be joined before the members go away.
  ~Win32Ui() override { finish(); }
  Win32Ui(const Win32Ui&) = delete;
  Win32Ui& operator=(const Win32Ui&) = delete;

  void begin(std::string_view title) override {
    update([&] { title_ = toWide(title); });
  }
  void setStatus(std::string_view text) override {
    update([&] { statusText_ = toWide(text); });
  }
  void setProgress(std::uint64_t done, std::uint64_t total) override {
    update([&] {
      done_ = done;
      total_ = total;
    });
  }
  // Atomic rather than guarded by the mutex, so polling never waits for a paint or a window start.
  // The flag is never cleared, not even by finish().
  bool isCancelled() override { return cancelled_.load(); }

  // The box blocks the caller's thread, while the UI thread goes on painting. The mutex is already
  // released here; holding it would stall paint() until the user answers.
  bool confirm(std::string_view question) override {
    HWND owner = currentWindow();
    return MessageBoxW(owner, toWide(question).c_str(), kCaption, MB_YESNO | MB_ICONQUESTION) == IDYES;
  }

  void showError(std::string_view message) override {
    // Closes the progress window first, so the error box stands alone and has no owner.
    finish();
    MessageBoxW(nullptr, toWide(message).c_str(), kCaption, MB_OK | MB_ICONERROR);
  }

  void finish() override;

 private:
  template <typename Change>
  void update(Change change);
  void startLocked(std::unique_lock<std::mutex>& lock);
  HWND currentWindow();

  void runUiThread();
  HWND createWindow();
  void placeWindow(HWND window);
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT handleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void paint(HWND window);
  void trackHover(HWND window, bool hovered);
  void requestCancel(HWND window);
  bool totalKnown();

  // Guards the window handle, thread id, ready flag, thread object and the displayed values below;
  // scale_ and hovered_ belong to the UI thread.
  std::mutex mutex_;
  std::condition_variable readyCondition_;
  std::thread thread_;
  DWORD threadId_ = 0;
  HWND window_ = nullptr;
  // True once createWindow() has returned, whether or not it made a window.
  bool ready_ = false;
  double scale_ = 1.0;      // UI thread only
  bool hovered_ = false;    // UI thread only
  std::atomic<bool> cancelled_{false};
  std::wstring title_ = L"Installing Ulvenor";
  std::wstring statusText_ = L"Preparing";
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
};

// Runs the change under the mutex, so paint() never sees a new done_ with an old total_. The
// change comes before the start, so a new window's first paint already shows it.
template <typename Change>
void Win32Ui::update(Change change) {
  std::unique_lock<std::mutex> lock(mutex_);
  change();
  startLocked(lock);
  HWND window = window_;
  lock.unlock();
  // Invalidating only marks the window; the UI thread paints when it gets to it.
  if (window != nullptr) InvalidateRect(window, nullptr, FALSE);
}

void Win32Ui::startLocked(std::unique_lock<std::mutex>& lock) {
  // A thread that ended because no window could be made is still joinable, so creation is not
  // tried again until finish() has joined it.
  if (thread_.joinable()) return;
  ready_ = false;
  try {
    thread_ = std::thread([this] { runUiThread(); });
  } catch (const std::system_error&) {
    return;  // no thread, no window: the values stay stored and the next call tries again
  }
  // The wait releases the mutex, which runUiThread() needs in order to set ready_.
  readyCondition_.wait(lock, [this] { return ready_; });
}

HWND Win32Ui::currentWindow() {
  std::lock_guard<std::mutex> lock(mutex_);
  return window_;
}

void Win32Ui::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Nothing to join, or called on the UI thread itself, which cannot join itself.
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) {
    window_ = nullptr;
    return;
  }
  // Another thread may still be starting the window: wait until creation has been tried.
  readyCondition_.wait(lock, [this] { return ready_; });
  // Taking the thread and window out under the lock makes a second finish() return at once.
  std::thread thread = std::move(thread_);
  HWND window = std::exchange(window_, nullptr);
  DWORD threadId = threadId_;
  // Must come before the join: the UI thread takes the mutex in paint() and totalKnown(), so
  // holding it here could deadlock.
  lock.unlock();
  // Only the thread that created a window may destroy it, so the request is posted instead of
  // calling DestroyWindow here.
  if (window != nullptr && !PostMessageW(window, kCloseRequest, 0, 0)) {
    // The window is gone or its queue is full: end the loop directly.
    PostThreadMessageW(threadId, WM_QUIT, 0, 0);
  }
  thread.join();
}

void Win32Ui::runUiThread() {
  // Windows delivers a window's messages to the thread that created it, so creation and message
  // loop must share this thread.
  HWND window = createWindow();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    window_ = window;
    threadId_ = GetCurrentThreadId();
    ready_ = true;
  }
  readyCondition_.notify_all();
  if (window == nullptr) return;
  MSG message;
  // GetMessageW returns 0 for WM_QUIT and -1 on error; both end the loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

HWND Win32Ui::createWindow() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.lpszClassName = kWindowClass;
  RegisterClassExW(&windowClass);  // already registered by an earlier window: harmless

  // Created hidden and at unscaled size, since the DPI can be asked only once a window exists.
  // Passing `this` lets windowProc() find the object.
  HWND window = CreateWindowExW(kWindowExStyle, kWindowClass, kCaption, kWindowStyle, CW_USEDEFAULT,
                                CW_USEDEFAULT, kClientWidthUnits, kClientHeightUnits, nullptr, nullptr,
                                instance, this);
  if (window == nullptr) return nullptr;
  requestDarkTitleBar(window);
  // 96 DPI gives 1.0 and 144 DPI gives 1.5. placeWindow() reads the value, so it is set first.
  scale_ = windowDpi(window) / 96.0;
  placeWindow(window);
  ShowWindow(window, SW_SHOW);
  SetTimer(window, kAnimationTimer, kAnimationPeriodMs, nullptr);
  return window;
}

// Grows the scaled client area by caption and borders, then centres the result on the primary
// screen. At scale 1.5 the client area is 660 by 330 pixels.
void Win32Ui::placeWindow(HWND window) {
  RECT outer{0, 0, scaledPixels(kClientWidthUnits, scale_), scaledPixels(kClientHeightUnits, scale_)};
  AdjustWindowRectEx(&outer, kWindowStyle, FALSE, kWindowExStyle);
  const int width = outer.right - outer.left;
  const int height = outer.bottom - outer.top;
  const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT CALLBACK Win32Ui::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    // WM_NCCREATE carries the pointer given to CreateWindowExW. Messages that arrive earlier find
    // no pointer and get default handling.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(window, message, wParam, lParam);
  }
  auto* self = reinterpret_cast<Win32Ui*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  return self->handleMessage(window, message, wParam, lParam);
}

LRESULT Win32Ui::handleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Hit tests compute the same layout as the painter, so the button reacts exactly where it is
  // drawn.
  const auto layoutNow = [&] {
    RECT client;
    GetClientRect(window, &client);
    return progressLayout(client.right - client.left, scale_);
  };
  switch (message) {
    case WM_PAINT:
      paint(window);
      return 0;
    case WM_ERASEBKGND:
      // Claims the background as erased; the painter covers the whole client area, and a separate
      // erase would flicker.
      return 1;
    case WM_TIMER:
      // The timer keeps running, but only an unknown total has a segment to move.
      if (wParam == kAnimationTimer && !totalKnown()) InvalidateRect(window, nullptr, FALSE);
      return 0;
    case WM_MOUSEMOVE:
      trackHover(window, layoutNow().button.contains(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)));
      return 0;
    case WM_MOUSELEAVE:
      // Leaving the window straight from the button sends no further move.
      trackHover(window, false);
      return 0;
    case WM_LBUTTONUP:
      if (layoutNow().button.contains(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam))) requestCancel(window);
      return 0;
    case WM_CLOSE:
      requestCancel(window);  // the window stays until the operation has stopped
      return 0;
    case WM_DPICHANGED: {
      // The new DPI is in the high word of wParam. It is stored before the resize so that any
      // message sent by SetWindowPos already uses the new scale.
      scale_ = HIWORD(wParam) / 96.0;
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      InvalidateRect(window, nullptr, FALSE);
      return 0;
    }
    case kCloseRequest:
      // Leads to WM_DESTROY, whose quit message ends the loop in runUiThread() and lets finish()
      // complete its join.
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

void Win32Ui::trackHover(HWND window, bool hovered) {
  if (hovered) {
    // A leave request is used up by one WM_MOUSELEAVE, so it is renewed on each move over the
    // button.
    TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, window, 0};
    TrackMouseEvent(&track);
  }
  if (hovered == hovered_) return;
  hovered_ = hovered;
  InvalidateRect(window, nullptr, FALSE);
}

// Only raises the flag and repaints. The work stops when its own thread next asks isCancelled().
void Win32Ui::requestCancel(HWND window) {
  cancelled_.exchange(true);
  InvalidateRect(window, nullptr, FALSE);
}

bool Win32Ui::totalKnown() {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_ > 0;
}

void Win32Ui::paint(HWND window) {
  ProgressFrame frame;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frame.title = title_;
    frame.status = statusText_;
    frame.done = done_;
    frame.total = total_;
  }
  // Replaces the copied status only, so later setStatus() calls are stored but do not hide that
  // cancelling is under way.
  if (cancelled_.load()) frame.status = L"Cancelling";
  frame.buttonHovered = hovered_;
  frame.milliseconds = GetTickCount64();

  PAINTSTRUCT paintStruct;
  // BeginPaint also marks the area as painted; without it Windows would keep sending WM_PAINT.
  HDC dc = BeginPaint(window, &paintStruct);
  if (dc != nullptr) {
    RECT client;
    GetClientRect(window, &client);
    paintProgress(dc, client, scale_, frame);
  }
  EndPaint(window, &paintStruct);
}

}  // namespace

// Starts no thread yet: the window appears with the first begin(), setStatus() or setProgress().
std::unique_ptr<ProgressUi> makeWindowUi() { return std::make_unique<Win32Ui>(); }

}  // namespace ulvenor::boot
