/*
 * Creates files under a chosen access list and answers both mode questions with a fixed false. For
 * an owner-only file, the user's SID is read from the process token, placed in SDDL text,
 * converted to a descriptor and passed to CreateFileW, so the restriction holds from the moment
 * the file exists. A public file takes the same path through writeNewFile without a descriptor.
 */
#include "platform/file_mode.h"

#include <windows.h>
#include <sddl.h>

#include <vector>

#include "base/error.h"
#include "platform/scoped_handle_win.h"
#include "platform/text.h"

namespace ulvenor::boot {
namespace {

[[noreturn]] void failWith(const std::string& what) {
  throw Error(what + ": " + systemErrorText(GetLastError()));
}

// "D:P(A;;FA;;;<user SID>)": full access for the current user, nothing inherited.
std::wstring ownerOnlySddl() {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive())) failWith("cannot open the process token");
  DWORD needed = 0;
  // Called without a buffer, this is expected to fail; it serves to store the required size in
  // `needed`.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), needed, &needed)) {
    failWith("cannot read the current user");
  }
  LocalMemory<wchar_t> sid;
  // The SID pointer leads into `buffer`, which must stay alive until the conversion is done.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, sid.receive())) {
    failWith("cannot read the current user");
  }
  return L"D:P(A;;FA;;;" + std::wstring(sid.get()) + L")";
}

void writeNewFile(const std::filesystem::path& path, const std::string& bytes, SECURITY_ATTRIBUTES* attributes) {
  // Share mode 0 refuses other opens until this handle closes.
  UniqueHandle file = adoptHandle(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) failWith("cannot create " + pathToUtf8(path));
  DWORD written = 0;
  // The length is narrowed to 32 bits but checked against the full size: 4 GiB + 1 byte would
  // write 1 byte, then throw.
  if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size() || !FlushFileBuffers(file.get())) {
    failWith("cannot write " + pathToUtf8(path));
  }
}

}  // namespace

bool hasExecutableMode(std::filesystem::perms) { return false; }

void writePublicFile(const std::filesystem::path& path, const std::string& bytes) {
  writeNewFile(path, bytes, nullptr);
}

bool isReadableByOthers(const std::filesystem::path&) { return false; }

void writeOwnerOnlyFile(const std::filesystem::path& path, const std::string& bytes) {
  LocalMemory<void> descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(ownerOnlySddl().c_str(), SDDL_REVISION_1,
                                                            descriptor.receive(), nullptr)) {
    failWith("cannot build the key file's access list");
  }
  // The attributes only point at the descriptor, so it must outlive the writeNewFile call.
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
  writeNewFile(path, bytes, &attributes);
}

}  // namespace ulvenor::boot
