// Damaged bases against the mend's promise: every message intact in the file
// stays, under its UID, or nothing changes and the library says why.
//
// Each case builds a sound base, takes a snapshot of its messages, damages
// bytes, then runs the repair or the next run and judges the outcome
// (support/intact.h). A case runs in a child process under an alarm, so that
// a hang or a crash in the driver is one failed case, not a stuck test run.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "msgapi/msgapi.h"
#include "support/intact.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"

namespace {

using testsupport::JudgeOptions;
using testsupport::PatchU16;
using testsupport::PatchU32;
using testsupport::ReadFile;
using testsupport::SqBaseBuilder;
using testsupport::SqMsgSpec;
using testsupport::TempDir;

// Frame header fields.
constexpr uint32_t kNext = 4;
constexpr uint32_t kPrev = 8;
constexpr uint32_t kCap = 12;
// Base header fields.
constexpr uint32_t kCount = 4;
constexpr uint32_t kTop = 8;
constexpr uint32_t kNextUid = 20;
constexpr uint32_t kFirst = 104;
constexpr uint32_t kLast = 108;
constexpr uint32_t kFreeHead = 112;
constexpr uint32_t kFreeTail = 116;
constexpr uint32_t kEof = 120;
constexpr uint32_t kHdrSize = 130;
// The stored UID copy in a message's header record.
constexpr uint32_t kStoredUid = testsupport::kSqFrameHdrSize + 214;

SqMsgSpec Msg(int i) {
  const std::string n = std::to_string(i);
  SqMsgSpec m;
  m.from = "Sender " + n;
  m.to = "Reader " + n;
  m.subject = "Subject " + n;
  m.attr = 0x0100;
  m.orig = {1, 2, 3, 0};
  m.dest = {1, 2, static_cast<uint16_t>(4 + i), 0};
  m.written = {static_cast<uint16_t>(0x5A21 + i), 0x6000};
  m.ctrl = "\x01MSGID: 1:2/3 0000000" + n;
  m.text = "Line one of message " + n + ".\rLine two.\r";
  return m;
}

// The base most cases damage: free frames before the first message, in the
// middle and before the last, so that each fault has a first, a middle and a
// last place: F0 M1 M2 M3 F1 M4 M5 M6 M7 F2 M8. freeOrder puts the free
// chain in another order (the first named is its head). UIDs run 1..8, or
// with a killed message's UID left out (killedUid and above one higher).
SqBaseBuilder Standard(uint32_t freeCapacity = 400, std::vector<uint32_t> freeOrder = {},
                       uint32_t killedUid = 0) {
  SqBaseBuilder b;
  const auto add = [&](int i) {
    SqMsgSpec m = Msg(i);
    if (killedUid != 0 && static_cast<uint32_t>(i) >= killedUid) m.uid = i + 1;
    b.Add(m);
  };
  b.AddFree(freeCapacity);
  for (int i = 1; i <= 3; ++i) add(i);
  b.AddFree(freeCapacity);
  for (int i = 4; i <= 7; ++i) add(i);
  b.AddFree(freeCapacity);
  add(8);
  if (!freeOrder.empty()) b.SetFreeOrder(freeOrder);
  return b;
}

SqBaseBuilder TwoMessages() {
  SqBaseBuilder b;
  b.Add(Msg(1));
  b.Add(Msg(2));
  return b;
}

// Where a damage function finds the built base.
struct Built {
  std::string base;
  std::string sqd;
  std::string sqi;
  std::vector<uint32_t> msg;   // frame of message i at msg[i - 1]
  std::vector<uint32_t> free;  // free frames in the order they were added
  uint32_t eof = 0;            // the data file's length as built
  FOFS M(int i) const { return msg[i - 1]; }
  FOFS F(int j) const { return free[j]; }
};

void PatchBytes(const std::string& path, uint64_t offset, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void AppendBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string U32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A frame header as stored.
std::string FrameHeader(FOFS next, FOFS prev, uint32_t cap, uint32_t size, uint32_t ctrl,
                        uint16_t kind) {
  std::string s = U32(testsupport::kSqFrameSig) + U32(next) + U32(prev) + U32(cap) + U32(size) +
                  U32(ctrl);
  s += static_cast<char>(kind);
  s += static_cast<char>(kind >> 8);
  s += std::string(2, '\0');
  return s;
}

// A frame of the free chain taken off it: its neighbours linked past it (the
// base header's chain ends are left to the caller).
void Unlink(const Built& b, FOFS prevFree, FOFS nextFree) {
  if (prevFree != 0) PatchU32(b.sqd, prevFree + kNext, nextFree);
  if (nextFree != 0) PatchU32(b.sqd, nextFree + kPrev, prevFree);
}

// A new message half-posted into a frame: the frame header written on the
// message chain after the last message, nothing else yet.
void LinkInFlight(const Built& b, FOFS frame, uint32_t cap) {
  PatchBytes(b.sqd, frame,
             FrameHeader(0, b.msg.back(), cap, testsupport::kSqMsgInfoSize + 20 + 40, 20,
                         testsupport::kSqKindMsg));
  PatchU32(b.sqd, b.msg.back() + kNext, frame);
}

// Writes into a free frame the header record and text of a message that was
// killed before (its UID stored in the record), as a freed frame keeps them.
void OldMessageInto(const Built& b, FOFS frame, uint32_t uid) {
  SqMsgSpec old = Msg(static_cast<int>(uid));
  MSGINFO mi = testsupport::SqInfoFromSpec(old);
  mi.dwAttrib |= testsupport::kSqAttrFrameUid;
  mi.dwFrameUid = uid;
  PatchBytes(b.sqd, frame + testsupport::kSqFrameHdrSize,
             testsupport::SqEncodeMsgInfo(mi) + old.ctrl + old.text);
}

enum class Run { Repair, NextRun, Post, Kill };
enum class Want {
  Mend,          // the run succeeds and the judge finds the promise kept
  Refuse,        // open, repair and post are refused and no byte changes
  RefuseOrMend,  // the open is refused; a repair either changes nothing or mends
};

struct DamageCase {
  std::string name;
  std::function<SqBaseBuilder()> build = [] { return Standard(); };
  std::function<void(const Built&)> damage = {};
  std::vector<MSGUID> touched = {};  // messages the damage reached
  Run run = Run::Repair;
  Want want = Want::Mend;
  MSGNUM kill = 0;        // Run::Kill: the message killed
  bool counts = false;    // the repair must count what it changed
  bool check = true;      // the base must pass the library's check after the run
  std::vector<MSGUID> mayAppear = {};  // a message the base did not hold may appear
};

std::ostream& operator<<(std::ostream& os, const DamageCase& c) { return os << c.name; }

struct Files {
  std::string sqd;
  std::string sqi;
  bool operator==(const Files&) const = default;
};
Files Read(const std::string& base) { return {ReadFile(base + ".sqd"), ReadFile(base + ".sqi")}; }

struct Notes {
  std::vector<std::string> lines;
  static void Add(const char* text, void* pv) { static_cast<Notes*>(pv)->lines.emplace_back(text); }
};

std::string Err() { return ApiErrName(apiErr); }

std::string Counts(const AREAREPAIR& r) {
  return "changed " + std::to_string(r.fChanged) + ", messages " + std::to_string(r.dwMsgsBefore) +
         " -> " + std::to_string(r.dwMsgsAfter) + ", records " +
         std::to_string(r.dwRecordsRewritten) + ", links " + std::to_string(r.dwLinksRewritten) +
         ", freed " + std::to_string(r.dwFramesFreed) + ", header fields " +
         std::to_string(r.dwHeaderFields) + ", free links " + std::to_string(r.dwFreeLinksRewritten);
}

// The damaged base refused by open, and by a repair unless it mends.
void JudgeRefusal(const DamageCase& c, const testsupport::Snapshot& snap, const std::string& base,
                  std::vector<std::string>& out) {
  const Files damaged = Read(base);
  HAREA ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  if (ha != nullptr) {
    out.push_back("the open accepts the base (" + std::to_string(ha->dwMsgTotal) + " messages)");
    ha->pOps->AreaClose(ha);
  } else if (apiErr != AE_READ) {
    out.push_back("the open fails with " + Err() + ", not AE_READ");
  }
  if (!(Read(base) == damaged)) out.push_back("the open attempt changed the files");

  AREAREPAIR r{};
  Notes notes;
  const int16_t rc = AreaRepair(base.c_str(), AREA_SQUISH, 0, &r, Notes::Add, &notes);
  const bool changed = !(Read(base) == damaged);
  if (c.want == Want::Refuse) {
    if (rc == 0) out.push_back("the repair goes ahead: " + Counts(r));
    if (changed) out.push_back("the repair changed the files");
  } else if (changed) {
    if (rc != 0) out.push_back("the repair failed (" + Err() + ") and changed the files");
    for (const std::string& l : testsupport::Judge(snap, base, {c.touched}))
      out.push_back("after a repair that changed the files: " + l);
    return;
  } else if (rc == 0 && r.fChanged) {
    out.push_back("the repair says it changed the base, and no byte changed");
  }

  ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  if (ha != nullptr) {
    const std::string why = testsupport::PostTestMessage(ha);
    out.push_back("after the repair attempt the base opens; a post " +
                  (why.empty() ? std::string("goes through") : "fails: " + why));
    ha->pOps->AreaClose(ha);
  }
  if (!(Read(base) == damaged)) out.push_back("the post attempt changed the files");
}

// Runs the case; the broken promises, one per line.
std::vector<std::string> RunCase(const DamageCase& c, const std::string& dir) {
  std::vector<std::string> out;
  APISETUP as{};
  ApiInit(&as);
  const std::string base = dir + "/base";
  SqBaseBuilder b = c.build();
  if (!b.Write(base)) return {"the base could not be written"};
  const testsupport::Snapshot snap = testsupport::TakeSnapshot(base);
  if (!snap.ok) return {"the sound base did not read: " + snap.error};

  Built built{base, base + ".sqd", base + ".sqi", b.messageFrames(), b.freeFrames(),
              static_cast<uint32_t>(std::filesystem::file_size(base + ".sqd"))};
  c.damage(built);

  // A read-only look changes nothing, and sees the damage.
  const Files damaged = Read(base);
  Notes seen;
  const int16_t checked = AreaCheck(base.c_str(), AREA_SQUISH, Notes::Add, &seen);
  if (!(Read(base) == damaged)) out.push_back("the check changed the files");
  if (checked == 0 && seen.lines.empty())
    out.push_back("the check sees no fault in the damaged base");

  if (c.want != Want::Mend) {
    JudgeRefusal(c, snap, base, out);
    return out;
  }

  JudgeOptions opt;
  opt.touched = c.touched;
  opt.check = c.check;
  opt.mayAppear = c.mayAppear;
  switch (c.run) {
    case Run::Repair: {
      AREAREPAIR r{};
      Notes notes;
      if (AreaRepair(base.c_str(), AREA_SQUISH, 0, &r, Notes::Add, &notes) != 0) {
        out.push_back("the repair fails: " + Err() +
                      (notes.lines.empty() ? "" : " (" + notes.lines.front() + ")"));
        return out;
      }
      if (!r.fChanged) out.push_back("the repair says it changed nothing: " + Counts(r));
      if (c.counts && r.dwRecordsRewritten + r.dwLinksRewritten + r.dwFramesFreed +
                              r.dwHeaderFields + r.dwFreeLinksRewritten == 0)
        out.push_back("the repair counts no change: " + Counts(r));
      break;
    }
    case Run::NextRun:
    case Run::Post:
    case Run::Kill: {
      HAREA ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
      if (ha == nullptr) {
        out.push_back("the next run cannot open the base: " + Err());
        return out;
      }
      AREAOPS& ops = *ha->pOps;
      if (c.run == Run::Post) {
        const std::string why = testsupport::PostTestMessage(ha);
        if (!why.empty()) out.push_back("the post fails: " + why);
        opt.allowNew = true;
      } else {
        if (ops.AreaLock(ha) != 0) out.push_back("the lock fails: " + Err());
        if (c.run == Run::Kill && ops.MsgKill(ha, c.kill) != 0)
          out.push_back("the kill of message " + std::to_string(c.kill) + " fails: " + Err());
        if (ops.AreaUnlock(ha) != 0) out.push_back("the unlock fails: " + Err());
      }
      if (ops.AreaClose(ha) != 0) out.push_back("the close fails: " + Err());
      break;
    }
  }
  if (c.run == Run::Kill) {
    const MSGUID killed = snap.messages[c.kill - 1].uid;
    opt.touched.push_back(killed);
    HAREA ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
    if (ha != nullptr) {
      if (ha->pOps->UidToNum(ha, killed, UMATCH_EXACT) != 0)
        out.push_back("the killed message (UID " + std::to_string(killed) + ") is still there");
      ha->pOps->AreaClose(ha);
    }
  }
  for (const std::string& l : testsupport::Judge(snap, base, opt)) out.push_back(l);
  return out;
}

constexpr unsigned kSecondsPerCase = 5;

// RunCase in a child process under an alarm; a hang or a crash is a line too.
std::vector<std::string> RunGuarded(const DamageCase& c) {
  TempDir dir;
  int fds[2];
  if (pipe(fds) != 0) return {"no pipe"};
  const pid_t pid = fork();
  if (pid < 0) return {"no fork"};
  if (pid == 0) {
    close(fds[0]);
    alarm(kSecondsPerCase);
    std::string text;
    for (const std::string& l : RunCase(c, dir.path().string())) text += l + '\n';
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::vector<std::string> out;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  if (WIFSIGNALED(status)) {
    out.push_back(WTERMSIG(status) == SIGALRM
                      ? "the case did not finish within " + std::to_string(kSecondsPerCase) + " s"
                      : "the case died of signal " + std::to_string(WTERMSIG(status)));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out.push_back("the case exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  return out;
}

const char* RunName(Run r) {
  switch (r) {
    case Run::Repair: return "Repair";
    case Run::NextRun: return "NextRun";
    case Run::Post: return "Post";
    case Run::Kill: return "Kill";
  }
  return "";
}

std::vector<DamageCase> Cases() {
  std::vector<DamageCase> cs;
  const int places[] = {1, 4, 8};  // first, a middle and the last message

  // A frame header lost in part or whole.
  for (int i : places) {
    cs.push_back({.name = "SignatureZeroed_Msg" + std::to_string(i),
                  .damage = [i](const Built& b) { PatchU32(b.sqd, b.M(i), 0); },
                  .touched = {static_cast<MSGUID>(i)}});
    cs.push_back({.name = "FrameHeaderZeroed_Msg" + std::to_string(i),
                  .damage = [i](const Built& b) {
                    PatchBytes(b.sqd, b.M(i), std::string(testsupport::kSqFrameHdrSize, '\0'));
                  },
                  .touched = {static_cast<MSGUID>(i)}});
  }

  // The UID copy in a header record; the index is right.
  for (int i : places)
    for (uint32_t bad : {0xFFFFFFFEu, 100u})
      for (Run run : {Run::Repair, Run::NextRun})
        cs.push_back({.name = "StoredUid" + std::to_string(bad) + "_Msg" + std::to_string(i) +
                              "_" + RunName(run),
                      .damage = [i, bad](const Built& b) {
                        PatchU32(b.sqd, b.M(i) + kStoredUid, bad);
                      },
                      .run = run,
                      .check = run == Run::Repair});

  // A free frame links to a live message frame. Big free frames are
  // taken by a post; small ones make it walk the chain.
  struct IntoMsg {
    int freeFrame;
    int msg;
  };
  for (IntoMsg p : {IntoMsg{0, 1}, IntoMsg{1, 4}, IntoMsg{2, 8}})
    for (uint32_t cap : {400u, 100u})
      for (Run run : {Run::Post, Run::Repair})
        cs.push_back({.name = "FreeChainIntoMsg" + std::to_string(p.msg) + "_FromFree" +
                              std::to_string(p.freeFrame) + "_Cap" + std::to_string(cap) + "_" +
                              RunName(run),
                      .build = [cap] { return Standard(cap); },
                      .damage = [p](const Built& b) {
                        PatchU32(b.sqd, b.F(p.freeFrame) + kNext, b.M(p.msg));
                      },
                      .run = run,
                      .check = run == Run::Repair});

  // A free chain that loops, and free frames left on no chain.
  cs.push_back({.name = "FreeLoop_TailToHead",
                .damage = [](const Built& b) { PatchU32(b.sqd, b.F(2) + kNext, b.F(0)); },
                .counts = true});
  cs.push_back({.name = "FreeLoop_TailToItself",
                .damage = [](const Built& b) { PatchU32(b.sqd, b.F(2) + kNext, b.F(2)); },
                .counts = true});
  cs.push_back({.name = "FreeLoop_MiddleToHead",
                .damage = [](const Built& b) { PatchU32(b.sqd, b.F(1) + kNext, b.F(0)); },
                .counts = true});
  cs.push_back({.name = "FreeOrphans_HeadLostItsLink",
                .damage = [](const Built& b) { PatchU32(b.sqd, b.F(0) + kNext, 0); },
                .counts = true});
  cs.push_back({.name = "FreeOrphans_OldTailInHeader",
                .damage = [](const Built& b) {
                  PatchU32(b.sqd, b.F(0) + kNext, 0);
                  PatchU32(b.sqd, kFreeTail, b.F(0));
                },
                .counts = true});
  cs.push_back({.name = "FreeOrphans_MiddleLostItsLink",
                .damage = [](const Built& b) {
                  PatchU32(b.sqd, b.F(1) + kNext, 0);
                  PatchU32(b.sqd, kFreeTail, b.F(1));
                },
                .counts = true});

  // A frame on the message chain that no index record binds yet.
  cs.push_back({.name = "InFlight_NewFrameNoRecord",
                .damage = [](const Built& b) {
                  AppendBytes(b.sqd, std::string(testsupport::kSqFrameHdrSize, '\0'));
                  LinkInFlight(b, b.eof, 300);
                }});
  cs.push_back({.name = "InFlight_NewFrameRecordUncounted",
                .damage = [](const Built& b) {
                  AppendBytes(b.sqd, std::string(testsupport::kSqFrameHdrSize, '\0'));
                  LinkInFlight(b, b.eof, 300);
                  AppendBytes(b.sqi, U32(b.eof) + U32(9) + U32(0));
                }});
  // The writer's placeholder record (UID 9, no frame yet) may stay: another
  // program may still be writing; the check is not asked about it.
  cs.push_back({.name = "InFlight_NewFrameRecordCountedUnbound",
                .damage = [](const Built& b) {
                  AppendBytes(b.sqd, std::string(testsupport::kSqFrameHdrSize, '\0'));
                  LinkInFlight(b, b.eof, 300);
                  AppendBytes(b.sqi, U32(0) + U32(9) + U32(0xFFFFFFFFu));
                  PatchU32(b.sqd, kCount, 9);
                  PatchU32(b.sqd, kTop, 9);
                  PatchU32(b.sqd, kNextUid, 10);
                },
                .check = false,
                .mayAppear = {9}});
  // A freed frame taken for a new message, still holding the record of the
  // killed message UID 3: its neighbours on the free chain already linked
  // past it.
  for (int j : {0, 1, 2})
    cs.push_back({.name = "InFlight_ReusedFree" + std::to_string(j) + "WithOldRecord",
                  .build = [] { return Standard(400, {}, 3); },
                  .damage = [j](const Built& b) {
                    OldMessageInto(b, b.F(j), 3);
                    Unlink(b, j > 0 ? b.F(j - 1) : 0, j < 2 ? b.F(j + 1) : 0);
                    if (j == 0) PatchU32(b.sqd, kFreeHead, b.F(1));
                    if (j == 2) PatchU32(b.sqd, kFreeTail, b.F(1));
                    LinkInFlight(b, b.F(j), 400);
                  }});

  // A frame header size that cannot hold a frame header.
  for (uint16_t size : {0, 1, 27})
    cs.push_back({.name = "FrameHdrSize" + std::to_string(size),
                  .damage = [size](const Built& b) { PatchU16(b.sqd, kHdrSize, size); },
                  .want = Want::Refuse});

  // A message frame that names itself as the next.
  for (MSGNUM k : {1u, 2u})
    cs.push_back({.name = "SelfLinkedFirst_Kill" + std::to_string(k),
                  .build = TwoMessages,
                  .damage = [](const Built& b) { PatchU32(b.sqd, b.M(1) + kNext, b.M(1)); },
                  .run = Run::Kill,
                  .kill = k});

  // A frame whose capacity reaches into the next message frame; the
  // frame heads the free chain, so that a post would take it.
  struct Overlap {
    int freeFrame;
    int msg;  // the message frame after it
  };
  for (Overlap o : {Overlap{0, 1}, Overlap{1, 4}, Overlap{2, 8}}) {
    std::vector<uint32_t> order = {0, 1, 2};
    std::swap(order[0], order[o.freeFrame]);
    cs.push_back({.name = "CapacityIntoMsg" + std::to_string(o.msg) + "_FromFree" +
                          std::to_string(o.freeFrame),
                  .build = [order] { return Standard(400, order); },
                  .damage = [o](const Built& b) {
                    PatchU32(b.sqd, b.F(o.freeFrame) + kCap,
                             b.M(o.msg) - b.F(o.freeFrame) - testsupport::kSqFrameHdrSize + 60);
                  }});
  }
  cs.push_back({.name = "CapacityIntoMsg4_FromStrayFrame",
                .damage = [](const Built& b) {
                  Unlink(b, b.F(0), b.F(2));
                  PatchU32(b.sqd, b.F(1) + kCap,
                           b.M(4) - b.F(1) - testsupport::kSqFrameHdrSize + 60);
                }});

  // Base header offsets at or past 2^31.
  cs.push_back({.name = "OffsetsPast2G_EofOnly",
                .damage = [](const Built& b) { PatchU32(b.sqd, kEof, 0x80000000u); },
                .want = Want::RefuseOrMend});
  cs.push_back({.name = "OffsetsPast2G_All",
                .damage = [](const Built& b) {
                  PatchU32(b.sqd, kFirst, 0x80000000u + b.M(1));
                  PatchU32(b.sqd, kLast, 0x80000000u + b.M(8));
                  PatchU32(b.sqd, kFreeHead, 0x80000000u + b.F(0));
                  PatchU32(b.sqd, kFreeTail, 0x80000000u + b.F(2));
                  PatchU32(b.sqd, kEof, 0x80000000u + b.eof);
                },
                .want = Want::RefuseOrMend});
  cs.push_back({.name = "OffsetsPast2G_NearTop",
                .damage = [](const Built& b) {
                  for (uint32_t f : {kFirst, kLast, kFreeHead, kFreeTail})
                    PatchU32(b.sqd, f, 0xFFFFFF00u + f);
                  PatchU32(b.sqd, kEof, 0xFFFFFFF0u);
                },
                .want = Want::RefuseOrMend});

  // A power loss during a post left foEof past the data file's end.
  for (uint32_t beyond : {1000u, testsupport::kSqFrameHdrSize})
    cs.push_back({.name = "EofBeyondFile_By" + std::to_string(beyond),
                  .damage = [beyond](const Built& b) { PatchU32(b.sqd, kEof, b.eof + beyond); },
                  .counts = true});
  cs.push_back({.name = "FileCutInsideLastMsg",
                .damage = [](const Built& b) { std::filesystem::resize_file(b.sqd, b.eof - 20); },
                .touched = {8},
                .counts = true});
  return cs;
}

class SqDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(SqDamage, MendKeepsEveryIntactMessage) {
  const std::vector<std::string> broken = RunGuarded(GetParam());
  EXPECT_TRUE(broken.empty()) << GetParam().name << ":\n" << testsupport::JoinLines(broken);
}

INSTANTIATE_TEST_SUITE_P(Faults, SqDamage, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<DamageCase>& i) {
                           return i.param.name;
                         });

// The judge itself: it passes a sound base and names each broken promise.
TEST(SqIntactJudge, PassesASoundBaseAndNamesWhatBroke) {
  struct Row {
    const char* what;
    std::function<void(const Built&)> damage = {};
    std::vector<MSGUID> touched;
    const char* expect;  // a line containing this; nullptr: no line at all
  };
  const Row rows[] = {
      {"sound", [](const Built&) {}, {}, nullptr},
      {"text byte of message 4", [](const Built& b) {
         PatchBytes(b.sqd, b.M(4) + testsupport::kSqFrameHdrSize + testsupport::kSqMsgInfoSize +
                               Msg(4).ctrl.size() + 2, "X");
       }, {}, "UID 4 (message 4 before): text differs"},
      {"text byte of a touched message", [](const Built& b) {
         PatchBytes(b.sqd, b.M(4) + testsupport::kSqFrameHdrSize + testsupport::kSqMsgInfoSize +
                               Msg(4).ctrl.size() + 2, "X");
       }, {4}, "UID 4 (message 4 before), damaged and kept: text differs"},
      {"subject byte of message 1", [](const Built& b) {
         PatchBytes(b.sqd, b.M(1) + testsupport::kSqFrameHdrSize + 4 + 36 + 36, "Z");
       }, {}, "UID 1 (message 1 before): header record differs from byte 76"},
      {"index UID of message 5", [](const Built& b) { PatchU32(b.sqi, 4 * 12 + 4, 50); },
       {}, "UID 5 (message 5 before) is lost"},
      {"index UID of message 5, new", [](const Built& b) { PatchU32(b.sqi, 4 * 12 + 4, 50); },
       {5}, "has UID 50, which the base did not hold before"},
      {"records of 2 and 3 swapped", [](const Built& b) {
         const std::string sqi = ReadFile(b.sqi);
         PatchBytes(b.sqi, 12, sqi.substr(24, 12) + sqi.substr(12, 12));
       }, {}, "the kept messages are out of their order; UIDs by number: 1 3 2 4"},
  };
  APISETUP as{};
  ApiInit(&as);
  for (const Row& row : rows) {
    TempDir dir;
    const std::string base = dir / "base";
    SqBaseBuilder b = Standard();
    ASSERT_TRUE(b.Write(base));
    const testsupport::Snapshot snap = testsupport::TakeSnapshot(base);
    ASSERT_TRUE(snap.ok) << snap.error;
    ASSERT_EQ(snap.messages.size(), 8u);
    row.damage({base, base + ".sqd", base + ".sqi", b.messageFrames(), b.freeFrames(), 0});
    JudgeOptions opt;
    opt.touched = row.touched;
    opt.check = row.expect == nullptr;
    opt.post = row.expect == nullptr;
    const std::vector<std::string> lines = testsupport::Judge(snap, base, opt);
    if (row.expect == nullptr) {
      EXPECT_TRUE(lines.empty()) << row.what << ":\n" << testsupport::JoinLines(lines);
      continue;
    }
    bool found = false;
    for (const std::string& l : lines) found = found || l.find(row.expect) != std::string::npos;
    EXPECT_TRUE(found) << row.what << ": no line with \"" << row.expect << "\" in:\n"
                       << testsupport::JoinLines(lines);
  }
}

// A repair of a sound base changes nothing and says so.
TEST(SqIntactJudge, RepairOfASoundBaseChangesNothing) {
  APISETUP as{};
  ApiInit(&as);
  TempDir dir;
  const std::string base = dir / "base";
  SqBaseBuilder b = Standard();
  ASSERT_TRUE(b.Write(base));
  const Files before = Read(base);
  AREAREPAIR r{};
  ASSERT_EQ(AreaRepair(base.c_str(), AREA_SQUISH, 0, &r, nullptr, nullptr), 0) << Err();
  EXPECT_EQ(r.fChanged, 0) << Counts(r);
  EXPECT_TRUE(Read(base) == before);
}

}  // namespace
