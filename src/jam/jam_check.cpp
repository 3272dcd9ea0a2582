// JAM check and repair. Both start from a survey, made under the base's byte
// lock without changing a byte: the fixed header, every index record and the
// header it names, and a walk of the header file (headers lie end to end from
// offset 1024; past a damaged stretch the walk goes on at the next header
// signature). The check reports what the survey found. The repair points
// index records that name no sound header at the header the walk found for
// their number, rewrites a sound header's MessageNumber where only that field
// keeps its record from it, recomputes ToCRC and ActiveMsgs, and never
// deletes or renumbers a message: a record for which nothing is found is made
// to name no header, and the bytes it named stay where they are.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "jam/jam_types.h"
#include "msgapi/api_internal.h"
#include "msgapi/msgapi.h"
#include "platform/platform.h"
#include "util/bytes.h"
#include "util/fs.h"
#include "util/text.h"

namespace jam {

namespace {

constexpr uint64_t kNumberAt = 48;  // MessageNumber within a message header
constexpr size_t kSearchChunk = 64 * 1024;

struct Found {
  uint32_t offset = 0;
  JAMMSGHDR hdr;
  std::string to;  // the recipient's name
};

// What a record's header is, as the survey saw it.
struct RecordState {
  HdrFault fault = HdrFault::None;  // None: a sound header with the right number
  bool noHeader = false;
  bool live = false;
  JAMMSGHDR hdr;
  std::string to;
};

struct Survey {
  JamData jd;  // the files and what was read of them (not an area)
  uint64_t jhrLen = 0, jdtLen = 0, jdxLen = 0;
  bool fixedRead = false;  // a whole fixed header (its signature may be wrong)
  JAMFIXEDHDR fixed;
  std::vector<RecordState> records;
  std::vector<Found> walk;
  uint32_t live = 0;
  bool writable = false;
};

int64_t LengthOf(platform::File* f) { return f ? f->Seek(0, platform::Whence::End) : -1; }

// The offset of the next header signature (with revision 1) at or after at,
// or 0 when there is none.
uint64_t NextSignature(JamData& jd, uint64_t at, uint64_t len) {
  static const uint8_t kSig[6] = {'J', 'A', 'M', 0, 1, 0};
  std::vector<uint8_t> buf(kSearchChunk + sizeof kSig);
  while (at + MSGHDR_SIZE <= len) {
    const int64_t got = util::ReadAt(*jd.hJhr, at, buf.data(), buf.size());
    if (got < static_cast<int64_t>(sizeof kSig)) return 0;
    const auto end = buf.begin() + got;
    const auto hit = std::search(buf.begin(), end, std::begin(kSig), std::end(kSig));
    if (hit != end) return at + static_cast<uint64_t>(hit - buf.begin());
    at += static_cast<uint64_t>(got) - (sizeof kSig - 1);
  }
  return 0;
}

// The three files a survey reads, read-write (the byte lock is a write lock);
// for a check, files this user may only read are read without the lock, as
// nobody can be changing them through us.
bool Open(Survey& s, const std::string& name, bool forCheck, std::string* pwhy) {
  platform::Env& env = platform::CurrentEnv();
  s.jd.base = name;
  for (const platform::Access access : {platform::Access::ReadWrite, platform::Access::Read}) {
    std::unique_ptr<platform::File>* const files[] = {&s.jd.hJhr, &s.jd.hJdt, &s.jd.hJdx};
    const char* const exts[] = {".jhr", ".jdt", ".jdx"};
    bool all = true;
    for (size_t i = 0; i < 3 && all; ++i) {
      *files[i] = env.Open(name + exts[i], access);
      if (*files[i]) continue;
      all = false;
      const platform::IoErr err = platform::LastError();
      if (err == platform::IoErr::AccessDenied && forCheck && access == platform::Access::ReadWrite) break;
      apiErr = err == platform::IoErr::NotFound ? AE_MISSING : AE_READ;
      if (pwhy) *pwhy = "cannot open \"" + name + exts[i] + "\"";
      return false;
    }
    if (all) {
      s.writable = access == platform::Access::ReadWrite;
      return true;
    }
  }
  return false;
}

bool Take(Survey& s, std::string* pwhy) {
  JamData& jd = s.jd;
  const int64_t h = LengthOf(jd.hJhr.get());
  const int64_t t = LengthOf(jd.hJdt.get());
  const int64_t x = LengthOf(jd.hJdx.get());
  if (h < 0 || t < 0 || x < 0) {
    apiErr = AE_READ;
    if (pwhy) *pwhy = "cannot read the base's files";
    return false;
  }
  s.jhrLen = static_cast<uint64_t>(h);
  s.jdtLen = static_cast<uint64_t>(t);
  s.jdxLen = static_cast<uint64_t>(x);
  jd.cbHeaderFile = s.jhrLen;
  uint8_t buf[FIXEDHDR_SIZE];
  s.fixedRead = s.jhrLen >= FIXEDHDR_SIZE &&
                util::ReadAt(*jd.hJhr, 0, buf, sizeof buf) == static_cast<int64_t>(sizeof buf);
  if (s.fixedRead) s.fixed = FixedHdrDecode(buf);
  jd.fixed = s.fixed;
  if (!IndexLoad(jd)) {
    if (pwhy) *pwhy = "cannot read the index file";
    return false;
  }
  // Every record.
  const uint32_t base = s.fixed.dwBaseMsgNum;
  s.records.resize(jd.index.size());
  for (size_t p = 0; p < jd.index.size(); ++p) {
    RecordState& r = s.records[p];
    const JAMIDXREC& rec = jd.index[p];
    if (rec.NamesNoHeader()) {
      r.noHeader = true;
      continue;
    }
    StoredHeader sh;
    r.fault = HeaderRead(jd, rec.dwHdrOffset, sh);
    if (r.fault == HdrFault::None && sh.hdr.dwMessageNumber != base + p) r.fault = HdrFault::Number;
    if (r.fault == HdrFault::Signature || r.fault == HdrFault::Subfields || r.fault == HdrFault::Number ||
        r.fault == HdrFault::None)
      r.hdr = sh.hdr;
    if (r.fault == HdrFault::None) {
      r.to = SubfieldText(sh, SF_RECEIVERNAME);
      r.live = (sh.hdr.dwAttribute & MSG_DELETED) == 0;
      if (r.live) ++s.live;
    }
  }
  // The walk. A header that a record names, and that reads, is a header: one
  // the walk takes to run over it (damage that happens to parse) is not.
  std::vector<uint32_t> named;
  for (size_t p = 0; p < s.records.size(); ++p)
    if (s.records[p].fault != HdrFault::PastEnd && !s.records[p].noHeader &&
        s.records[p].fault != HdrFault::Signature)
      named.push_back(jd.index[p].dwHdrOffset);
  std::sort(named.begin(), named.end());
  for (uint64_t at = FIXEDHDR_SIZE; s.fixedRead && at + MSGHDR_SIZE <= s.jhrLen;) {
    StoredHeader sh;
    const HdrFault f = at <= kOffsetLimit ? HeaderRead(jd, static_cast<uint32_t>(at), sh) : HdrFault::PastEnd;
    if (f == HdrFault::None) {
      const auto inside = std::upper_bound(named.begin(), named.end(), static_cast<uint32_t>(at));
      if (inside != named.end() && *inside < sh.End()) {
        at = *inside;
        continue;
      }
      s.walk.push_back(Found{sh.offset, sh.hdr, SubfieldText(sh, SF_RECEIVERNAME)});
      at = sh.End();
      continue;
    }
    const uint64_t next = NextSignature(jd, at + 1, s.jhrLen);
    if (next == 0) break;
    at = next;
  }
  return true;
}

using Faults = std::vector<std::string>;

void Report(Survey& s, Faults& faults) {
  auto Fault = [&faults](std::string text) { faults.push_back(std::move(text)); };
  if (!s.fixedRead) {
    Fault(util::Format("fixed header: length: expected 1024 bytes, found %llu (the whole header file)",
                       static_cast<unsigned long long>(s.jhrLen)));
    return;
  }
  if (s.fixed.dwSignature != JAM_SIGNATURE)
    Fault(util::Format("fixed header: Signature: expected 0x%08X, found 0x%08X", JAM_SIGNATURE,
                       s.fixed.dwSignature));
  if (s.jdxLen % IDXREC_SIZE != 0)
    Fault(util::Format("index file: length: expected a multiple of 8, found %llu",
                       static_cast<unsigned long long>(s.jdxLen)));
  const uint32_t base = s.fixed.dwBaseMsgNum;
  std::map<uint32_t, size_t> owner;  // header offset -> the first record naming it
  std::vector<std::pair<uint64_t, uint64_t>> texts;  // live texts: start, end, then number
  std::vector<uint32_t> textNums;
  for (size_t p = 0; p < s.records.size(); ++p) {
    const RecordState& r = s.records[p];
    const JAMIDXREC& rec = s.jd.index[p];
    if (r.noHeader) continue;
    const unsigned num = static_cast<unsigned>(base + p);
    const std::string who = util::Format("index record %zu (message %u)", p, num);
    switch (r.fault) {
      case HdrFault::PastEnd:
        Fault(util::Format("%s: HdrOffset: expected a header in 1024..%llu, found %u", who.c_str(),
                           static_cast<unsigned long long>(s.jhrLen), rec.dwHdrOffset));
        continue;
      case HdrFault::Signature:
        Fault(util::Format("%s: header at %u: Signature: expected 0x%08X, found 0x%08X", who.c_str(),
                           rec.dwHdrOffset, JAM_SIGNATURE, r.hdr.dwSignature));
        continue;
      case HdrFault::Subfields:
        Fault(util::Format("%s: header at %u: subfields: expected them to add up to SubfieldLen %u",
                           who.c_str(), rec.dwHdrOffset, r.hdr.dwSubfieldLen));
        continue;
      case HdrFault::Number:
        Fault(util::Format("%s: header at %u: MessageNumber: expected %u, found %u", who.c_str(),
                           rec.dwHdrOffset, num, r.hdr.dwMessageNumber));
        continue;
      case HdrFault::None: break;
    }
    const auto [it, first] = owner.emplace(rec.dwHdrOffset, p);
    if (!first)
      Fault(util::Format("%s: HdrOffset: expected a header no other record names, found %u (also "
                         "record %zu)",
                         who.c_str(), rec.dwHdrOffset, it->second));
    if (!r.live) continue;
    const uint64_t end = uint64_t{r.hdr.dwTxtOffset} + r.hdr.dwTxtLen;
    if (r.hdr.dwTxtLen != 0 && end > s.jdtLen)
      Fault(util::Format("%s: header at %u: text: expected within the text file (%llu bytes), found "
                         "%u..%llu",
                         who.c_str(), rec.dwHdrOffset, static_cast<unsigned long long>(s.jdtLen),
                         r.hdr.dwTxtOffset, static_cast<unsigned long long>(end)));
    const uint32_t crc = JamCrcLower(r.to);
    if (rec.dwToCrc != crc)
      Fault(util::Format("%s: ToCRC: expected 0x%08X (the recipient's name), found 0x%08X", who.c_str(),
                         crc, rec.dwToCrc));
    if (r.hdr.dwTxtLen != 0 && first) {
      texts.emplace_back(r.hdr.dwTxtOffset, end);
      textNums.push_back(num);
    }
  }
  std::vector<size_t> order(texts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return texts[a] < texts[b]; });
  for (size_t i = 1; i < order.size(); ++i) {
    const auto& prev = texts[order[i - 1]];
    const auto& cur = texts[order[i]];
    if (cur.first < prev.second)
      Fault(util::Format("message %u: text: expected apart from the text of message %u, found "
                         "%llu..%llu over %llu..%llu",
                         textNums[order[i]], textNums[order[i - 1]],
                         static_cast<unsigned long long>(cur.first),
                         static_cast<unsigned long long>(cur.second),
                         static_cast<unsigned long long>(prev.first),
                         static_cast<unsigned long long>(prev.second)));
  }
  if (s.fixed.dwActiveMsgs != s.live)
    Fault(util::Format("fixed header: ActiveMsgs: expected %u (the live messages), found %u", s.live,
                       s.fixed.dwActiveMsgs));
}

// Holds the byte lock of the survey's header file for its life.
class SurveyLock {
 public:
  explicit SurveyLock(Survey& s) : s_(s) {}
  bool Take() {
    if (api::Setup().wSharePresent == 0 || !s_.writable) return true;
    held_ = util::LockFirstByte(*s_.jd.hJhr);
    if (!held_) apiErr = AE_INUSE;
    return held_;
  }
  ~SurveyLock() {
    if (held_) s_.jd.hJhr->UnlockRange(0, 1);
  }
  SurveyLock(const SurveyLock&) = delete;
  SurveyLock& operator=(const SurveyLock&) = delete;

 private:
  Survey& s_;
  bool held_ = false;
};

}  // namespace

bool CheckBaseFiles(const std::string& name, std::vector<std::string>& faults, std::string* pwhy) {
  Survey s;
  if (!Open(s, name, true, pwhy)) return false;
  SurveyLock lock(s);
  if (!lock.Take()) {
    if (pwhy) *pwhy = "base \"" + name + "\" is locked by another program";
    return false;
  }
  if (!Take(s, pwhy)) return false;
  Report(s, faults);
  apiErr = AE_OK;
  return true;
}

int16_t JamRepair(const char* szName, uint16_t fDryRun, AREAREPAIR* pr, AREANOTE pfnNote, void* pv) {
  auto note = [&](const std::string& text) {
    if (pfnNote != nullptr) pfnNote(text.c_str(), pv);
  };
  Survey s;
  std::string why;
  if (!Open(s, szName, false, &why)) return -1;
  SurveyLock lock(s);
  if (!lock.Take()) return -1;
  if (!Take(s, &why)) return -1;
  if (!s.fixedRead) {
    note("the header file is shorter than its fixed header: nothing to rebuild from");
    apiErr = AE_READ;
    return -1;
  }
  JamData& jd = s.jd;
  const uint32_t base = s.fixed.dwBaseMsgNum;
  pr->dwMsgsBefore = s.live;

  // The walk's headers by number: the live one, or else a deleted one.
  struct Pick {
    int64_t live = -1, deleted = -1;
    bool ambiguous = false;
  };
  std::map<uint32_t, Pick> byNumber;
  std::map<uint32_t, size_t> walkAt;  // header offset -> walk entry
  for (size_t i = 0; i < s.walk.size(); ++i) {
    const Found& f = s.walk[i];
    walkAt[f.offset] = i;
    if (f.hdr.dwMessageNumber < base) continue;
    Pick& pick = byNumber[f.hdr.dwMessageNumber];
    if (f.hdr.dwAttribute & MSG_DELETED) {
      pick.deleted = static_cast<int64_t>(i);
    } else {
      if (pick.live >= 0) pick.ambiguous = true;
      pick.live = static_cast<int64_t>(i);  // a replacement comes after what it replaced
    }
  }
  // Lost records at the end come back for live headers that no record names,
  // numbered no further out than the walk's headers could fill.
  std::map<uint32_t, bool> named;  // header offset -> named by a record
  for (const JAMIDXREC& rec : jd.index) named[rec.dwHdrOffset] = true;
  uint64_t count = jd.index.size();
  for (const Found& f : s.walk) {
    if ((f.hdr.dwAttribute & MSG_DELETED) || named.count(f.offset) || f.hdr.dwMessageNumber < base) continue;
    const uint64_t pos = uint64_t{f.hdr.dwMessageNumber} - base;
    if (pos >= count && pos < jd.index.size() + s.walk.size()) count = pos + 1;
  }
  count = std::min<uint64_t>(count, 0x100000000ull - base);  // numbers stay 32-bit

  // Which header each sound record holds, so that no header is given twice.
  std::map<uint32_t, uint32_t> claimed;  // header offset -> position
  for (size_t p = 0; p < s.records.size(); ++p)
    if (!s.records[p].noHeader && s.records[p].fault == HdrFault::None)
      claimed.emplace(jd.index[p].dwHdrOffset, static_cast<uint32_t>(p));

  struct RecordWrite {
    uint32_t pos;
    JAMIDXREC rec;
  };
  std::vector<RecordWrite> recWrites;
  std::vector<std::pair<uint32_t, uint32_t>> numberWrites;  // header offset, number
  uint32_t liveAfter = 0;
  for (uint64_t p = 0; p < count; ++p) {
    const uint32_t num = static_cast<uint32_t>(base + p);
    const bool have = p < s.records.size();
    const JAMIDXREC rec = have ? jd.index[p] : JAMIDXREC{};
    const RecordState* r = have ? &s.records[p] : nullptr;
    const bool sound = r != nullptr && !r->noHeader && r->fault == HdrFault::None &&
                       claimed.at(rec.dwHdrOffset) == p;
    if (sound) {
      if (r->live) {
        ++liveAfter;
        const uint32_t crc = JamCrcLower(r->to);
        if (rec.dwToCrc != crc) recWrites.push_back({static_cast<uint32_t>(p), {crc, rec.dwHdrOffset}});
      }
      continue;
    }
    if (r != nullptr && r->noHeader) continue;  // a removed message, as another program leaves it
    const auto pick = byNumber.find(num);
    if (pick != byNumber.end() && pick->second.live >= 0 &&
        !claimed.count(s.walk[pick->second.live].offset)) {
      const Found& f = s.walk[pick->second.live];
      if (pick->second.ambiguous)
        note(util::Format("message %u: more than one live header; the last in the file is taken", num));
      recWrites.push_back({static_cast<uint32_t>(p), {JamCrcLower(f.to), f.offset}});
      claimed.emplace(f.offset, static_cast<uint32_t>(p));
      ++liveAfter;
      continue;
    }
    // A sound header that only its number keeps from this record: the record's
    // place is the number.
    if (r != nullptr && r->fault == HdrFault::Number && !claimed.count(rec.dwHdrOffset) &&
        walkAt.count(rec.dwHdrOffset)) {
      const Found& f = s.walk[walkAt.at(rec.dwHdrOffset)];
      numberWrites.emplace_back(rec.dwHdrOffset, num);
      claimed.emplace(rec.dwHdrOffset, static_cast<uint32_t>(p));
      if (!(f.hdr.dwAttribute & MSG_DELETED)) {
        ++liveAfter;
        const uint32_t crc = JamCrcLower(f.to);
        if (rec.dwToCrc != crc) recWrites.push_back({static_cast<uint32_t>(p), {crc, rec.dwHdrOffset}});
      }
      continue;
    }
    if (pick != byNumber.end() && pick->second.deleted >= 0 &&
        !claimed.count(s.walk[pick->second.deleted].offset)) {
      recWrites.push_back({static_cast<uint32_t>(p), {NO_CRC, s.walk[pick->second.deleted].offset}});
      claimed.emplace(s.walk[pick->second.deleted].offset, static_cast<uint32_t>(p));
      continue;
    }
    if (r != nullptr)
      note(util::Format("message %u: no sound header found; its record now names none (the bytes "
                        "it named are kept)",
                        num));
    recWrites.push_back({static_cast<uint32_t>(p), JAMIDXREC{}});
  }
  const bool cutPartial = s.jdxLen % IDXREC_SIZE != 0 && count <= s.records.size();
  // A text file cut short leaves texts that run past its end, and a new text
  // appended there would be read as theirs: each such TxtLen is cut to the
  // file's end, so that the message reads as it did.
  std::vector<std::pair<uint32_t, uint32_t>> lenWrites;  // header offset, TxtLen
  auto cutText = [&](uint32_t offset, const JAMMSGHDR& h) {
    if (h.dwAttribute & MSG_DELETED) return;
    if (h.dwTxtLen == 0 || uint64_t{h.dwTxtOffset} + h.dwTxtLen <= s.jdtLen) return;
    const uint32_t keep = h.dwTxtOffset >= s.jdtLen ? 0 : static_cast<uint32_t>(s.jdtLen - h.dwTxtOffset);
    lenWrites.emplace_back(offset, keep);
  };
  for (const auto& [offset, pos] : claimed) {
    if (walkAt.count(offset)) {
      cutText(offset, s.walk[walkAt.at(offset)].hdr);
    } else if (pos < s.records.size() && s.records[pos].fault == HdrFault::None) {
      cutText(offset, s.records[pos].hdr);
    }
  }
  if (!lenWrites.empty())
    note(util::Format("the text file ends at %llu, before the texts of %zu messages: each keeps the "
                      "part that is there",
                      static_cast<unsigned long long>(s.jdtLen), lenWrites.size()));
  const bool fixSig = s.fixed.dwSignature != JAM_SIGNATURE;
  if (fixSig && s.walk.empty()) {
    note("the fixed header's signature is wrong and no message header follows it: not a JAM base");
    apiErr = AE_READ;
    return -1;
  }
  JAMFIXEDHDR fh = s.fixed;
  uint32_t fields = 0;
  if (fixSig) {
    fh.dwSignature = JAM_SIGNATURE;
    ++fields;
  }
  if (fh.dwActiveMsgs != liveAfter) {
    fh.dwActiveMsgs = liveAfter;
    ++fields;
  }
  pr->dwMsgsAfter = liveAfter;
  pr->dwRecordsRewritten = static_cast<uint32_t>(recWrites.size());
  pr->dwLinksRewritten = static_cast<uint32_t>(numberWrites.size() + lenWrites.size());
  pr->dwHeaderFields = fields;
  const bool changed =
      !recWrites.empty() || !numberWrites.empty() || !lenWrites.empty() || fields != 0 || cutPartial;
  pr->fChanged = changed ? 1 : 0;
  if (!changed || fDryRun) {
    apiErr = AE_OK;
    return 0;
  }

  // Headers first, then the records that name them, then the fixed header.
  for (const auto& [offset, len] : lenWrites) {
    uint8_t raw[4];
    util::PutU32(raw, len);
    if (!WriteAt(*jd.hJhr, uint64_t{offset} + kTxtLenAt, raw, sizeof raw)) return -1;
  }
  for (const auto& [offset, num] : numberWrites) {
    uint8_t raw[4];
    util::PutU32(raw, num);
    if (!WriteAt(*jd.hJhr, uint64_t{offset} + kNumberAt, raw, sizeof raw)) return -1;
  }
  if ((!numberWrites.empty() || !lenWrites.empty()) && !SyncFile(*jd.hJhr)) return -1;
  if (cutPartial && !jd.hJdx->SetLength(jd.index.size() * IDXREC_SIZE)) {
    apiErr = AE_WRITE;
    return -1;
  }
  for (const RecordWrite& w : recWrites)
    if (!IndexStore(jd, w.pos, w.rec)) return -1;
  if ((!recWrites.empty() || cutPartial) && !SyncFile(*jd.hJdx)) return -1;
  fh.dwModCounter = NextMod(fh.dwModCounter);
  if (!FixedStore(jd, fh) || !SyncFile(*jd.hJhr)) return -1;
  apiErr = AE_OK;
  return 0;
}

}  // namespace jam
