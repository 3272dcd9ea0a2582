/*
 * Finds the on-disk spelling of a path whose case may differ, using a cache of directory listings
 * keyed by the directory's path string. A path is split into directory and last name, the
 * directory is resolved first by recursion towards the root, and the name is then looked up in
 * that directory's table. A table is trusted while device, inode and mtime still match a fresh
 * stat, and a miss in a table that was not just read forces one re-read. Failures are reported
 * through errno, which is why cleanup code saves and restores it.
 */
#include "platform/name_resolver.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform::detail {

namespace {

// More directories than a run touches; past it the cache simply starts over.
constexpr size_t kMaxTables = 256;

bool IsDotName(const std::string& name) { return name.empty() || name == "." || name == ".."; }

bool IsRootOrEmpty(const std::string& path) {
  return path.empty() || path.find_first_not_of('/') == std::string::npos;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// Runs of slashes count as one separator. For "/a//b/" the last non-slash is at 4 and the slash
// before it at 3, so name is "b"; skipping back over slashes from 3 stops at 1 and dir becomes
// "/a". For "/b" nothing but slashes is left, so dir is "/".
void SplitPath(const std::string& path, std::string& dir, std::string& name) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) {  // "" or only slashes
    if (path.empty()) {
      dir.clear();
    } else {
      dir.assign(1, '/');
    }
    name.clear();
    return;
  }
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) {
    dir.clear();
    name = path.substr(0, end + 1);
    return;
  }
  name = path.substr(slash + 1, end - slash);
  size_t dirEnd = path.find_last_not_of('/', slash);
  dir = dirEnd == std::string::npos ? "/" : path.substr(0, dirEnd + 1);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The result may point into path's own buffer, so path must outlive its use.
const char* SysPath(const std::string& path) { return path.empty() ? "." : path.c_str(); }

// Only a to z change, whatever the locale; bytes outside ASCII stay as they are, so names
// differing in the case of accented letters do not match.
std::string FoldUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool NameResolver::ReadTable(const std::string& dir, Table& table) {
  int fd = open(SysPath(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // The stat is taken before the names are read. If an entry is added during the listing, the
  // stored mtime is the older one and a later comparison can notice the change.
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return false;
  }
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    close(fd);
    errno = err;
    return false;
  }
  ++reads_;
  table.dev = st.st_dev;
  table.ino = st.st_ino;
  table.mtime = st.st_mtim;
  table.byFolded.clear();
  // readdir returns null both at the end and on an error; only errno tells them apart, so it has
  // to be zero beforehand.
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    table.byFolded[FoldUpper(name)].push_back(std::move(name));
  }
  int err = errno;
  // This also closes fd, which belongs to the stream once fdopendir has succeeded.
  closedir(d);
  if (err != 0) {
    errno = err;
    return false;
  }
  // Find needs byte order for its binary search and for a repeatable choice among variants.
  for (auto& [key, names] : table.byFolded) std::sort(names.begin(), names.end());
  return true;
}

void NameResolver::Store(const std::string& dir, const struct stat& st,
                         const std::vector<std::string>& names) {
  // Replacing a table that is already cached does not grow the map, so only a new directory
  // triggers the flush.
  if (tables_.size() >= kMaxTables && tables_.find(dir) == tables_.end()) tables_.clear();
  Table& table = tables_[dir];
  table.dev = st.st_dev;
  table.ino = st.st_ino;
  table.mtime = st.st_mtim;
  table.byFolded.clear();
  for (const std::string& name : names) {
    if (name == "." || name == "..") continue;
    table.byFolded[FoldUpper(name)].push_back(name);
  }
  for (auto& [key, list] : table.byFolded) std::sort(list.begin(), list.end());
}

// The returned pointer refers into tables_ and lasts only until that entry is erased or the cache
// is flushed.
NameResolver::Table* NameResolver::GetTable(const std::string& dir, bool force, bool* justRead) {
  *justRead = false;
  struct stat st;
  if (stat(SysPath(dir), &st) != 0) return nullptr;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return nullptr;
  }
  auto it = tables_.find(dir);
  if (it != tables_.end() && !force && it->second.dev == st.st_dev &&
      it->second.ino == st.st_ino && SameTime(it->second.mtime, st.st_mtim)) {
    return &it->second;
  }
  if (it == tables_.end()) {
    if (tables_.size() >= kMaxTables) tables_.clear();
    it = tables_.emplace(dir, Table{}).first;
  }
  if (!ReadTable(dir, it->second)) {
    int err = errno;
    // A failed read can leave a half-filled table, which must not stay behind to answer later
    // lookups.
    tables_.erase(it);
    errno = err;
    return nullptr;
  }
  *justRead = true;
  return &it->second;
}

// An exact match wins; otherwise the first name in byte order does. With "CHAT.SQD" and "Chat.sqd"
// on disk, "Chat.sqd" finds itself, while "chat.sqd" finds "CHAT.SQD" because capitals sort first.
bool NameResolver::Find(const Table& table, const std::string& name, std::string& found) {
  auto it = table.byFolded.find(FoldUpper(name));
  if (it == table.byFolded.end() || it->second.empty()) return false;
  const std::vector<std::string>& names = it->second;
  found = std::binary_search(names.begin(), names.end(), name) ? name : names.front();
  return true;
}

bool NameResolver::LookupName(const std::string& dir, const std::string& name, bool force,
                              std::string& found, bool* freshTable) {
  bool justRead = false;
  Table* table = GetTable(dir, force, &justRead);
  if (table == nullptr) return false;
  if (!Find(*table, name, found)) {
    // A table read a moment ago would give the same answer, so only a cached one is read again.
    if (!justRead) {
      table = GetTable(dir, true, &justRead);
      if (table == nullptr) return false;
    }
    if (!Find(*table, name, found)) {
      if (freshTable != nullptr) *freshTable = true;
      errno = ENOENT;
      return false;
    }
  }
  if (freshTable != nullptr) *freshTable = justRead;
  return true;
}

// Stops at the deepest ancestor that exists as written and corrects the rest on the way back. If
// only "/data/msg" exists, "/Data/MSG" recurses to "/", finds "data" there, then "msg" in "/data".
// On failure dir is left unchanged.
bool NameResolver::ResolveDir(std::string& dir) {
  if (IsRootOrEmpty(dir)) return true;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return true;
  if (errno != ENOENT && errno != ENOTDIR) return false;
  std::string parent, name;
  SplitPath(dir, parent, name);
  if (!ResolveDir(parent)) return false;
  if (IsDotName(name)) {
    dir = JoinPath(parent, name);
    return true;
  }
  std::string found;
  if (!LookupName(parent, name, false, found, nullptr)) return false;
  dir = JoinPath(parent, found);
  return true;
}

std::optional<std::string> NameResolver::ResolveExisting(const std::string& path,
                                                         bool forceRefresh, bool* freshTable) {
  // Preset for the exits that come before LookupName sets it.
  if (freshTable != nullptr) *freshTable = true;
  std::string dir, name;
  SplitPath(path, dir, name);
  // Dot names are left out of the tables, so such a path is resolved as a whole directory instead.
  if (IsDotName(name)) {
    std::string whole = path;
    if (!ResolveDir(whole)) return std::nullopt;
    return whole;
  }
  if (!ResolveDir(dir)) return std::nullopt;
  std::string found;
  if (!LookupName(dir, name, forceRefresh, found, freshTable)) return std::nullopt;
  // A trailing '/' still asks for a directory.
  return JoinPath(dir, found) + (path.back() == '/' ? "/" : "");
}

std::optional<std::string> NameResolver::ResolveForCreate(const std::string& path,
                                                          bool* variantFound,
                                                          std::string* dirOut,
                                                          std::string* nameOut) {
  *variantFound = false;
  std::string dir, name;
  SplitPath(path, dir, name);
  if (!ResolveDir(dir)) return std::nullopt;
  std::string chosen = name;
  if (!IsDotName(name)) {
    std::string found;
    if (LookupName(dir, name, false, found, nullptr)) {
      chosen = found;
      *variantFound = true;
    } else if (errno != ENOENT) {
      // ENOENT means the name is free and is kept as given; another error leaves it unknown
      // whether a variant exists, so no path is returned.
      return std::nullopt;
    }
  }
  if (dirOut != nullptr) *dirOut = dir;
  if (nameOut != nullptr) *nameOut = chosen;
  return JoinPath(dir, chosen);
}

// dir must be spelled as it was when the table was cached, or no table is found and nothing
// happens.
void NameResolver::NoteChange(const std::string& dir, const std::string& name, bool added) {
  auto it = tables_.find(dir);
  if (it == tables_.end()) return;
  struct stat st;
  if (stat(SysPath(dir), &st) != 0 || st.st_dev != it->second.dev ||
      st.st_ino != it->second.ino) {
    tables_.erase(it);
    return;
  }
  Table& table = it->second;
  // Taking over the mtime that this change caused keeps the next GetTable from seeing the table as
  // stale.
  table.mtime = st.st_mtim;
  std::vector<std::string>& names = table.byFolded[FoldUpper(name)];
  // Inserting at the lower bound keeps the list sorted for Find.
  auto pos = std::lower_bound(names.begin(), names.end(), name);
  bool present = pos != names.end() && *pos == name;
  if (added && !present) names.insert(pos, name);
  if (!added && present) names.erase(pos);
  // Indexing above creates an empty list for an unknown name, so that is dropped along with one
  // just emptied.
  if (names.empty()) table.byFolded.erase(FoldUpper(name));
}

// One instance shared by the whole process, built on first use. Its methods take no lock, so
// callers on several threads must serialise their calls.
NameResolver& Resolver() {
  static NameResolver resolver;
  return resolver;
}

}  // namespace platform::detail
