// msgbase: the commands, each a short sequence of library calls, and the area
// access they share. A command that reads several things from a Squish or JAM
// base holds AreaLock around them, so that other programs cannot change the base
// between the steps. A command that only reads opens the area read-only, so
// that the library writes nothing even where it finds damage; one that changes
// the area lets the library mend it first, and says so.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>

#include "app/app.h"
#include "tool/msgbase_internal.h"
#include "platform/platform.h"
#include "msgapi/dates.h"
#include "util/fs.h"
#include "util/text.h"

namespace msgbase {
namespace {

// The failure of one library operation: its code by name on standard error.
class Failure {
 public:
  explicit Failure(Output& out) : out_(out) {}
  int Api(const std::string& what, uint16_t code) {
    out_.Flush();
    ErrorLine(what + ": " + ApiErrName(code));
    return kExitFailed;
  }
  int Text(const std::string& what) {
    out_.Flush();
    ErrorLine(what);
    return kExitFailed;
  }

 private:
  Output& out_;
};

// The library, started for one command and stopped at its end.
class Session {
 public:
  explicit Session(uint16_t homeZone) {
    APISETUP setup;
    setup.wApiVersion = 1;
    setup.wHomeZone = homeZone;
    ApiInit(&setup);
  }
  ~Session() { ApiTerm(); }
};

uint16_t AreaType(const AreaSpec& area) {
  switch (area.kind) {
    case AreaKind::Squish: return AREA_SQUISH;
    case AreaKind::Jam: return AREA_JAM;
    case AreaKind::MsgDir: break;
  }
  return AREA_MSGDIR;
}

// An open area, with the area lock held on a Squish or JAM base. Close reports the
// result of AreaClose (a *.MSG area writes its high-water message then).
// Interrupts wait while it is open: a locked base's index is written at close.
class OpenArea {
 public:
  ~OpenArea() { Close(); }
  bool Open(const AreaSpec& area, uint16_t mode) {
    kind_ = area.kind;
    hold_.emplace();
    ha_ = AreaOpen(area.path.c_str(), mode, AreaType(area));
    if (ha_ == nullptr) hold_.reset();
    return ha_ != nullptr;
  }
  bool Lock() {
    if (kind_ == AreaKind::MsgDir) return true;
    if (ha_->pOps->AreaLock(ha_) != 0) return false;
    locked_ = true;
    return true;
  }
  // The unlock writes what the lock period changed (and mends damage met in
  // it): its failure is the close's.
  bool Unlock() {
    if (!locked_) return true;
    locked_ = false;
    return ha_->pOps->AreaUnlock(ha_) == 0;
  }
  bool Close() {
    if (ha_ == nullptr) return true;
    const bool unlocked = Unlock();
    const bool ok = ha_->pOps->AreaClose(ha_) == 0 && unlocked;
    ha_ = nullptr;
    hold_.reset();
    return ok;
  }
  HAREA get() const { return ha_; }
  AREAOPS& ops() const { return *ha_->pOps; }

 private:
  HAREA ha_ = nullptr;
  AreaKind kind_ = AreaKind::MsgDir;
  bool locked_ = false;
  std::optional<platform::InterruptHold> hold_;
};

std::string AreaLabel(const AreaSpec& area) {
  switch (area.kind) {
    case AreaKind::Squish: return "squish:" + area.path;
    case AreaKind::Jam: return "jam:" + area.path;
    case AreaKind::MsgDir: break;
  }
  return "msg:" + area.path;
}

// A number that names no message, which a walk passes over: a *.MSG number
// without a file, a JAM number whose index record names no header or whose
// message is deleted (JAM numbers stay when messages go).
bool IsGap(const AreaSpec& area, uint16_t err) {
  if (area.kind == AreaKind::MsgDir) return err == AE_MISSING;
  if (area.kind == AreaKind::Jam) return err == AE_MISSING || err == AE_DELETED;
  return false;
}

// Where a walk over the numbers starts: a JAM base's numbers begin at its
// BaseMsgNum, which may be far above 1 in a base that was packed.
uint64_t FirstNumber(const AreaSpec& area) {
  JAMBASEINFO bi{};
  if (area.kind != AreaKind::Jam || JamBaseInfo(area.path.c_str(), &bi) != 0 ||
      bi.dwBaseMsgNum == 0)
    return 1;
  return bi.dwBaseMsgNum;
}

// What a command does to its area.
enum class Use {
  Read,   // opened read-only: nothing is written, damage met is reported
  Change  // a base left half-way is mended first, and the mend announced
};

// The library started and the command's area open with its lock held: how
// every command that reads or changes an area begins. The area is closed
// before the library stops.
class LockedArea : private Session, public OpenArea {
 public:
  LockedArea(const Invocation& inv, Failure& fail, Use use)
      : Session(inv.homeZone), area_(inv.area), fail_(fail), use_(use) {}
  // kExitOk, or the exit code once the failure is reported. The lock mends a
  // base that a crash left half-way: a write of that mending that fails is
  // reported as the failure of the change, `change` (the command's own text).
  int OpenLocked(const std::string& change = "") {
    const uint16_t mode = use_ == Use::Read ? AOPEN_MUSTEXIST | AOPEN_READONLY : AOPEN_MUSTEXIST;
    if (!Open(area_, mode)) return fail_.Api("cannot open " + AreaLabel(area_), apiErr);
    if (!Lock()) {
      if (apiErr == AE_WRITE && !change.empty()) return fail_.Api(change, apiErr);
      return fail_.Api("cannot lock " + AreaLabel(area_), apiErr);
    }
    ReportRebuilt();
    return kExitOk;
  }
  // Closes the area: rc, or the exit code once a failed close, or damage that
  // a read-only command met, is reported. Every command that opened the area
  // ends here, its failures too, so that neither goes unsaid.
  int Finish(int rc = kExitOk) {
    const bool unlocked = Unlock();
    const uint16_t unlockErr = apiErr;
    ReportRebuilt();
    const bool damaged = use_ == Use::Read && AreaDamaged(get()) != 0;
    if (!Close() || !unlocked) return fail_.Api("cannot close the area", unlocked ? apiErr : unlockErr);
    if (damaged) return fail_.Text("damaged: run msgbase repair " + area_.path);
    return rc;
  }

 private:
  void ReportRebuilt() {
    uint32_t msgs = 0;
    if (AreaTakeRebuilt(get(), &msgs))
      platform::CurrentEnv().WriteStderr(app::RebuiltText(area_.path, msgs) + "\n");
  }

  const AreaSpec& area_;
  Failure& fail_;
  const Use use_;
};

class OpenMsg {
 public:
  OpenMsg(HAREA ha, HMSG h) : ha_(ha), h_(h) {}
  ~OpenMsg() { Close(); }
  OpenMsg(const OpenMsg&) = delete;
  OpenMsg& operator=(const OpenMsg&) = delete;
  bool Close() {
    if (h_ == nullptr) return true;
    const bool ok = ha_->pOps->MsgClose(h_) == 0;
    h_ = nullptr;
    return ok;
  }
  HMSG get() const { return h_; }

 private:
  HAREA ha_;
  HMSG h_;
};


// The most control information a message of the area can hold: the length of
// a Squish base's data file. A damaged frame may claim up to 4 GB; such a claim
// is refused before a buffer is made for it (the library's read would fail
// with AE_READ at the end of the file anyway). A *.MSG message's control
// information is measured from its file, so it needs no bound.
uint64_t CtrlLimit(const AreaSpec& area) {
  platform::DirEntry e;
  if (area.kind != AreaKind::Squish || !platform::CurrentEnv().Stat(area.path + ".sqd", e))
    return UINT64_MAX;
  return e.size;
}

// Reads a message through the library; AE_OK, or the code of the failure.
uint16_t ReadMessage(HAREA ha, MSGNUM n, bool withText, uint64_t ctrlLimit, MsgView& v) {
  AREAOPS& ops = *ha->pOps;
  HMSG h = ops.MsgOpen(ha, OPEN_READ, n);
  if (h == nullptr) return apiErr;
  OpenMsg msg(ha, h);
  v.number = n;
  // The lengths first: for a *.MSG message they parse the control lines, so
  // that the header read below takes the zones and points from them.
  v.textLength = ops.TextLen(h);
  const uint32_t ctrlLength = ops.CtrlLen(h);
  if (v.textLength == 0xFFFFFFFFu || ctrlLength == 0xFFFFFFFFu) return apiErr;
  if (ctrlLength > ctrlLimit) return AE_READ;
  std::string ctrl(ctrlLength, '\0');
  if (ops.MsgRead(h, &v.mi, 0, 0, nullptr, ctrlLength,
                  ctrlLength ? reinterpret_cast<uint8_t*>(ctrl.data()) : nullptr) == 0xFFFFFFFFu)
    return apiErr;
  v.ctrl = std::move(ctrl);
  // A JAM name may be longer than the record's 35 characters.
  const char* from = nullptr;
  const char* to = nullptr;
  if (MsgWholeNames(h, &from, &to) != 0) {
    v.wholeNames = true;
    v.wholeFrom = from;
    v.wholeTo = to;
  }
  if (withText) {
    // The text grows by what each read brings rather than by the length the
    // frame claims, which a damaged frame can put near 4 GB.
    uint8_t chunk[32767];
    while (v.text.size() < v.textLength) {
      const uint32_t want =
          std::min<uint32_t>(v.textLength - static_cast<uint32_t>(v.text.size()), sizeof chunk);
      const uint32_t got =
          ops.MsgRead(h, nullptr, static_cast<uint32_t>(v.text.size()), want, chunk, 0, nullptr);
      if (got == 0xFFFFFFFFu) return apiErr;
      if (got == 0) break;
      v.text.append(reinterpret_cast<const char*>(chunk), got);
    }
  }
  v.uid = ops.NumToUid(ha, n);
  return AE_OK;
}

void CollectLine(const char* text, void* pv) { static_cast<std::vector<std::string>*>(pv)->push_back(text); }

// The area's faults as the library finds them; false (with the reason in
// *why) when it could not look.
bool Faults(const Invocation& inv, std::vector<std::string>& faults, std::string* why) {
  std::vector<std::string> lines;
  if (AreaCheck(inv.area.path.c_str(), AreaType(inv.area), CollectLine, &lines) != 0) {
    *why = lines.empty() ? "cannot check the area" : lines.front();
    return false;
  }
  faults = std::move(lines);
  return true;
}

// info's lines for a JAM base: no high-water mark and no next UID (a JAM
// number is its UID), then the fixed header as stored, in its order, and what
// the files hold.
int JamInfo(const Invocation& inv, HAREA ha, Failure& fail, Output& out) {
  JAMBASEINFO bi{};
  if (JamBaseInfo(inv.area.path.c_str(), &bi) != 0)
    return fail.Api("cannot read the base header", apiErr);
  char crc[16];
  std::snprintf(crc, sizeof crc, "0x%08X", bi.dwPasswordCrc);
  out.Write("kind: jam\npath: " + PlainField(inv.area.path) + "\n");
  auto lines = [&](std::initializer_list<std::pair<const char*, uint64_t>> fields) {
    for (const auto& [name, v] : fields) out.Write(std::string(name) + ": " + std::to_string(v) + "\n");
  };
  lines({{"messages", ha->dwMsgTotal}, {"highest", ha->dwMsgHighest}});
  out.Write("DateCreated: " + std::to_string(bi.dwDateCreated) + " (" +
            IsoSeconds(bi.dwDateCreated) + ")\n");
  lines({{"ModCounter", bi.dwModCounter}, {"ActiveMsgs", bi.dwActiveMsgs}});
  out.Write(std::string("PasswordCRC: ") + crc + "\n");
  lines({{"BaseMsgNum", bi.dwBaseMsgNum},
         {"reserved-nonzero-bytes", bi.cbReservedNonZero},
         {"index-records", bi.dwIndexRecords},
         {"index-records-without-header", bi.dwNoHeaderRecords},
         {"lastread-records", bi.dwLastReadRecords},
         {"jhr-bytes", bi.cbHeaderFile},
         {"jdt-bytes", bi.cbTextFile},
         {"jdx-bytes", bi.cbIndexFile},
         {"jlr-bytes", bi.cbLastReadFile}});
  out.Write(bi.fLastReadMissing ? "jlr: missing\n" : "jlr: present\n");
  return kExitOk;
}

}  // namespace

int CmdCreate(const Invocation& inv, Output& out) {
  Failure fail(out);
  const AreaSpec& area = inv.area;
  auto anyFile = [&](std::initializer_list<const char*> extensions) {
    for (const char* ext : extensions)
      if (util::FileExists((area.path + ext).c_str())) return true;
    return false;
  };
  if ((area.kind == AreaKind::Squish && anyFile({".sqd", ".sqi"})) ||
      (area.kind == AreaKind::Jam && anyFile({".jhr", ".jdt", ".jdx", ".jlr"})))
    return fail.Text("area \"" + area.path + "\" already exists; create never replaces a base");
  Session session(inv.homeZone);
  OpenArea a;
  if (!a.Open(area, AOPEN_NEW)) return fail.Api("cannot create " + AreaLabel(area), apiErr);
  if (!a.Close()) return fail.Api("cannot close " + AreaLabel(area), apiErr);
  return kExitOk;
}

int CmdInfo(const Invocation& inv, Output& out) {
  Failure fail(out);
  LockedArea a(inv, fail, Use::Read);
  if (int rc = a.OpenLocked()) return rc;
  HAREA ha = a.get();
  if (inv.area.kind == AreaKind::Jam) return a.Finish(JamInfo(inv, ha, fail, out));
  const MSGNUM hwm = a.ops().HwmGet(ha);
  if (hwm == 0xFFFFFFFFu) return a.Finish(fail.Api("cannot read the high-water mark", apiErr));
  const MSGUID next = a.ops().NextUid(ha);
  const bool squish = inv.area.kind == AreaKind::Squish;
  out.Write(std::string("kind: ") + (squish ? "squish" : "msg") + "\n");
  out.Write("path: " + PlainField(inv.area.path) + "\n");
  out.Write("messages: " + std::to_string(ha->dwMsgTotal) + "\n");
  out.Write("highest: " + std::to_string(ha->dwMsgHighest) + "\n");
  out.Write("hwm: " + std::to_string(hwm) + "\n");
  out.Write("next-uid: " + std::to_string(next) + "\n");
  if (!squish) return a.Finish();
  SQBASEINFO bh;
  if (SqdBaseInfo(inv.area.path.c_str(), &bh) != 0)
    return a.Finish(fail.Api("cannot read the base header", apiErr));
  // One "name: value" line per field, in the stored order.
  auto lines = [&](std::initializer_list<std::pair<const char*, uint64_t>> fields) {
    for (const auto& [name, v] : fields) out.Write(std::string(name) + ": " + std::to_string(v) + "\n");
  };
  lines({{"wBaseSize", bh.wBaseSize}, {"wBaseRsvd", bh.wBaseRsvd}, {"dwMsgCount", bh.dwMsgCount},
         {"dwTopMsg", bh.dwTopMsg}, {"dwProtect", bh.dwProtect}, {"dwHwm", bh.dwHwm},
         {"dwNextUid", bh.dwNextUid}});
  out.Write("achBase: \"" + PlainField(FieldText(bh.achBase, sizeof bh.achBase)) + "\"\n");
  lines({{"foFirst", bh.foFirst}, {"foLast", bh.foLast}, {"foFreeHead", bh.foFreeHead},
         {"foFreeTail", bh.foFreeTail}, {"foEof", bh.foEof}, {"dwMsgLimit", bh.dwMsgLimit},
         {"wRetain", bh.wRetain}, {"wFrameHdrSize", bh.wFrameHdrSize},
         {"abBaseRsvd-nonzero-bytes", bh.cbReservedNonZero}, {"free-frames", bh.dwFreeFrames},
         {"free-bytes", bh.cbFreeBytes}});
  out.Write(bh.fFreeChainBroken
                ? "free-chain: broken at " + std::to_string(bh.foFreeBrokenAt) + " (run check)\n"
                : std::string("free-chain: sound\n"));
  return a.Finish();
}

int CmdList(const Invocation& inv, Output& out) {
  Failure fail(out);
  LockedArea a(inv, fail, Use::Read);
  if (int rc = a.OpenLocked()) return rc;
  HAREA ha = a.get();
  int rc = kExitOk;
  bool first = true;
  const uint64_t ctrlLimit = CtrlLimit(inv.area);
  if (inv.json) out.Write("[");
  for (uint64_t n = FirstNumber(inv.area); n <= ha->dwMsgHighest; ++n) {
    MsgView v;
    if (const uint16_t err = ReadMessage(ha, static_cast<MSGNUM>(n), false, ctrlLimit, v)) {
      if (IsGap(inv.area, err)) continue;
      rc = fail.Api("message " + std::to_string(n), err);
      continue;
    }
    if (inv.json) {
      out.Write(first ? "\n" : ",\n");
      out.Write(JsonObject(v, false));
    } else {
      out.Write(PlainListLine(v));
    }
    first = false;
  }
  if (inv.json) out.Write(first ? "]\n" : "\n]\n");
  return a.Finish(rc);
}

int CmdShow(const Invocation& inv, Output& out) {
  Failure fail(out);
  const MSGNUM n = NumberArg(inv.args[0], inv, false);
  LockedArea a(inv, fail, Use::Read);
  if (int rc = a.OpenLocked()) return rc;
  MsgView v;
  if (const uint16_t err = ReadMessage(a.get(), n, true, CtrlLimit(inv.area), v))
    return a.Finish(fail.Api("message " + std::to_string(n), err));
  if (inv.json) {
    out.Write(JsonObject(v, true) + "\n");
  } else {
    WritePlainMessage(v, out);
  }
  return a.Finish();
}
int CmdPost(const Invocation& inv, Output& out) {
  Failure fail(out);
  auto value = [&](const char* name) -> const std::string* {
    auto it = inv.values.find(name);
    return it == inv.values.end() ? nullptr : &it->second;
  };
  MSGINFO mi;
  if (!value("--from") || !value("--to")) throw UsageError{"post needs --from and --to"};
  PutField(mi.szFrom, sizeof mi.szFrom, *value("--from"), "--from");
  PutField(mi.szTo, sizeof mi.szTo, *value("--to"), "--to");
  if (value("--subject")) PutField(mi.szSubject, sizeof mi.szSubject, *value("--subject"), "--subject");
  if (value("--orig")) mi.naOrig = AddrArg(*value("--orig"), "--orig");
  if (value("--dest")) mi.naDest = AddrArg(*value("--dest"), "--dest");
  if (value("--attr") && !ParseNumber32(*value("--attr"), &mi.dwAttrib))
    throw UsageError{"--attr takes a decimal or 0x-prefixed number"};
  std::optional<MSGNUM> replace;
  if (value("--replace")) replace = NumberArg(*value("--replace"), inv, false);
  std::string ctrl;
  for (const std::string& line : inv.ctrl) {
    if (line.empty() || line.find_first_of("\x01\r\n") != std::string::npos)
      throw UsageError{"--ctrl takes one non-empty line without SOH, CR or LF"};
    ctrl += '\x01';
    ctrl += line;
  }
  const uint32_t ctrlLength = ctrl.empty() ? 0 : static_cast<uint32_t>(ctrl.size() + 1);
  api::StampNow(&mi.stWritten);
  mi.stArrived = mi.stWritten;

  std::string text;
  if (!platform::CurrentEnv().ReadStdin(text)) return fail.Text("cannot read standard input");
  if (text.size() > 0xFFFFFFFEu) return fail.Text("the text is too long");
  const uint32_t textLength = static_cast<uint32_t>(text.size());

  LockedArea a(inv, fail, Use::Change);
  if (int rc = a.OpenLocked("cannot write the message")) return rc;
  HAREA ha = a.get();
  if (replace) {
    // OPEN_NEW on a number that does not exist would make a new message.
    HMSG h = a.ops().MsgOpen(ha, OPEN_READ, *replace);
    if (h == nullptr) return a.Finish(fail.Api("message " + std::to_string(*replace), apiErr));
    a.ops().MsgClose(h);
  }
  MSGNUM number = 0;
  {
    HMSG h = a.ops().MsgOpen(ha, OPEN_NEW, replace.value_or(0));
    if (h == nullptr) return a.Finish(fail.Api("cannot create the message", apiErr));
    OpenMsg msg(ha, h);
    number = replace ? *replace : ha->dwMsgHighest;
    if (a.ops().MsgWrite(h, 0, &mi,
                         textLength ? reinterpret_cast<const uint8_t*>(text.data()) : nullptr,
                         textLength, textLength, ctrlLength,
                         ctrlLength ? reinterpret_cast<const uint8_t*>(ctrl.c_str()) : nullptr) != 0) {
      const uint16_t err = apiErr;
      msg.Close();
      return a.Finish(fail.Api("cannot write the message", err));
    }
    if (!msg.Close()) return a.Finish(fail.Api("cannot close the message", apiErr));
  }
  if (int rc = a.Finish()) return rc;
  out.Write(std::to_string(number) + "\n");
  return kExitOk;
}

int CmdKill(const Invocation& inv, Output& out) {
  Failure fail(out);
  const MSGNUM n = NumberArg(inv.args[0], inv, false);
  const std::string failed = "cannot kill message " + std::to_string(n);
  LockedArea a(inv, fail, Use::Change);
  if (int rc = a.OpenLocked(failed)) return rc;
  if (a.ops().MsgKill(a.get(), n) != 0 || AreaFlush(a.get()) != 0)
    return a.Finish(fail.Api(failed, apiErr));
  return a.Finish();
}

int CmdCopy(const Invocation& inv, Output& out) {
  Failure fail(out);
  const MSGNUM n = NumberArg(inv.args[0], inv, false);
  const AreaSpec dest = ResolveArea(inv.args[1]);
  if (dest.path.empty()) throw UsageError{"copy: DEST is empty"};
  LockedArea a(inv, fail, Use::Read);
  if (int rc = a.OpenLocked()) return rc;
  OpenArea to;
  if (!to.Open(dest, AOPEN_MAYCREATE))
    return a.Finish(fail.Api("cannot open " + AreaLabel(dest), apiErr));
  MSGNUM copied = 0;
  // The filter's own copy: under the destination's lock, synced.
  if (!app::CopyMessage(a.get(), n, to.get(), &copied))
    return a.Finish(fail.Api("cannot copy message " + std::to_string(n), apiErr));
  if (!to.Close()) return a.Finish(fail.Api("cannot close " + AreaLabel(dest), apiErr));
  out.Write(std::to_string(copied) + "\n");
  return a.Finish();
}

int CmdHwm(const Invocation& inv, Output& out) {
  Failure fail(out);
  if (inv.area.kind == AreaKind::Jam)
    return fail.Text("hwm: " + AreaLabel(inv.area) + " is a JAM base, which has no high-water mark");
  std::optional<MSGNUM> mark;
  if (!inv.args.empty()) mark = NumberArg(inv.args[0], inv, true);
  const std::string failed = "cannot set the high-water mark";
  LockedArea a(inv, fail, mark ? Use::Change : Use::Read);
  if (int rc = a.OpenLocked(failed)) return rc;
  HAREA ha = a.get();
  if (!mark) {
    const MSGNUM hwm = a.ops().HwmGet(ha);
    if (hwm == 0xFFFFFFFFu) return a.Finish(fail.Api("cannot read the high-water mark", apiErr));
    out.Write(std::to_string(hwm) + "\n");
    return a.Finish();
  }
  if (inv.area.kind == AreaKind::MsgDir) {
    // The mark is stored as message 1, which the close creates or empties: an
    // ordinary message 1 would be lost.
    HMSG h = a.ops().MsgOpen(ha, OPEN_READ, 1);
    if (h != nullptr) {
      MSGINFO mi;
      const bool read = a.ops().MsgRead(h, &mi, 0, 0, nullptr, 0, nullptr) != 0xFFFFFFFFu;
      a.ops().MsgClose(h);
      if (!read || std::strcmp(mi.szFrom, MSGDIR_HWM_NAME) != 0)
        return a.Finish(fail.Text("message 1 of " + AreaLabel(inv.area) +
                                  " is an ordinary message; storing the mark would overwrite it"));
    } else {
      // A 1.msg too short to be listed is a damaged message, or one that
      // another program is still writing: the close would empty it as well.
      std::string file = inv.area.path;
      if (file.empty() || file.back() != '/') file += '/';
      file += "1.msg";
      if (util::FileExists(file.c_str()))
        return a.Finish(fail.Text("file 1.msg of " + AreaLabel(inv.area) +
                                  " is not a full message (damaged, or still being written); "
                                  "storing the mark would overwrite it"));
    }
  }
  if (a.ops().HwmSet(ha, *mark) != 0) return a.Finish(fail.Api(failed, apiErr));
  return a.Finish();
}

int CmdLimits(const Invocation& inv, Output& out) {
  Failure fail(out);
  if (inv.area.kind != AreaKind::Squish)
    return fail.Text("limits: " + AreaLabel(inv.area) + " is not a Squish base");
  uint32_t want[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  const struct {
    const char* option;
    uint32_t max;
  } opts[3] = {{"--max", SQ_MAX_MSGS}, {"--protect", 0xFFFFu}, {"--retain", 0xFFFFu}};
  bool set = false;
  for (int i = 0; i < 3; ++i) {
    auto it = inv.values.find(opts[i].option);
    if (it == inv.values.end()) continue;
    if (!ParseDecimal(it->second, opts[i].max, &want[i]))
      throw UsageError{std::string(opts[i].option) + " takes a number from 0 to " +
                       std::to_string(opts[i].max)};
    set = true;
  }
  const std::string failed = "cannot set the limits";
  LockedArea a(inv, fail, set ? Use::Change : Use::Read);
  if (int rc = a.OpenLocked(failed)) return rc;
  if (set) SqdSetLimits(a.get(), want[0], want[1], want[2]);
  SQBASEINFO bh;
  if (SqdBaseInfo(inv.area.path.c_str(), &bh) != 0)
    return a.Finish(fail.Api("cannot read the base header", apiErr));
  const uint32_t have[3] = {bh.dwMsgLimit, bh.dwProtect & 0xFFFFu, bh.wRetain};
  if (set) {
    // SqdSetLimits reports nothing: the stored header tells whether it worked.
    for (int i = 0; i < 3; ++i)
      if (want[i] != 0xFFFFFFFFu && want[i] != have[i]) return a.Finish(fail.Api(failed, apiErr));
  } else {
    out.Write("max: " + std::to_string(have[0]) + "\n");
    out.Write("protect: " + std::to_string(have[1]) + "\n");
    out.Write("retain: " + std::to_string(have[2]) + "\n");
  }
  return a.Finish();
}

int CmdTwits(const Invocation& inv, Output& out) {
  Failure fail(out);
  app::ResetState();
  // The filter's own reader: its messages go to standard error.
  if (app::ReadTwitList(inv.args[0]) == 0) return kExitFailed;
  const app::TwitNeeds needs = app::ListNeeds();
  LockedArea a(inv, fail, Use::Read);
  if (int rc = a.OpenLocked()) return rc;
  HAREA ha = a.get();
  int rc = kExitOk;
  uint32_t matches = 0;
  for (uint64_t n = FirstNumber(inv.area); n <= ha->dwMsgHighest; ++n) {
    HMSG h = a.ops().MsgOpen(ha, OPEN_READ, static_cast<MSGNUM>(n));
    if (h == nullptr) {
      if (IsGap(inv.area, apiErr)) continue;
      rc = fail.Api("message " + std::to_string(n), apiErr);
      continue;
    }
    OpenMsg msg(ha, h);
    MSGINFO mi;
    if (a.ops().MsgRead(h, &mi, 0, 0, nullptr, 0, nullptr) == 0xFFFFFFFFu) {
      rc = fail.Api("message " + std::to_string(n), apiErr);
      continue;
    }
    // The filter's own comparison: a JAM base's names whole, the control
    // information read only for an address twit.
    app::MsgOrigin origin;
    if (needs.control && !app::ReadMsgidOrigin(h, &origin))
      origin = app::FindOrigin(mi.naOrig, std::nullopt);
    const app::TwitMatch match =
        app::MatchTwit(app::MsgSeen{app::ReadNames(h, mi), app::SubjectOf(mi),
                                     needs.control ? &origin : nullptr});
    if (match.word == nullptr) continue;
    ++matches;
    out.Write(std::to_string(n) + " " + match.word + " \"" + PlainField(match.name) + "\"\n");
  }
  out.Write(std::to_string(matches) + " messages would be killed\n");
  app::ResetState();
  return a.Finish(rc);
}

int CmdCheck(const Invocation& inv, Output& out) {
  Failure fail(out);
  // Started, the library shares bases with other programs: a JAM check then
  // holds the base's lock while it reads.
  Session session(inv.homeZone);
  std::vector<std::string> faults;
  std::string why;
  if (!Faults(inv, faults, &why)) return fail.Api(why, apiErr);
  if (faults.empty()) {
    out.Write("ok\n");
    return kExitOk;
  }
  for (const std::string& f : faults) out.Write(f + "\n");
  if (inv.area.kind == AreaKind::MsgDir) {
    out.Write("a scan passes over the damaged files above: mend or remove them by hand\n");
    return kExitFailed;
  }
  out.Write("the base needs mending: run msgbase repair " + inv.area.path + "\n");
  // As every command that only reads says of the damage it meets.
  return fail.Text("damaged: run msgbase repair " + inv.area.path);
}

int CmdRepair(const Invocation& inv, Output& out) {
  Failure fail(out);
  Session session(inv.homeZone);
  std::vector<std::string> skipped;
  AREAREPAIR r{};
  if (AreaRepair(inv.area.path.c_str(), AreaType(inv.area), inv.dryRun ? 1 : 0, &r, CollectLine,
                 &skipped) != 0)
    return fail.Api("cannot repair the area", apiErr);
  const std::string verb = inv.dryRun ? "would be " : "";
  if (inv.area.kind == AreaKind::Squish) {
    out.Write("messages: " + std::to_string(r.dwMsgsBefore) + " before, " +
              std::to_string(r.dwMsgsAfter) + " after\n");
    out.Write("index records " + verb + "rewritten: " + std::to_string(r.dwRecordsRewritten) + "\n");
    out.Write("message frames " + verb + "relinked: " + std::to_string(r.dwLinksRewritten) + "\n");
    out.Write("frames " + verb + "freed: " + std::to_string(r.dwFramesFreed) + "\n");
    out.Write("free frames " + verb + "relinked: " + std::to_string(r.dwFreeLinksRewritten) + "\n");
    out.Write("header fields " + verb + "changed: " + std::to_string(r.dwHeaderFields) + "\n");
    // What the rebuild found but could not keep as it was, frame by frame.
    for (const std::string& n : skipped) out.Write("note: " + n + "\n");
  } else if (inv.area.kind == AreaKind::Jam) {
    // A JAM repair points index records at headers (or a header's number at
    // its record) and recounts; it frees and relinks nothing.
    out.Write("messages: " + std::to_string(r.dwMsgsBefore) + " before, " +
              std::to_string(r.dwMsgsAfter) + " after\n");
    out.Write("index records " + verb + "rewritten: " + std::to_string(r.dwRecordsRewritten) + "\n");
    out.Write("message headers " + verb + "rewritten: " + std::to_string(r.dwLinksRewritten) +
              "\n");
    out.Write("header fields " + verb + "changed: " + std::to_string(r.dwHeaderFields) + "\n");
    for (const std::string& n : skipped) out.Write("note: " + n + "\n");
  } else {
    for (const std::string& f : skipped) out.Write("skipped: " + f + "\n");
  }
  if (inv.dryRun) return kExitOk;
  std::vector<std::string> faults;
  std::string why;
  if (!Faults(inv, faults, &why)) return fail.Api(why, apiErr);
  if (inv.area.kind == AreaKind::MsgDir || faults.empty()) {
    out.Write(faults.empty() ? "ok\n" : "the damaged files are left as they are\n");
    return faults.empty() ? kExitOk : kExitFailed;
  }
  for (const std::string& f : faults) out.Write("still: " + f + "\n");
  return kExitFailed;
}

}  // namespace msgbase
