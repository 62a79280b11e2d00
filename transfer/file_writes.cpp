/*
 * Writes through buffered stdio and turns failures into an Error naming the path, including those
 * that surface only when fclose drains the buffer. writeUnflushed creates or truncates a file and
 * removes it again on failure. writeAt and copyAt patch an existing file through openAt and close,
 * and what they had written before a failure stays there.
 */
#include "transfer/file_writes.h"

#include <cstdio>
#include <system_error>

#include "base/error.h"
#include "base/io_buffer.h"
#include "platform/files.h"
#include "platform/text.h"

namespace ulvenor::boot {

namespace {

[[noreturn]] void failWrite(const std::filesystem::path& path) { throw Error("cannot write " + pathToUtf8(path)); }

// The file at `path`, open for writing at `offset`.
FilePtr openAt(const std::filesystem::path& path, std::uint64_t offset) {
  // "r+b" neither creates nor truncates, so a missing file fails here and the bytes around the
  // written piece survive.
  FilePtr file = openFile(path, "r+b");
  if (!file || !seekTo(file.get(), offset)) failWrite(path);
  return file;
}

void close(FilePtr file, const std::filesystem::path& path) {
  // release() gives up ownership first, so the FilePtr does not close the stream a second time.
  if (std::fclose(file.release()) != 0) failWrite(path);
}

}  // namespace

void writeUnflushed(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
  FilePtr file = openFile(path, "wb");
  // Empty input skips fwrite, as data() may be null then, and still leaves an empty file.
  bool written = file && (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size());
  if (file && std::fclose(file.release()) != 0) written = false;
  if (written) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  failWrite(path);
}

void writeAt(const std::filesystem::path& path, std::uint64_t offset, std::span<const unsigned char> bytes) {
  FilePtr file = openAt(path, offset);
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) failWrite(path);
  close(std::move(file), path);
}

void copyAt(const std::filesystem::path& from, const std::filesystem::path& path, std::uint64_t offset) {
  FilePtr source = openFile(from, "rb");
  if (!source) throw Error("cannot read " + pathToUtf8(from));
  FilePtr file = openAt(path, offset);
  IoBuffer buffer;
  // fread returns 0 both at the end and on an error; ferror below tells them apart.
  while (const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), source.get())) {
    if (std::fwrite(buffer.data(), 1, got, file.get()) != got) failWrite(path);
  }
  if (std::ferror(source.get())) throw Error("cannot read " + pathToUtf8(from));
  close(std::move(file), path);
}

}  // namespace ulvenor::boot
