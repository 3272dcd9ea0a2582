/*
 * Decodes fuzz inputs into typed cases, encodes them back, and runs the code under test where its
 * files stay in one work directory. A target reads its layout through Bytes, which yields zeros
 * and short strings once the input runs out, so a truncated input still decodes. The Read and
 * Encode of a layout must keep the same field order. FaultSpec turns five input bytes into a rule
 * on a FaultEnv; JailEnv checks paths before passing calls on to that FaultEnv. Any broken
 * expectation ends in Fail, which does not return.
 */
#include "fuzz_support.h"

#include "msgapi/ctrl.h"
#include "util/text.h"

#include <unistd.h>


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace fuzz {

using testsupport::FaultEnv;
using testsupport::FaultOp;

// At the end it returns 0 and leaves p_ and left_ as they are, so it can be called any number of
// times past the input.
uint8_t Bytes::U8() {
  if (left_ == 0) return 0;
  --left_;
  return *p_++;
}
// The low byte is read in its own statement because the operands of | have no fixed order of
// evaluation. Bytes 34 12 give 0x1234; a lone last byte 34 gives 0x0034.
uint16_t Bytes::U16() {
  const uint16_t lo = U8();
  return static_cast<uint16_t>(lo | (U8() << 8));
}
uint32_t Bytes::U32() {
  const uint32_t lo = U16();
  return lo | (static_cast<uint32_t>(U16()) << 16);
}
// A length taken from the input may exceed what is left. It is cut here, before the pointer moves,
// so p_ never passes the end: Take(1000) with 100 bytes left gives those 100.
std::string Bytes::Take(size_t n) {
  n = std::min(n, left_);
  std::string s(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  left_ -= n;
  return s;
}

void PutU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
void PutU16(std::string& out, uint16_t v) {
  PutU8(out, static_cast<uint8_t>(v));
  PutU8(out, static_cast<uint8_t>(v >> 8));
}
void PutU32(std::string& out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v));
  PutU16(out, static_cast<uint16_t>(v >> 16));
}

// ---------------------------------------------------------------------------

namespace {
// The kinds of call a rule can fail, in the order of the input's op byte.
constexpr FaultOp kOps[] = {FaultOp::Read,      FaultOp::Write,        FaultOp::Seek,
                            FaultOp::SetLength, FaultOp::LockRange,    FaultOp::UnlockRange,
                            FaultOp::LockedElsewhere, FaultOp::Open,   FaultOp::Create,
                            FaultOp::Remove,    FaultOp::MakeDirectory, FaultOp::OpenText,
                            FaultOp::AppendText, FaultOp::FindMatching, FaultOp::Stat,
                            FaultOp::Rename,    FaultOp::ListFiles};
constexpr size_t kOpCount = sizeof kOps / sizeof kOps[0];
}  // namespace

// Takes five bytes whatever op says, so the fields after the fault keep their offsets even when no
// fault is asked for. Write must give the same order.
FaultSpec FaultSpec::Read(Bytes& in) {
  FaultSpec f;
  f.op = in.U8();
  f.file = in.U8();
  f.nth = in.U8();
  f.times = in.U8();
  f.shortCount = in.U8();
  return f;
}

void FaultSpec::Write(std::string& out) const {
  PutU8(out, op);
  PutU8(out, file);
  PutU8(out, nth);
  PutU8(out, times);
  PutU8(out, shortCount);
}

// Every nonzero op byte maps to a kind through the remainder: with 17 kinds, op 1 is Read, 17 is
// ListFiles and 18 is Read again. Reordering kOps changes what stored inputs mean.
bool FaultSpec::Arm(FaultEnv& env, const std::vector<std::string>& suffixes) {
  if (op == 0 || suffixes.empty()) return false;
  op_ = kOps[(op - 1) % kOpCount];
  suffix_ = suffixes[file % suffixes.size()];
  // Kept with op_ and suffix_ so that Hit asks about the rule just added. The byte counts from 0
  // and the rule from 1: nth 0 strikes the first matching call.
  first_ = nth + 1;
  testsupport::Fault f;
  f.op = op_;
  f.suffix = suffix_;
  f.nth = first_;
  f.times = times == 0 ? -1 : times;
  f.shortCount = shortCount == 0xFF ? -1 : shortCount;
  // The top bit of file picks the error, yet file also picks the suffix by remainder with that bit
  // included. With four suffixes 0x01 and 0x81 both name suffix 1, the second with NoSpace; with
  // three, 0x00 names suffix 0 and 0x80 suffix 2.
  f.err = op_ == FaultOp::LockRange ? platform::IoErr::AccessDenied
          : (file & 0x80)           ? platform::IoErr::NoSpace
                                    : platform::IoErr::Other;
  env.Add(f);
  return true;
}

// Compares the calls env counted for this kind and suffix with the first one to be struck. Before
// Arm the private fields hold their defaults, so the answer means something only afterwards.
bool FaultSpec::Hit(const FaultEnv& env) const {
  return op != 0 && env.Calls(op_, suffix_) >= first_;
}

// ---------------------------------------------------------------------------

SquishInput SquishInput::Read(Bytes& in) {
  SquishInput s;
  s.mode = in.U8();
  s.fault = FaultSpec::Read(in);
  s.kill = in.U8();
  s.writes = in.U8();
  s.extra = in.U8();
  s.lookup = in.U32();
  // The length only divides the remaining bytes between the two files. One that is too large gives
  // sqd everything left and leaves sqi empty.
  const uint32_t sqdLength = in.U32();
  s.sqd = in.Take(sqdLength);
  s.sqi = in.Rest();
  return s;
}

std::string SquishInput::Encode() const {
  std::string out;
  PutU8(out, mode);
  fault.Write(out);
  PutU8(out, kill);
  PutU8(out, writes);
  PutU8(out, extra);
  PutU32(out, lookup);
  PutU32(out, static_cast<uint32_t>(sqd.size()));
  return out + sqd + sqi;
}

MsgDirInput MsgDirInput::Read(Bytes& in) {
  MsgDirInput m;
  m.mode = in.U8();
  m.fault = FaultSpec::Read(in);
  m.kill = in.U8();
  m.actions = in.U8();
  m.many = in.U8();
  // Two bits hold the count, and 0 is read as 1, so there is always at least one file.
  const size_t count = (m.mode & 3) == 0 ? 1 : (m.mode & 3);
  std::vector<uint16_t> lengths;
  for (size_t i = 0; i < count; ++i) {
    File f;
    f.number = in.U16();
    lengths.push_back(in.U16());
    m.files.push_back(f);
  }
  // All the numbers and lengths stand before the first file's bytes, hence a second loop once the
  // whole table has been read.
  for (size_t i = 0; i < count; ++i) m.files[i].bytes = in.Take(lengths[i]);
  return m;
}

std::string MsgDirInput::Encode() const {
  std::string out;
  const uint8_t count = static_cast<uint8_t>(files.size());
  // The count replaces the two low bits of mode and the other switches stay: mode 4 with two files
  // is written as 6. This layout holds one to three files.
  PutU8(out, static_cast<uint8_t>((mode & ~3u) | count));
  fault.Write(out);
  PutU8(out, kill);
  PutU8(out, actions);
  PutU8(out, many);
  for (const File& f : files) {
    PutU16(out, f.number);
    // Lengths have 16 bits here, so a file comes back whole from Read only up to 65,535 bytes.
    PutU16(out, static_cast<uint16_t>(f.bytes.size()));
  }
  for (const File& f : files) out += f.bytes;
  return out;
}

ReaderInput ReaderInput::Read(Bytes& in) {
  ReaderInput r;
  r.which = in.U8();
  r.flags = in.U8();
  r.tossCount = in.U8();
  r.fault = FaultSpec::Read(in);
  r.text = in.Rest();
  return r;
}

std::string ReaderInput::Encode() const {
  std::string out;
  PutU8(out, which);
  PutU8(out, flags);
  PutU8(out, tossCount);
  fault.Write(out);
  return out + text;
}

// Cuts the rest at each NUL: "in\0a\0\0b" gives standard input "in" and the arguments "a", "" and
// "b". A NUL at the very end closes the last piece and adds no empty argument.
ToolInput ToolInput::Read(Bytes& in) {
  ToolInput t;
  t.fault = FaultSpec::Read(in);
  const std::string rest = in.Rest();
  size_t start = 0;
  bool first = true;
  while (start < rest.size()) {
    size_t end = rest.find('\0', start);
    if (end == std::string::npos) end = rest.size();
    std::string piece = rest.substr(start, end - start);
    if (first) {
      t.stdinText = std::move(piece);
      first = false;
    } else if (t.args.size() < 24) {
      // At most 24 arguments are kept; later pieces are still walked over but dropped.
      t.args.push_back(std::move(piece));
    }
    start = end + 1;
  }
  return t;
}

std::string ToolInput::Encode() const {
  std::string out;
  fault.Write(out);
  out += stdinText;
  // Written even when stdinText is empty, or Read would take the first argument for standard
  // input. A NUL inside a piece would split it on the way back.
  out.push_back('\0');
  for (const std::string& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

// ---------------------------------------------------------------------------

platform::BrokenTime FixedTime() {
  platform::BrokenTime t;
  // Years count from 1900 and months from 0, as in struct tm.
  t.year = 126;
  t.mon = 11;
  t.mday = 24;
  t.hour = 12;
  return t;
}

JailEnv::JailEnv(std::string root) : root_(std::move(root)) {
  CaptureOutput(true);
  SkipSleeps(true);
  // A sync is still called (and can be failed), but never waits for the
  // disk: no input needs its bytes to outlive the process.
  SkipSyncs(true);
  SetNow(FixedTime());
}

// Judges the text of the path without asking the disk. A relative path passes if it has no ".."
// component, which relies on WorkDir having made the work directory the current one.
bool JailEnv::Inside(const std::string& path) const {
  if (!path.empty() && path[0] == '/') {
    if (path.compare(0, root_.size(), root_) != 0) return false;
    // The prefix must end at a component: with root "/w", "/w/a" passes and "/w2/a" does not. The
    // root is therefore given without a slash at its end.
    if (path.size() > root_.size() && path[root_.size()] != '/') return false;
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Whole components are compared, so names such as "..a" or "a..b" are allowed, while a final
    // ".." as in "a/.." is caught too.
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

namespace {
// Sets the error a caller would see for an absent file. The functions that return a pointer use it
// before a comma and then give nullptr.
bool Refuse() {
  platform::SetLastError(platform::IoErr::NotFound);
  return false;
}
}  // namespace

// A refused path never reaches FaultEnv, so it cannot use up a fault or add to the calls that
// FaultSpec::Hit counts. The other overrides keep the same order.
std::unique_ptr<platform::File> JailEnv::Open(const std::string& path, platform::Access access) {
  if (!Inside(path)) return Refuse(), nullptr;
  return FaultEnv::Open(path, access);
}
std::unique_ptr<platform::File> JailEnv::Create(const std::string& path) {
  if (!Inside(path)) return Refuse(), nullptr;
  return FaultEnv::Create(path);
}
bool JailEnv::Remove(const std::string& path) { return Inside(path) ? FaultEnv::Remove(path) : Refuse(); }
bool JailEnv::MakeDirectory(const std::string& path) {
  return Inside(path) ? FaultEnv::MakeDirectory(path) : Refuse();
}
std::unique_ptr<platform::TextReader> JailEnv::OpenText(const std::string& path) {
  if (!Inside(path)) return Refuse(), nullptr;
  return FaultEnv::OpenText(path);
}
std::unique_ptr<platform::TextAppender> JailEnv::AppendText(const std::string& path) {
  if (!Inside(path)) return Refuse(), nullptr;
  return FaultEnv::AppendText(path);
}
bool JailEnv::FindMatching(const std::string& pattern, uint16_t attrMask,
                           std::vector<platform::DirEntry>& out) {
  return Inside(pattern) ? FaultEnv::FindMatching(pattern, attrMask, out) : Refuse();
}
bool JailEnv::ListFiles(const std::string& pattern, std::vector<platform::DirEntry>& out,
                        Lengths lengths) {
  return Inside(pattern) ? FaultEnv::ListFiles(pattern, out, lengths) : Refuse();
}
bool JailEnv::Stat(const std::string& path, platform::DirEntry& out) {
  return Inside(path) ? FaultEnv::Stat(path, out) : Refuse();
}
// Both names must be inside, since either one alone could reach a file elsewhere.
bool JailEnv::Rename(const std::string& from, const std::string& to) {
  return Inside(from) && Inside(to) ? FaultEnv::Rename(from, to) : Refuse();
}
// Takes a bare file name only. A refusal here is an empty string and leaves the last error
// untouched.
std::string JailEnv::SearchPath(const std::string& fileName) {
  return Inside(fileName) && fileName.find('/') == std::string::npos ? FaultEnv::SearchPath(fileName)
                                                                    : std::string();
}

// ---------------------------------------------------------------------------

const std::string& WorkDir() {
  static const std::string dir = [] {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    // mkdtemp writes the chosen name over the X's in place, so the string must be writable and is
    // the real path afterwards.
    std::string tmpl = (base / "brkw-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) Fail("cannot make a work directory");
    if (chdir(tmpl.c_str()) != 0) Fail("cannot enter the work directory");
    // Removed at exit so that long runs do not fill the disk with directories.
    static const std::string keep = tmpl;
    // The handler uses keep and not dir: keep is built before the handler is registered and so is
    // destroyed after it runs, whereas dir is finished later and would already be gone.
    std::atexit([] {
      std::error_code e;
      std::filesystem::remove_all(keep, e);
    });
    return tmpl;
  }();
  return dir;
}

void ResetWorkDir() {
  std::error_code ec;
  // Only the contents go. The directory itself must stay, as it is the process's current directory
  // and WorkDir makes it just once.
  for (const auto& e : std::filesystem::directory_iterator(WorkDir(), ec))
    std::filesystem::remove_all(e.path(), ec);
}

std::string Snapshot(const std::string& dir) {
  // A directory walk has no fixed order; the map sorts by name so that equal trees give equal
  // strings.
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = std::filesystem::relative(it->path(), dir, ec).string();
    if (it->is_directory(ec)) {
      // The slash marks a directory, so an empty one shows up as well: "a" holding "x" with bytes
      // "hi" gives "a/\0\0a/x\0hi\0".
      files[rel + "/"] = "";
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    files[rel] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string out;
  for (const auto& [name, bytes] : files) {
    out += name;
    out.push_back('\0');
    out += bytes;
    out.push_back('\0');
  }
  return out;
}

bool ReadWhole(HAREA ha, MSGNUM n, uint64_t bound) {
  AREAOPS& ops = *ha->pOps;
  MSGGLANCE glance;
  int16_t glanced = MsgGlance(ha, n, GLANCE_MSGID | GLANCE_SUBJECT | GLANCE_ORIGIN, &glance);
  // A kind that gives no control lines in a glance gives the names.
  const bool ctrlToo = glanced != -1;
  if (!ctrlToo) glanced = MsgGlance(ha, n, GLANCE_SUBJECT, &glance);
  // A scan passes a message glanced at without opening it, so one the open
  // would find damaged must not be. A base that glances from what it holds
  // (the kinds that give the control lines) serves the open from the same
  // bytes: nor may that open fail. (A *.MSG glance reads the file itself, and
  // a failure injected into the open's own calls may hit.)
  const bool wasDamaged = AreaDamaged(ha) != 0;
  HMSG h = ops.MsgOpen(ha, OPEN_READ, n);
  if (glanced == 1 && ((ctrlToo && h == nullptr) || (!wasDamaged && AreaDamaged(ha) != 0)))
    Fail("a message glanced at is one its open refuses or finds damaged");
  if (h == nullptr) return false;
  bool ok = true;
  const uint32_t textLen = ops.TextLen(h);
  const uint32_t ctrlLen = ops.CtrlLen(h);
  MSGINFO mi;
  // The bound caps the buffer whatever length the base claims. The extra byte keeps the vector
  // from being empty, and the read below is not offered it.
  std::vector<uint8_t> ctrl(std::min<uint64_t>(ctrlLen, bound) + 1);
  if (ops.MsgRead(h, &mi, 0, 0, nullptr, static_cast<uint32_t>(ctrl.size() - 1), ctrl.data()) ==
      0xFFFFFFFFu)
    ok = false;
  if (ok && glanced == 1) {
    const char* from = nullptr;
    const char* to = nullptr;
    // This decides where the expected names come from: the whole names when the message has them,
    // else the record's fixed-size fields. The glance must have made the same choice.
    const bool whole = MsgWholeNames(h, &from, &to) == 1;
    const auto same = [](const char* pch, uint32_t cb, std::string_view want) {
      return std::string_view(pch, cb) == want;
    };
    if ((glance.fWholeNames != 0) != whole ||
        !same(glance.pchFrom, glance.cbFrom,
              whole ? std::string_view(from) : util::FieldText(mi.szFrom, sizeof mi.szFrom)) ||
        !same(glance.pchTo, glance.cbTo,
              whole ? std::string_view(to) : util::FieldText(mi.szTo, sizeof mi.szTo)) ||
        !same(glance.pchSubject, glance.cbSubject,
              util::FieldText(mi.szSubject, sizeof mi.szSubject)) ||
        (ctrlToo && (glance.naOrig.wZone != mi.naOrig.wZone || glance.naOrig.wNet != mi.naOrig.wNet ||
                     glance.naOrig.wNode != mi.naOrig.wNode || glance.naOrig.wPoint != mi.naOrig.wPoint)))
      Fail("a glance's names, subject or origin differ from the record's");
    // Only control information that was read in full can be searched for MSGID; a part of it could
    // lack the line.
    if (ctrlToo && ctrlLen < bound && ctrlLen < 0xFFFF) {
      std::string_view want;
      const bool there = ctrl::CtrlValueOf(
          std::string_view(reinterpret_cast<const char*>(ctrl.data()), ctrlLen), "MSGID", &want);
      if ((glance.fMsgid != 0) != there ||
          (there && !same(glance.pchMsgid, glance.cbMsgid, want)))
        Fail("a glance's MSGID differs from the control information's");
    }
  }
  // One line's value, found without the whole control information, is the
  // one the whole gives (when the whole was read: within the bound, and within
  // what every kind looks through).
  if (ok && ctrlLen < bound && ctrlLen < 0xFFFF) {
    const std::string_view all(reinterpret_cast<const char*>(ctrl.data()), ctrlLen);
    for (const char* name : {"MSGID", "PID", "Via x"}) {
      // Small on purpose of the check below: a value of 40 characters must report 40 in whole and
      // leave its first 31 here, before the closing NUL.
      char value[32];
      uint32_t whole = 0;
      const int16_t got = MsgCtrlValue(h, name, value, sizeof value, &whole);
      std::string_view want;
      const bool there = ctrl::CtrlValueOf(all, name, &want);
      if (got == -1) continue;  // a read that failed (an injected fault)
      if ((got == 1) != there || (there && (whole != want.size() ||
                                            std::string_view(value) != want.substr(0, sizeof value - 1))))
        Fail(std::string("MsgCtrlValue of ") + name + " differs from the control information's");
    }
  }
  uint8_t chunk[4096];
  uint64_t pos = 0;
  // The bound is tested before each piece, so the last may run past it: with a bound of 5,000,
  // pieces start at 0 and 4,096. A read of 0 bytes ends the loop, which would otherwise never
  // advance.
  while (ok && textLen != 0xFFFFFFFFu && pos < std::min<uint64_t>(textLen, bound)) {
    const uint32_t got =
        ops.MsgRead(h, nullptr, static_cast<uint32_t>(pos), sizeof chunk, chunk, 0, nullptr);
    if (got == 0xFFFFFFFFu) ok = false;
    if (got == 0 || got == 0xFFFFFFFFu) break;
    pos += got;
  }
  ops.PosSet(h, 0);
  ops.PosGet(h);
  ops.UidToNum(ha, ops.NumToUid(ha, n), UMATCH_EXACT);
  // Comes last because the position calls still need h. Each path that opened the message gets
  // here unless Fail ends the process.
  if (ops.MsgClose(h) != 0) ok = false;
  return ok;
}

// abort skips the atexit handlers, so the work directory and the files that broke the expectation
// stay on disk. The flush comes first because abort need not write out buffered text.
void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz expectation broken: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzz
