/*
 * Creates new files on Windows, either with the system's default access or for the current user
 * alone, and gives fixed answers to the questions about permission bits. Both writers go through
 * writeNewFile and differ only in the security attributes they pass: none, or a descriptor built
 * from the text of ownerOnlySddl. Failures become Error with the system's reason.
 */
#include "tools/publish/file_mode.h"

#include <windows.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "app/error.h"
#include "platform/text.h"

namespace ulvenor::boot::publish {
namespace {

// Must not be given INVALID_HANDLE_VALUE: unique_ptr skips its deleter for null only, so the
// handle is tested before it is wrapped.
struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

[[noreturn]] void failWith(const std::string& what) {
  throw Error(what + ": " + systemErrorText(GetLastError()));
}

// "D:P(A;;FA;;;<user SID>)": full access for the current user, nothing inherited.
std::wstring ownerOnlySddl() {
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) failWith("cannot open the process token");
  UniqueHandle token(rawToken);
  DWORD needed = 0;
  // This call is expected to fail; it only reports the buffer size needed, since a SID varies in
  // length.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), needed, &needed)) {
    failWith("cannot read the current user");
  }
  wchar_t* rawSid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &rawSid)) {
    failWith("cannot read the current user");
  }
  std::unique_ptr<wchar_t, LocalFreer> sid(rawSid);
  return L"D:P(A;;FA;;;" + std::wstring(sid.get()) + L")";
}

}  // namespace

// Leaves the name's suffix as the sole sign of an executable in TreeWalk::visit.
bool hasExecutableMode(std::filesystem::perms) { return false; }

namespace {

void writeNewFile(const std::filesystem::path& path, const std::string& bytes, SECURITY_ATTRIBUTES* attributes) {
  // CREATE_NEW fails when the path exists, so nothing is overwritten; share mode 0 keeps others
  // from opening the file until it is closed.
  HANDLE rawFile = CreateFileW(path.c_str(), GENERIC_WRITE, 0, attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (rawFile == INVALID_HANDLE_VALUE) failWith("cannot create " + pathToUtf8(path));
  UniqueHandle file(rawFile);
  DWORD written = 0;
  if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size() || !FlushFileBuffers(file.get())) {
    failWith("cannot write " + pathToUtf8(path));
  }
}

}  // namespace

void writePublicFile(const std::filesystem::path& path, const std::string& bytes) {
  writeNewFile(path, bytes, nullptr);
}

bool isReadableByOthers(const std::filesystem::path&) { return false; }

void writeOwnerOnlyFile(const std::filesystem::path& path, const std::string& bytes) {
  PSECURITY_DESCRIPTOR rawDescriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(ownerOnlySddl().c_str(), SDDL_REVISION_1,
                                                            &rawDescriptor, nullptr)) {
    failWith("cannot build the key file's access list");
  }
  std::unique_ptr<void, LocalFreer> descriptor(rawDescriptor);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
  // The access list applies from the moment of creation, so the key is never on disk with
  // inherited access.
  writeNewFile(path, bytes, &attributes);
}

}  // namespace ulvenor::boot::publish
