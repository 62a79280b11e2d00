/*
 * Turns a folder into a sorted list of the files to publish, or throws at the first entry that
 * cannot be published. scanInputTree runs a TreeWalk once: the constructor resolves the root, walk
 * and visit call each other down the tree and fill files_ and directories_, and run sorts the
 * result and compares the paths without letter case. Two paths travel together: the real location,
 * and the relative name under which the file is published. They part ways below a followed link.
 */
#include "tools/publish/input_tree.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/case_fold.h"
#include "base/error.h"
#include "platform/files.h"
#include "platform/path_safety.h"
#include "platform/text.h"

namespace ulvenor::boot::publish {
namespace fs = std::filesystem;
namespace {

// Compares whole components, not text, so "/data/app2" is not inside "/data/app", while
// "/data/app" itself is. Both paths must already be resolved, or a link or ".." could give a wrong
// answer.
bool isInside(const fs::path& root, const fs::path& target) {
  auto rootIt = root.begin(), targetIt = target.begin();
  for (; rootIt != root.end(); ++rootIt, ++targetIt) {
    if (rootIt->empty()) continue;  // trailing separator
    if (targetIt == target.end() || *rootIt != *targetIt) return false;
  }
  return true;
}

// Good for a single run, which moves files_ out to the caller.
class TreeWalk {
 public:
  TreeWalk(const fs::path& root, const std::string& label) : label_(label) {
    std::error_code error;
    try {
      canonicalRoot_ = resolvedPath(root);
    } catch (const SystemError&) {
      // An empty root fails the next test, so a path that cannot be resolved gets the same message
      // as one that is no directory.
      canonicalRoot_.clear();
    }
    if (canonicalRoot_.empty() || !fs::is_directory(canonicalRoot_, error)) {
      throw Error(label_ + " folder " + pathToUtf8(root) + " is not a readable directory");
    }
  }

  std::vector<InputFile> run() {
    walk(canonicalRoot_, "");
    // The walk's order is not path order: it visits folder "a" before file "a-b", but "a-b" sorts
    // before "a/x" because "-" comes before "/".
    std::sort(files_.begin(), files_.end(),
              [](const InputFile& a, const InputFile& b) { return a.path < b.path; });
    checkCaseCollisions();
    return std::move(files_);
  }

 private:
  [[noreturn]] void fail(const std::string& relative, const std::string& what) const {
    throw Error(label_ + " file \"" + relative + "\" " + what);
  }

  void walk(const fs::path& directory, const std::string& prefix) {
    // Holds the chain of folders from the root down to the one being listed, by real path.
    activeDirectories_.insert(directory);
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
      entries.push_back(*it);
    }
    // The loop also stops when listing fails; without this test a partly read folder would pass
    // for a complete one.
    if (error) throw Error("cannot list " + pathToUtf8(directory) + ": " + error.message());
    // In name order, so that of two faults the same one is always reported.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) visit(entry, prefix + pathToUtf8(entry.path().filename()));
    // Once left, a folder may be entered again, so two links to the same folder are both followed;
    // only a link to a folder still being walked is a loop.
    activeDirectories_.erase(directory);
  }

  void visit(const fs::directory_entry& entry, const std::string& relative) {
    try {
      safeRelativePath(relative);
    } catch (const Error&) {
      fail(relative, "has a name that cannot be published");
    }
    std::error_code error;
    const bool isLink = entryKind(entry.path()) == EntryKind::Link;
    // An entry that is no link needs no resolving: the walk starts at the resolved root and enters
    // links by their targets, so its path is already real.
    const fs::path real = isLink ? linkTarget(entry.path(), relative) : entry.path();
    auto status = fs::status(real, error);
    // Tested ahead of the general errors so that a dangling link gets its own message.
    if (isLink && status.type() == fs::file_type::not_found) {
      fail(relative, "is a link to something that does not exist");
    }
    if (isLink && error) fail(relative, "is a link that cannot be followed: " + error.message());
    if (error) fail(relative, "cannot be read: " + error.message());
    if (fs::is_directory(status)) {
      // With a link "a/up" to "a", the real path of "a" is still active when "a/up" is visited;
      // without this test the walk would go on into "a/up/up".
      if (activeDirectories_.count(real)) fail(relative, "is a link that loops back into its own folder");
      directories_.push_back(relative);
      walk(real, relative + "/");
      return;
    }
    if (!fs::is_regular_file(status)) fail(relative, "is not a regular file");
    InputFile file;
    file.path = relative;
    file.source = real;
    file.size = fs::file_size(real, error);
    if (error) fail(relative, "cannot be read: " + error.message());
    // A file of exactly kLargestFile bytes still passes.
    if (file.size > kLargestFile) fail(relative, "is larger than 16 GiB");
    // The identity of what was opened, not of what the path names now:
    // reading later opens the file again and compares.
    FileIdentity identity;
    if (!openUnfollowed(real, identity)) fail(relative, "cannot be read");
    file.identity = identity;
    // The suffix is that of the published name, while the mode is that of the file a link leads
    // to.
    file.executable = hasExecutableSuffix(relative) || hasExecutableMode(status.permissions());
    files_.push_back(std::move(file));
  }

  // A symbolic link or junction (on Windows any reparse point) resolved to
  // what it finally names, which must lie inside the folder. The system
  // resolves the whole chain, so a link to a link is judged by its end.
  fs::path linkTarget(const fs::path& link, const std::string& relative) const {
    fs::path target;
    try {
      target = resolvedPath(link);
    } catch (const SystemError& error) {
      fail(relative, "is a link that cannot be followed: " + error.code().message());
    }
    if (!isInside(canonicalRoot_, target)) fail(relative, "is a link that leads outside the folder");
    return target;
  }

  // Windows folds letter case: two files (or a file and a folder) whose paths
  // differ only in case would land on one another.
  void checkCaseCollisions() const {
    std::map<std::string, std::string> seen;
    auto add = [&](const std::string& path) {
      auto [it, inserted] = seen.emplace(foldCase(path), path);
      if (!inserted) fail(path, "differs from \"" + it->second + "\" only in letter case");
    };
    // Folders are compared too: "Docs/a.txt" and "docs/b.txt" differ as files, but their folders
    // "Docs" and "docs" collide.
    for (const auto& directory : directories_) add(directory);
    for (const auto& file : files_) add(file.path);
  }

  std::string label_;
  fs::path canonicalRoot_;
  std::set<fs::path> activeDirectories_;
  std::vector<std::string> directories_;
  std::vector<InputFile> files_;
};

}  // namespace

// When either path cannot be resolved the answer is false, not an error.
bool isSameOrInside(const fs::path& folder, const fs::path& path) {
  try {
    return isInside(resolvedPath(folder), resolvedPath(path));
  } catch (const SystemError&) {
    return false;
  }
}

bool hasExecutableSuffix(const std::string& path) {
  // Keeps size() - 4 from wrapping around for short names; a file named just ".exe" counts as
  // executable.
  if (path.size() < 4) return false;
  std::string suffix = lowerAscii(path.substr(path.size() - 4));
  return suffix == ".exe" || suffix == ".dll";
}

// Bytes outside A to Z stay as they are, so UTF-8 sequences survive and the locale plays no part.
std::string lowerAscii(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::vector<InputFile> scanInputTree(const fs::path& root, const std::string& label) {
  return TreeWalk(root, label).run();
}

}  // namespace ulvenor::boot::publish
