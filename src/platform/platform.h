// The one seam between Brackwen and the operating system. Everything that makes a
// system call lives behind Env; the POSIX implementation is the only one shipped.
// Tests may put another Env in place (SetEnv) that forwards to the real one and
// fails chosen calls, so that every error path above this layer can be shown.
//
// Errors are reported C-style: a failing call returns its failure value (nullptr,
// false, -1) and leaves the reason in LastError(), mapped from errno in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The reasons a call can fail, as the library needs to tell them apart.
enum class IoErr : int {
  None = 0,
  NotFound,      // no such file or directory (ENOENT, ENOTDIR)
  AccessDenied,  // permission or lock refused (EACCES, EPERM, EAGAIN on a lock, EROFS)
  Exists,        // EEXIST
  NoSpace,       // ENOSPC, EDQUOT, EFBIG
  IsDirectory,   // EISDIR
  Other,         // anything else that has an errno
  Unknown,       // a failure with no standard error number
};

// The reason for the last failed call of this layer (single-threaded program).
IoErr LastError();
void SetLastError(IoErr err);
// Maps an errno value to IoErr; the one place where that mapping is made.
IoErr MapErrno(int err);

enum class Access { Read, Write, ReadWrite };
enum class Whence { Begin, Current, End };

// An open binary file. It keeps its own position; Read and Write are one
// pread/pwrite each at that position, Seek makes no system call unless it is
// relative to the end.
class File {
 public:
  virtual ~File() = default;
  // Bytes moved (may be fewer than asked), or -1.
  virtual int64_t Read(void* buf, size_t count) = 0;
  virtual int64_t Write(const void* buf, size_t count) = 0;
  // The position reached, or -1 (a negative target is refused).
  virtual int64_t Seek(int64_t offset, Whence whence) = 0;
  // Sets the file's length exactly, cutting or extending it; the position stays.
  virtual bool SetLength(uint64_t length) = 0;
  // Non-blocking exclusive open-file-description lock of a range; false when
  // another process holds a conflicting lock (LastError AccessDenied) or on error.
  virtual bool LockRange(uint64_t offset, uint64_t length) = 0;
  virtual bool UnlockRange(uint64_t offset, uint64_t length) = 0;
  // Whether another open file description (another process) holds a lock that
  // conflicts with an exclusive lock of the range. Asks without waiting; on an
  // error of the query itself the answer is false.
  virtual bool LockedElsewhere(uint64_t offset, uint64_t length) = 0;
  // Makes the data written so far durable (fdatasync): once it returns true, a
  // power loss cannot undo those writes. Writes that depend on these must not
  // begin before it returns. False on failure (the data may not be on disk).
  virtual bool Sync() = 0;
};

class Env;

// A directory held open, to open many of its files by name: each lookup then
// starts there, not at the root. A name is one entry's; it is looked up as
// Env::Open looks up a path (another letter case too). The directory stays the
// one that was opened, whatever happens to its path meanwhile.
class Directory {
 public:
  virtual ~Directory() = default;
  // As Env::Open of the directory's path joined with name (NUL-terminated).
  virtual std::unique_ptr<File> Open(const char* name, Access access) = 0;
  // The first bytes of the file name, up to count, read as Open, one Read and
  // the close would read them (without a File): the bytes read, or -1.
  virtual int64_t ReadFront(const char* name, void* buf, size_t count);
};

// Reads a text file the way the original system's text mode did: a CR right
// before an LF is dropped, and a 0x1A byte ends the file.
class TextReader {
 public:
  virtual ~TextReader() = default;
  // Like fgets with a buffer of maxChars + 1: reads up to maxChars characters,
  // stopping after an LF, which is kept. Returns false at the end of the file
  // when nothing was read (or on a read error).
  virtual bool ReadLine(std::string& line, size_t maxChars) = 0;
};

// A text file opened for appending (the log). Writes are buffered; Flush and
// destruction write them out. A write to the file that fails keeps whatever did
// not reach it for the next Flush, and that Write or Flush returns false.
class TextAppender {
 public:
  virtual ~TextAppender() = default;
  virtual bool Write(std::string_view text) = 0;
  virtual bool Flush() = 0;
};

// Attribute bits of a directory entry, as the original system reported them.
inline constexpr uint16_t kAttrReadOnly = 0x01;
inline constexpr uint16_t kAttrHidden = 0x02;     // a name that begins with '.'
inline constexpr uint16_t kAttrSystem = 0x04;     // not a regular file nor a directory
inline constexpr uint16_t kAttrDirectory = 0x10;
inline constexpr uint16_t kAttrArchive = 0x20;    // an ordinary file

// DirEntry::size of an entry whose length was not asked for.
inline constexpr uint64_t kLengthUnknown = UINT64_MAX;

struct DirEntry {
  std::string name;      // folded to upper case (ASCII letters only)
  std::string diskName;  // the name as it is on disk
  uint16_t attr = 0;
  uint64_t size = 0;
  int64_t mtime = 0;     // seconds since the epoch
};

// Local broken-down time, as the C library's localtime gives it.
struct BrokenTime {
  int sec = 0;   // 0-59
  int min = 0;   // 0-59
  int hour = 0;  // 0-23
  int mday = 1;  // 1-31
  int mon = 0;   // 0-11
  int year = 0;  // years since 1900
  int wday = 0;  // 0-6, Sunday = 0
  int yday = 0;  // 0-365
};

// Every path given to Env is '/'-separated. A path that does not exist as written
// is resolved component by component without regard to ASCII letter case (an
// exact match is preferred; among several case variants the first in byte
// order). A file created where a case variant exists takes that entry's name.
class Env {
 public:
  virtual ~Env() = default;

  // Binary files: opened without sharing restrictions and with O_CLOEXEC.
  virtual std::unique_ptr<File> Open(const std::string& path, Access access) = 0;
  // The directory at path, for opening files in it by name; nullptr when it
  // cannot be opened. By default (never nullptr) one whose Open is this Env's
  // Open of the joined path, so that an Env made of another sees every open.
  virtual std::unique_ptr<Directory> OpenDirectory(const std::string& path);
  // Creates the file, or cuts an existing one to length 0; read and write;
  // permissions 0666 less the umask.
  virtual std::unique_ptr<File> Create(const std::string& path) = 0;
  virtual bool Remove(const std::string& path) = 0;
  // Gives the existing entry from the name to, in one step: an existing file
  // named to (or its case variant) is replaced, so that a reader sees either the
  // old file or the new one, never neither. Both must lie on one file system
  // (in practice: in one directory). On failure nothing is changed.
  virtual bool Rename(const std::string& from, const std::string& to) = 0;
  virtual bool MakeDirectory(const std::string& path) = 0;

  // Text streams.
  virtual std::unique_ptr<TextReader> OpenText(const std::string& path) = 0;
  virtual std::unique_ptr<TextAppender> AppendText(const std::string& path) = 0;
  virtual void WriteStdout(std::string_view text) = 0;
  virtual void WriteStderr(std::string_view text) = 0;
  // Appends all of standard input to out, byte for byte (a pipe as well as a
  // file); false on a read error.
  virtual bool ReadStdin(std::string& out) = 0;

  // The entries of a directory whose names match the last component of pattern
  // ('*' and '?' wildcards, case ignored), filtered by an attribute mask as the
  // original system did: with mask 0 only ordinary files; kAttrHidden,
  // kAttrSystem and kAttrDirectory in the mask add entries of those kinds.
  // Read-only and archive entries are always reported. Sorted by disk name.
  // Returns false when the directory cannot be read.
  virtual bool FindMatching(const std::string& pattern, uint16_t attrMask,
                            std::vector<DirEntry>& out) = 0;
  // The ordinary files that FindMatching(pattern, 0, out) reports, with less
  // asked of the system: one listing of the directory and one stat of each
  // matching name relative to it, nothing else per entry (the read-only bit is
  // not looked for). Each entry has diskName and size; name and mtime may be
  // left empty, attr holds at least kAttrArchive. In no particular order. false
  // when the directory cannot be read. The default forwards to FindMatching.
  //
  // With Lengths::Unasked the same files are listed, but a name that the
  // listing itself shows to be an ordinary file is not asked about: its size
  // is kLengthUnknown. Only an entry whose kind the listing does not tell (a
  // symbolic link, or a file system that gives no kinds) is stat'ed, and has
  // its size.
  enum class Lengths { Wanted, Unasked };
  virtual bool ListFiles(const std::string& pattern, std::vector<DirEntry>& out,
                         Lengths lengths = Lengths::Wanted);
  // Facts of one entry (following symbolic links), resolved ignoring case.
  virtual bool Stat(const std::string& path, DirEntry& out) = 0;

  // Clock.
  virtual BrokenTime LocalNow() = 0;
  virtual BrokenTime LocalTimeOf(int64_t secondsSinceEpoch) = 0;
  virtual void SleepMs(int milliseconds) = 0;

  // Process.
  // The real path of the running program (/proc/self/exe), else argv0.
  virtual std::string SelfPath(const char* argv0) = 0;
  virtual std::optional<std::string> GetEnv(const char* name) = 0;
  // The file in the current directory, else in each directory of PATH in turn;
  // the full path of the first match, or "" when there is none.
  virtual std::string SearchPath(const std::string& fileName) = 0;
  [[noreturn]] virtual void Exit(int code) = 0;
  // While held, the signals that end a program from outside (interrupt, quit,
  // hang-up, terminate) wait; on release a pending one takes effect. The scan
  // holds them while a base's index lives in memory, so that an interrupt never
  // leaves the data file and the index out of step. Holds nest.
  virtual void HoldInterrupts(bool hold) = 0;
};

// Holds the interrupting signals for the life of the object.
class InterruptHold {
 public:
  InterruptHold();
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;
};

// The Env in use (the POSIX one unless a test put another in place).
Env& CurrentEnv();
// Puts env in place (nullptr restores the POSIX one); returns the previous one.
Env* SetEnv(Env* env);
// The POSIX implementation itself, for wrappers that forward to it.
Env& PosixEnv();

// Whether the two paths, each looked up as Open looks it up (letter case
// resolved as there), name one existing file; false when either names none.
bool SameFile(const std::string& a, const std::string& b);

// The longest path this system accepts.
inline constexpr size_t kMaxPath = 4095;

}  // namespace platform
