// Pieces the fuzz targets share: reading an input byte by byte, the layout of
// each target's input (written by the seed maker, read by the target), an Env
// that keeps every file inside one work directory and fails a call chosen by
// the input, and the work directory itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "msgapi/msgapi.h"
#include "support/fault_env.h"

namespace fuzz {

// Takes bytes from the front of an input; past its end every number is 0.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  uint8_t U8();
  uint16_t U16();  // little-endian
  uint32_t U32();
  // Up to n bytes (fewer at the end).
  std::string Take(size_t n);
  std::string Rest() { return Take(left_); }
  size_t left() const { return left_; }

 private:
  const uint8_t* p_;
  size_t left_;
};

void PutU8(std::string& out, uint8_t v);
void PutU16(std::string& out, uint16_t v);
void PutU32(std::string& out, uint32_t v);

// One platform call failed on purpose: which kind, on which file, from which
// call on. op 0 injects nothing.
struct FaultSpec {
  uint8_t op = 0;          // 0: none; else FaultOp (op - 1) % count
  uint8_t file = 0;        // index into the target's list of path suffixes
  uint8_t nth = 0;         // the first call hit is nth + 1
  uint8_t times = 1;       // calls hit; 0: every call from nth + 1 on
  uint8_t shortCount = 0xFF;  // 0xFF: the call fails; else a short read or write of this many bytes

  static FaultSpec Read(Bytes& in);
  void Write(std::string& out) const;
  // Adds the rule to env; false when the rule injects nothing.
  bool Arm(testsupport::FaultEnv& env, const std::vector<std::string>& suffixes);
  // Whether a call the rule hits has happened (after Arm).
  bool Hit(const testsupport::FaultEnv& env) const;

 private:
  testsupport::FaultOp op_ = testsupport::FaultOp::Read;
  std::string suffix_;
  int first_ = 1;
};

// ---------------------------------------------------------------------------
// Input layouts.

// Squish target. mode & 3: 0 the base given, 1 created new (AOPEN_NEW),
// 2 the base given opened with AOPEN_MAYCREATE, 3 a base of 2,720 + extra % 40
// messages made by the test builder (past one index segment once a few are
// added); mode & 4: the area lock is held around the operations.
struct SquishInput {
  uint8_t mode = 0;
  FaultSpec fault;
  uint8_t kill = 0;    // 0: no kill; else message count - (kill - 1) % count
  uint8_t writes = 1;  // new messages: writes % 4 (big base: writes % 16)
  uint8_t extra = 0;
  uint32_t lookup = 0; // a UID looked up in every match mode
  std::string sqd;
  std::string sqi;

  static SquishInput Read(Bytes& in);
  std::string Encode() const;
};

// *.MSG target: one to three message files (mode & 3, 0 meaning 1), or with
// mode & 4 many: 100 + many * 2 files, the given ones repeated under further
// numbers. mode & 8: the area is opened as the filter's scan opens it
// (AreaOpenToScan), so that files shorter than a header are listed.
struct MsgDirInput {
  struct File {
    uint16_t number = 0;
    std::string bytes;
  };
  uint8_t mode = 0;
  FaultSpec fault;
  uint8_t kill = 0;     // as for Squish, over the numbers present
  uint8_t actions = 1;  // bit 0: a new message; bit 1: message `kill` rewritten; bit 2: hwm set
  uint8_t many = 0;
  std::vector<File> files;

  static MsgDirInput Read(Bytes& in);
  std::string Encode() const;
};

// Readers target: which reader (0 squish.cfg, 1 twit list, 2 toss log,
// 3 the command line with arguments split at NUL), the switches (bits 0-3:
// echo, local, net, passthru), the toss count handed to the configuration
// reader, a fault, and the file's bytes.
struct ReaderInput {
  uint8_t which = 0;
  uint8_t flags = 1;
  uint8_t tossCount = 0;
  FaultSpec fault;
  std::string text;

  static ReaderInput Read(Bytes& in);
  std::string Encode() const;
};

// msgbase target: a fault, standard input, then the arguments, each piece
// ended by NUL.
struct ToolInput {
  FaultSpec fault;
  std::string stdinText;
  std::vector<std::string> args;

  static ToolInput Read(Bytes& in);
  std::string Encode() const;
};

// ---------------------------------------------------------------------------
// Running.

// The clock every run sees (24 Dec 2026 12:00), so that the same input makes the same bytes.
platform::BrokenTime FixedTime();

// What the program asked Env::Exit for, thrown so that the target sees it.
struct ExitCalled {
  int code;
};

// A FaultEnv that refuses every path outside the work directory (an absolute
// path elsewhere, or one with a ".." component: NotFound), captures output,
// skips sleeps, keeps a fixed clock, and throws ExitCalled from Exit.
class JailEnv : public testsupport::FaultEnv {
 public:
  explicit JailEnv(std::string root);

  std::unique_ptr<platform::File> Open(const std::string& path, platform::Access access) override;
  std::unique_ptr<platform::File> Create(const std::string& path) override;
  bool Remove(const std::string& path) override;
  bool MakeDirectory(const std::string& path) override;
  std::unique_ptr<platform::TextReader> OpenText(const std::string& path) override;
  std::unique_ptr<platform::TextAppender> AppendText(const std::string& path) override;
  bool FindMatching(const std::string& pattern, uint16_t attrMask,
                    std::vector<platform::DirEntry>& out) override;
  bool ListFiles(const std::string& pattern, std::vector<platform::DirEntry>& out,
                 Lengths lengths = Lengths::Wanted) override;
  bool Stat(const std::string& path, platform::DirEntry& out) override;
  bool Rename(const std::string& from, const std::string& to) override;
  std::string SearchPath(const std::string& fileName) override;
  [[noreturn]] void Exit(int code) override { throw ExitCalled{code}; }

  // Whether the path stays inside the work directory.
  bool Inside(const std::string& path) const;

 private:
  std::string root_;
};

// The process's work directory (made once, under /dev/shm when there is one),
// which is also the current directory; Reset empties it.
const std::string& WorkDir();
void ResetWorkDir();

// Every file under dir with its bytes, "name\0bytes\0" in name order: what a
// command left on disk.
std::string Snapshot(const std::string& dir);

// Reads message n whole through its area's table (header, control
// information up to bound bytes, text in pieces up to bound bytes), moves its
// position and maps its UID back; false when any step failed. A glance at it
// (MsgGlance) first must give what the open and the reads give.
bool ReadWhole(HAREA ha, MSGNUM n, uint64_t bound);

// Ends the process with a message naming the broken expectation.
[[noreturn]] void Fail(const std::string& what);

}  // namespace fuzz
