// The floor under the Downloader: a bare WinHTTP loop that fetches the same
// objects on the same number of threads and throws the bytes away (no file,
// no digest, no retry logic). Usage:
//   winhttp_loop_bench PORT LIST_FILE [WORKERS]
// fetches https://localhost:PORT/objects/<sha256> for every line of LIST_FILE.
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed open can be wrapped as it
// is and tested later.
struct InternetCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

// Shared by all workers and never reset: once one sets it, the others finish the object they are
// reading and claim no more.
std::atomic<bool> failed{false};

// Runs once on each worker thread, with a session, connection and buffer of its own; only `next`
// and `failed` are shared. The handles are declared parent first, so they close in the order
// request, connection, session.
void fetchAll(INTERNET_PORT port, const std::vector<std::string>& names, std::atomic<std::size_t>& next) {
  Internet session(WinHttpOpen(L"loop-bench", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
  Internet connection(session ? WinHttpConnect(session.get(), L"localhost", port, 0) : nullptr);
  if (!connection) {
    failed = true;
    return;
  }
  std::vector<char> buffer(1 << 16);
  // Each increment claims one index, so no list entry is fetched twice and a faster thread takes
  // more. With 3 names and 2 workers the indexes 0, 1 and 2 are fetched, then 3 and 4 end the two
  // loops.
  for (std::size_t index = next++; index < names.size() && !failed; index = next++) {
    // Widens char by char, which is right for ASCII such as hex digits.
    const std::wstring path = L"/objects/" + std::wstring(names[index].begin(), names[index].end());
    Internet request(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request || !WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                        0, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr)) {
      failed = true;
      return;
    }
    DWORD read = 0;
    // A successful read of zero bytes marks the end of the body; until then each read overwrites
    // the last.
    do {
      if (!WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
        failed = true;
        return;
      }
    } while (read > 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: winhttp_loop_bench PORT LIST_FILE [WORKERS]\n");
    return 2;
  }
  const auto port = static_cast<INTERNET_PORT>(std::stoul(argv[1]));
  std::vector<std::string> names;
  std::ifstream list(argv[2]);
  std::string name;
  // The total comes from the sizes in the list, not from bytes received.
  unsigned long long size = 0, total = 0;
  while (list >> name >> size) {
    names.push_back(name);
    total += size;
  }
  const unsigned workers = argc > 3 ? static_cast<unsigned>(std::stoul(argv[3])) : 6;
  std::atomic<std::size_t> next{0};
  // Started before the threads, so opening sessions and connecting count in the time, while
  // reading the list does not.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  // std::thread copies its arguments, so the wrappers are needed to share one list and one
  // counter; both outlive the threads, which are joined below.
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back(fetchAll, port, std::cref(names), std::ref(next));
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "winhttp_loop_bench: a request failed (error %lu)\n", GetLastError());
    return 1;
  }
  std::printf("objects %zu bytes %llu workers %u seconds %.3f MiB/s %.1f\n", names.size(), total, workers, seconds,
              total / 1048576.0 / seconds);
  return 0;
}
