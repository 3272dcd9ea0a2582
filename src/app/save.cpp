// --save-to: the area that keeps a copy of every message the filter deletes.
//
// A copy is written whole (header, control information, text) in the save
// area's own form, under that area's lock, and synced before the filter
// decides the deletion: a crash in between leaves the message in both areas,
// never in neither.
#include <algorithm>
#include <string>
#include <vector>

#include "app/app.h"
#include "msgapi/msgapi.h"
#include "platform/platform.h"

namespace app {
namespace {

// The file that holds an area: its header file, or a *.MSG area's directory.
std::string MainFile(const AREAENTRY& a) {
  if (a.type == AREA_SQUISH) return a.openPath + ".sqd";
  if (a.type == AREA_JAM) return a.openPath + ".jhr";
  return a.openPath;
}

// The save area is never scanned, so it is mended here as a scan mends an
// area: a copy that a crash or a failed write cut short, or a count that its
// last write could not set, is put right by the lock and a walk of every
// message under it. A walk reads only the headers, as a scan of names does.
void Mend(HAREA ha, const std::string& path) {
  const AREAOPS& ops = *ha->pOps;
  if (ops.AreaLock(ha) != 0) return;  // the copies take the lock one by one
  // Each header is read as a scan reads it: what it says of itself is held
  // against the index.
  for (uint64_t n = FirstNumber(ha); n <= ha->dwMsgHighest; ++n) {
    HMSG h = ops.MsgOpen(ha, OPEN_READ, static_cast<MSGNUM>(n));
    if (h == nullptr) continue;
    MSGINFO mi;
    ops.MsgRead(h, &mi, 0, 0, nullptr, 0, nullptr);
    ops.MsgClose(h);
  }
  ops.AreaUnlock(ha);
  ReportRebuilt(ha, path);
}

}  // namespace

bool CopyMessage(HAREA from, MSGNUM msgn, HAREA to, MSGNUM* copied) {
  const AREAOPS& in = *from->pOps;
  HMSG src = in.MsgOpen(from, OPEN_READ, msgn);
  if (src == nullptr) return false;
  MSGINFO mi;
  const uint32_t ctrlLen = in.CtrlLen(src);
  const uint32_t textLen = in.TextLen(src);
  // The lengths come from the stored message: a damaged one must not make
  // this take gigabytes. The text is read a piece at a time, so it takes no
  // more than there is.
  bool ok = ctrlLen <= kCtrlCopyMost && textLen != 0xFFFFFFFFu &&
            in.MsgRead(src, &mi, 0, 0, nullptr, 0, nullptr) != 0xFFFFFFFFu;
  std::vector<uint8_t> ctrl(ok ? ctrlLen : 0);
  ok = ok && (ctrlLen == 0 || in.MsgRead(src, nullptr, 0, 0, nullptr, ctrlLen, ctrl.data()) !=
                                  0xFFFFFFFFu);
  std::vector<uint8_t> text;
  for (uint32_t have = 0; ok && have < textLen;) {
    const uint32_t want = std::min<uint32_t>(textLen - have, 64 * 1024);
    text.resize(size_t{have} + want);
    const uint32_t got = in.MsgRead(src, nullptr, have, want, text.data() + have, 0, nullptr);
    ok = got != 0xFFFFFFFFu && got != 0;
    have += ok ? got : 0;
    text.resize(have);
  }
  in.MsgClose(src);
  if (!ok) return false;

  // Under the lock the new message's number is its own: no other program
  // can add one in between.
  const AREAOPS& out = *to->pOps;
  if (out.AreaLock(to) != 0) return false;
  HMSG dst = out.MsgOpen(to, OPEN_NEW, 0);
  ok = dst != nullptr &&
       out.MsgWrite(dst, 0, &mi, text.data(), textLen, textLen, ctrlLen,
                    ctrlLen != 0 ? ctrl.data() : nullptr) == 0;
  if (dst != nullptr && out.MsgClose(dst) != 0) ok = false;
  const MSGNUM number = to->dwMsgHighest;
  if (out.AreaUnlock(to) != 0) ok = false;
  // Synced even after a failure: what was written stays sound either way.
  if (AreaSync(to) != 0) ok = false;
  if (ok && copied != nullptr) *copied = number;
  return ok;
}

bool OpenSaveArea() {
  State& st = CurrentState();
  if (!st.saveTo.has_value() || st.dryRun) return true;
  const AREAENTRY& a = st.saveTo->area;
  st.saveArea = AreaOpen(a.openPath.c_str(), AOPEN_MAYCREATE, a.type);
  if (st.saveArea != nullptr) {
    Mend(st.saveArea, a.path);
    return true;
  }
  platform::CurrentEnv().WriteStderr(Format("Can't open message area \"%s\"\n", a.path.c_str()));
  return false;
}

void CloseSaveArea() {
  State& st = CurrentState();
  if (st.saveArea == nullptr) return;
  st.saveArea->pOps->AreaClose(st.saveArea);
  st.saveArea = nullptr;
}

bool IsSaveArea(const AREAENTRY& a) {
  const State& st = CurrentState();
  if (!st.saveTo.has_value() || st.saveTo->area.type != a.type) return false;
  const AREAENTRY& save = st.saveTo->area;
  // The same files under another name (a link, letters in another case, a
  // relative path) are the same area.
  return a.openPath == save.openPath || platform::SameFile(MainFile(a), MainFile(save));
}

}  // namespace app
