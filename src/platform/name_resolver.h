// Case-insensitive name resolution for the POSIX Env: files made on DOS (7.MSG,
// CHAT.SQD) are found under any case. Each directory's names are kept in a table,
// checked against the directory's identity and mtime with one stat and re-read only
// when the directory changed, so that resolving many names in one directory does
// not read it again and again. Because mtimes are coarse, a name the table lacks
// (or one that then fails to open) makes the caller refresh the table once.
//
// Callers always try the path as written first; only when that fails with
// ENOENT/ENOTDIR do they come here, so exact names never cost a directory read.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::detail {

// Splits a path into its directory part and last component. Trailing slashes
// are ignored; "" is the current directory; "/" stays "/".
void SplitPath(const std::string& path, std::string& dir, std::string& name);
// dir + '/' + name, with "" meaning the current directory.
std::string JoinPath(const std::string& dir, const std::string& name);
// The path to hand to a system call ("." for "").
const char* SysPath(const std::string& path);
// ASCII upper case.
std::string FoldUpper(std::string_view text);

class NameResolver {
 public:
  // The real path of an existing entry that path names when case is ignored,
  // component by component. With forceRefresh the table of the last directory is
  // read again even when it looks current. freshTable reports whether that table
  // was read during this call (so a second attempt would learn nothing new).
  // nullopt with errno set when no such entry is found.
  std::optional<std::string> ResolveExisting(const std::string& path, bool forceRefresh,
                                             bool* freshTable);
  // Where an entry that is about to be made for path goes: the directory part
  // resolved, and the last component's existing case variant if there is one,
  // else the name as given. variantFound tells which. dirOut/nameOut receive the
  // resolved directory and the chosen name.
  std::optional<std::string> ResolveForCreate(const std::string& path, bool* variantFound,
                                              std::string* dirOut, std::string* nameOut);
  // Resolves an existing directory path (its own table is not read).
  bool ResolveDir(std::string& dir);

  // This process just made or removed name in dir: keep dir's table current
  // instead of re-reading it. A change another program made meanwhile is caught
  // as always: a name the table lacks, or one that fails, reads it again.
  void NoteChange(const std::string& dir, const std::string& name, bool added);
  // A complete listing of dir, read from the open directory whose fstat is st.
  void Store(const std::string& dir, const struct stat& st, const std::vector<std::string>& names);

  // Directory reads made so far (for tests of the cache's cost).
  size_t DirectoryReads() const { return reads_; }
  void Clear() { tables_.clear(); }

 private:
  struct Table {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime = {};
    // Folded name -> the names on disk with that folding, in byte order.
    std::unordered_map<std::string, std::vector<std::string>> byFolded;
  };

  // The current table of dir (resolved already), re-read when stale or forced.
  Table* GetTable(const std::string& dir, bool force, bool* justRead);
  bool ReadTable(const std::string& dir, Table& table);
  // Looks name up in the table of a resolved dir, refreshing it once on a miss.
  bool LookupName(const std::string& dir, const std::string& name, bool force,
                  std::string& found, bool* freshTable);
  static bool Find(const Table& table, const std::string& name, std::string& found);

  std::unordered_map<std::string, Table> tables_;
  size_t reads_ = 0;
};

NameResolver& Resolver();

}  // namespace platform::detail
