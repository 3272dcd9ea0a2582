/*
 * Assembles Squish bases in memory and reads them back for checking, with every field stored low
 * byte first at a fixed offset. Adding messages and free frames only queues them; Build then
 * places the frames, settles the UIDs and writes header, links and index from the recorded
 * positions. The reader loads both files once and decodes its views from those copies, so a change
 * on disk needs a new reader. CheckInvariants compares the chains, the physical run of frames and
 * the index with one another. The patch functions change files on disk directly.
 */
#include "support/sqbuild.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

namespace testsupport {
namespace {

void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& s, size_t at, uint32_t v) {
  // Byte i takes bits 8*i and up, whatever the host byte order: 0xAFAE4453 is stored as 53 44 AE
  // AF.
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint16_t Get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) |
                               (static_cast<uint8_t>(s[at + 1]) << 8));
}
uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Runs from the highest byte down so that each shift makes room for the next. The uint8_t cast
  // matters where char is signed: a byte of 0x80 or more would otherwise be sign-extended and
  // overwrite the higher bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}
void PutText(std::string& s, size_t at, const char* field, size_t width) {
  // Copies the full width, including whatever follows a NUL, so field must have at least width
  // readable bytes.
  std::memcpy(&s[at], field, width);
}
// A name copied into a fixed field with its NUL kept inside the field.
void CopyName(char* field, size_t width, const std::string& v) {
  // Clearing first makes the bytes after the name zero. With a width of 36 at most 35 characters
  // are kept.
  std::memset(field, 0, width);
  std::memcpy(field, v.data(), std::min(v.size(), width - 1));
}

// A stored text field up to its NUL, never past the field.
std::string FieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// Clears *ok on failure but never sets it, so one flag started at true can cover several reads. An
// empty file gives an empty string and leaves the flag alone.
std::string ReadWhole(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *ok = false;
    return {};
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteWhole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Fills only the 28 header bytes at the given offset; s must already reach that far. A next or
// prev of 0 marks the end of a chain.
void PutFrame(std::string& s, size_t at, uint32_t next, uint32_t prev, uint32_t cap,
              uint32_t msgSize, uint32_t ctrlSize, uint16_t kind, uint16_t rsvd) {
  Put32(s, at + 0, kSqFrameSig);
  Put32(s, at + 4, next);
  Put32(s, at + 8, prev);
  Put32(s, at + 12, cap);
  Put32(s, at + 16, msgSize);
  Put32(s, at + 20, ctrlSize);
  Put16(s, at + 24, kind);
  Put16(s, at + 26, rsvd);
}

}  // namespace

// Shifts the hash left four bits per character and adds the character, with ASCII capitals
// lowered, so names differing only in ASCII case hash alike. "AB" gives 0x61, then 0x610 + 0x62 =
// 0x672.
uint32_t SqNameHash(const std::string& name) {
  uint32_t h = 0;
  for (unsigned char b : name) {
    if (b == 0) break;
    uint32_t v = b;
    if (b >= 'A' && b <= 'Z') v = b + 0x20u;
    // Adding 0xFFFFFFFF wraps round to subtracting 1, so this byte turns a shifted 0x610 into
    // 0x60F.
    if (b == 0xFF) v = 0xFFFFFFFFu;
    h = (h << 4) + v;
    const uint32_t g = h & 0xF0000000u;
    // Folds the top four bits back into bits 4 to 7 before the next shift pushes them out:
    // 0x12345608 becomes 0x12345618. They are not cleared from h here; the final mask removes only
    // bit 31.
    if (g != 0) h |= g >> 24;
  }
  return h & 0x7FFFFFFFu;
}

uint32_t SqIndexHash(const std::string& to, uint32_t attr) {
  uint32_t h = SqNameHash(to);
  if (attr & kSqAttrReceived) h |= 0x80000000u;
  return h;
}

std::string SqEncodeMsgInfo(const MSGINFO& mi) {
  std::string s(kSqMsgInfoSize, '\0');
  Put32(s, 0, mi.dwAttrib);
  PutText(s, 4, mi.szFrom, 36);
  PutText(s, 40, mi.szTo, 36);
  PutText(s, 76, mi.szSubject, 72);
  // The two addresses take 8 bytes each, origin at 148 and destination at 156, ending where the
  // written stamp starts at 164.
  const NODEADDR* na[2] = {&mi.naOrig, &mi.naDest};
  for (int i = 0; i < 2; ++i) {
    Put16(s, 148 + 8 * i + 0, na[i]->wZone);
    Put16(s, 148 + 8 * i + 2, na[i]->wNet);
    Put16(s, 148 + 8 * i + 4, na[i]->wNode);
    Put16(s, 148 + 8 * i + 6, na[i]->wPoint);
  }
  Put16(s, 164, mi.stWritten.wDate);
  Put16(s, 166, mi.stWritten.wTime);
  Put16(s, 168, mi.stArrived.wDate);
  Put16(s, 170, mi.stArrived.wTime);
  Put16(s, 172, mi.wReserved);
  Put32(s, 174, mi.dwReplyTo);
  // Nine links of 4 bytes fill 178 to 213, which puts the frame UID at 214 and the 20-byte date
  // text at 218, ending at 238.
  for (int i = 0; i < 9; ++i) Put32(s, 178 + 4 * i, mi.adwReplyLinks[i]);
  Put32(s, 214, mi.dwFrameUid);
  PutText(s, 218, mi.szAsciiDate, 20);
  return s;
}

MSGINFO SqDecodeMsgInfo(const std::string& b) {
  MSGINFO mi;
  // Short input is not reported as an error: the caller gets the record as it was declared, with
  // nothing decoded into it.
  if (b.size() < kSqMsgInfoSize) return mi;
  mi.dwAttrib = Get32(b, 0);
  // The text fields are copied raw and may lack a NUL if the stored bytes have none, so read them
  // through FieldText rather than as C strings.
  std::memcpy(mi.szFrom, &b[4], 36);
  std::memcpy(mi.szTo, &b[40], 36);
  std::memcpy(mi.szSubject, &b[76], 72);
  NODEADDR* na[2] = {&mi.naOrig, &mi.naDest};
  for (int i = 0; i < 2; ++i) {
    na[i]->wZone = Get16(b, 148 + 8 * i + 0);
    na[i]->wNet = Get16(b, 148 + 8 * i + 2);
    na[i]->wNode = Get16(b, 148 + 8 * i + 4);
    na[i]->wPoint = Get16(b, 148 + 8 * i + 6);
  }
  mi.stWritten.wDate = Get16(b, 164);
  mi.stWritten.wTime = Get16(b, 166);
  mi.stArrived.wDate = Get16(b, 168);
  mi.stArrived.wTime = Get16(b, 170);
  mi.wReserved = Get16(b, 172);
  mi.dwReplyTo = Get32(b, 174);
  for (int i = 0; i < 9; ++i) mi.adwReplyLinks[i] = Get32(b, 178 + 4 * i);
  mi.dwFrameUid = Get32(b, 214);
  std::memcpy(mi.szAsciiDate, &b[218], 20);
  return mi;
}

// Leaves dwFrameUid unset, because the UID is known only once Build has numbered the messages;
// Build adds it and its attribute bit afterwards.
MSGINFO SqInfoFromSpec(const SqMsgSpec& m) {
  MSGINFO mi;
  mi.dwAttrib = m.attr;
  CopyName(mi.szFrom, sizeof mi.szFrom, m.from);
  CopyName(mi.szTo, sizeof mi.szTo, m.to);
  CopyName(mi.szSubject, sizeof mi.szSubject, m.subject);
  mi.naOrig = m.orig;
  mi.naDest = m.dest;
  mi.stWritten = m.written;
  mi.stArrived = m.arrived;
  mi.dwReplyTo = m.replyTo;
  std::copy(std::begin(m.replyLinks), std::end(m.replyLinks), mi.adwReplyLinks);
  CopyName(mi.szAsciiDate, sizeof mi.szAsciiDate, m.asciiDate);
  return mi;
}

// ---------------------------------------------------------------------------

uint32_t SqBaseBuilder::Add(const SqMsgSpec& m) {
  msgs_.push_back(m);
  Item it;
  // Items refer to messages by index because msgs_ may move its elements as it grows. The value
  // returned below is the new size, so numbering starts at 1.
  it.msgIndex = static_cast<uint32_t>(msgs_.size() - 1);
  items_.push_back(it);
  return static_cast<uint32_t>(msgs_.size());
}

uint32_t SqBaseBuilder::AddFree(uint32_t capacity, uint16_t rsvd) {
  Item it;
  it.isFree = true;
  it.capacity = capacity;
  it.rsvd = rsvd;
  items_.push_back(it);
  // Counts free items only, the new one included: the third AddFree returns 2 however many
  // messages lie between. This is the number SetFreeOrder expects.
  uint32_t n = 0;
  for (const Item& i : items_) n += i.isFree ? 1 : 0;
  return n - 1;
}

void SqBaseBuilder::Reserve(size_t messages, size_t bytesPerMessage) {
  msgs_.reserve(messages);
  items_.reserve(messages);
  // Only a capacity hint. 1000 messages of 100 bytes give 1000 * (100 + 28 + 238) = 366000; Build
  // still sizes the data from the real frames.
  reserveBytes_ = messages * (bytesPerMessage + kSqFrameHdrSize + kSqMsgInfoSize);
}

// Works in passes, since links and header need every offset first: place frames, number messages,
// settle the free order, then write. Both throws come before sqd or sqi is touched. Results of an
// earlier call are cleared, so it can be called again after more Adds.
void SqBaseBuilder::Build(std::string& sqd, std::string& sqi) {
  msgFrames_.clear();
  freeFrames_.clear();
  uids_.clear();

  // Place every frame end to end from offset 256.
  std::vector<uint32_t> itemOfs(items_.size());
  // Kept in 64 bits so that a sum past the 32-bit range is still seen by the size test after the
  // loop, before anything is allocated for the data.
  uint64_t fo = kSqBaseHdrSize;
  for (size_t i = 0; i < items_.size(); ++i) {
    itemOfs[i] = static_cast<uint32_t>(fo);
    uint32_t cap;
    if (items_[i].isFree) {
      cap = items_[i].capacity;
      freeFrames_.push_back(itemOfs[i]);
    } else {
      const SqMsgSpec& m = msgs_[items_[i].msgIndex];
      // With 10 control bytes, 20 of text and 5 spare the capacity is 238 + 30 + 5 = 273, so a
      // frame at 256 is followed by one at 256 + 28 + 273 = 557.
      cap = kSqMsgInfoSize + static_cast<uint32_t>(m.ctrl.size() + m.text.size()) + m.spare;
      msgFrames_.push_back(itemOfs[i]);
    }
    fo += kSqFrameHdrSize + cap;
  }
  if (fo > 0x7FFFFFFFu) throw std::runtime_error("built base too large");
  const uint32_t eof = static_cast<uint32_t>(fo);

  // UIDs: given ones kept, others one above the previous.
  uint32_t last = 0;
  for (const SqMsgSpec& m : msgs_) {
    // Given UIDs of 0, 10, 0 become 1, 10, 11. A given UID lower than the one before is kept as it
    // is, and CheckInvariants then reports it as not increasing.
    last = m.uid != 0 ? m.uid : last + 1;
    uids_.push_back(last);
  }
  uint32_t maxUid = 0;
  // Takes the maximum, not the last UID, because given ones may go down: 1, 10, 5 makes the
  // default next UID 11.
  for (uint32_t u : uids_) maxUid = std::max(maxUid, u);

  std::vector<uint32_t> order = freeOrder_;
  if (order.empty()) {
    for (uint32_t i = 0; i < freeFrames_.size(); ++i) order.push_back(i);
  }
  // Only the length is checked. The entries index freeFrames_ directly, so they must be the
  // positions 0 to count - 1, each used once.
  if (order.size() != freeFrames_.size()) throw std::runtime_error("free order size mismatch");

  sqd.clear();
  sqd.reserve(std::max<size_t>(eof, reserveBytes_));
  // Everything not written later stays zero: spare bytes, the contents of free frames, the rest of
  // achBase and header bytes 132 to 255.
  sqd.assign(eof, '\0');

  // Header.
  const uint32_t n = static_cast<uint32_t>(msgs_.size());
  Put16(sqd, 0, opt_.baseSize);
  Put16(sqd, 2, 0);
  Put32(sqd, 4, n);
  Put32(sqd, 8, n);
  Put32(sqd, 12, opt_.protect);
  Put32(sqd, 16, opt_.hwm);
  // An explicit value wins even when it is 0, which is why the option is an optional and not a
  // number with a special zero.
  Put32(sqd, 20, opt_.nextUid ? *opt_.nextUid : maxUid + 1);
  std::memcpy(&sqd[24], opt_.achBase.data(), std::min<size_t>(opt_.achBase.size(), 80));
  // front() and back() are undefined on an empty vector, so a base without messages stores 0 for
  // both chain ends.
  Put32(sqd, 104, n ? msgFrames_.front() : 0);
  Put32(sqd, 108, n ? msgFrames_.back() : 0);
  Put32(sqd, 112, order.empty() ? 0 : freeFrames_[order.front()]);
  Put32(sqd, 116, order.empty() ? 0 : freeFrames_[order.back()]);
  Put32(sqd, 120, eof);
  Put32(sqd, 124, opt_.msgLimit);
  Put16(sqd, 128, opt_.retain);
  Put16(sqd, 130, static_cast<uint16_t>(kSqFrameHdrSize));

  // Message frames.
  sqi.assign(static_cast<size_t>(n + opt_.fillerRecords) * kSqIdxRecSize, '\0');
  for (uint32_t k = 0; k < n; ++k) {
    const SqMsgSpec& m = msgs_[k];
    const uint32_t at = msgFrames_[k];
    const uint32_t ctrl = static_cast<uint32_t>(m.ctrl.size());
    const uint32_t size = kSqMsgInfoSize + ctrl + static_cast<uint32_t>(m.text.size());
    // Capacity includes the spare bytes and msgSize does not. The first frame gets prev 0 and the
    // last gets next 0.
    PutFrame(sqd, at, k + 1 < n ? msgFrames_[k + 1] : 0, k > 0 ? msgFrames_[k - 1] : 0,
             size + m.spare, size, ctrl, m.kind, 0);
    MSGINFO mi = SqInfoFromSpec(m);
    // With storeUid off the attributes stay as given and the record holds no UID from here, but
    // the index still lists the assigned one.
    if (m.storeUid) {
      mi.dwAttrib |= kSqAttrFrameUid;
      mi.dwFrameUid = uids_[k];
    }
    const std::string rec = SqEncodeMsgInfo(mi);
    size_t p = at + kSqFrameHdrSize;
    std::memcpy(&sqd[p], rec.data(), rec.size());
    p += rec.size();
    if (!m.ctrl.empty()) std::memcpy(&sqd[p], m.ctrl.data(), m.ctrl.size());
    p += m.ctrl.size();
    if (!m.text.empty()) std::memcpy(&sqd[p], m.text.data(), m.text.size());

    const size_t r = static_cast<size_t>(k) * kSqIdxRecSize;
    Put32(sqi, r + 0, at);
    Put32(sqi, r + 4, uids_[k]);
    // A 40-character recipient is hashed by the 35 characters that fit the field, the same text
    // CheckInvariants reads back from the frame.
    Put32(sqi, r + 8, SqIndexHash(FieldText(mi.szTo, sizeof mi.szTo), m.attr));  // the stored name
  }
  for (uint32_t f = 0; f < opt_.fillerRecords; ++f) {
    const size_t r = static_cast<size_t>(n + f) * kSqIdxRecSize;
    Put32(sqi, r + 0, 0);
    Put32(sqi, r + 4, 0xFFFFFFFFu);
    Put32(sqi, r + 8, 0xFFFFFFFFu);
  }

  // Free frames, linked in the chosen order.
  std::vector<uint16_t> rsvdOf;
  // Both lists are gathered in the order of adding, so position idx in them matches position idx
  // in freeFrames_.
  for (const Item& it : items_) {
    if (it.isFree) rsvdOf.push_back(it.rsvd);
  }
  std::vector<uint32_t> capOf;
  for (const Item& it : items_) {
    if (it.isFree) capOf.push_back(it.capacity);
  }
  for (size_t i = 0; i < order.size(); ++i) {
    const uint32_t idx = order[i];
    // With order {2, 0, 1} frame 2 is the head with prev 0 and next frame 0, and frame 1 is the
    // tail with next 0, matching the ends stored in the header.
    PutFrame(sqd, freeFrames_[idx], i + 1 < order.size() ? freeFrames_[order[i + 1]] : 0,
             i > 0 ? freeFrames_[order[i - 1]] : 0, capOf[idx], 0, 0, kSqKindFree,
             rsvdOf[idx]);
  }
}

bool SqBaseBuilder::Write(const std::string& basePath) {
  std::string sqd, sqi;
  Build(sqd, sqi);
  // The index is written only if the data file succeeded, so a false result can leave a new .sqd
  // beside an old or absent .sqi. An exception from Build comes before either file is opened.
  return WriteWhole(basePath + ".sqd", sqd) && WriteWhole(basePath + ".sqi", sqi);
}

// ---------------------------------------------------------------------------

SqBaseReader::SqBaseReader(const std::string& basePath) {
  bool ok = true;
  sqd_ = ReadWhole(basePath + ".sqd", &ok);
  sqi_ = ReadWhole(basePath + ".sqi", &ok);
  ok_ = ok;
}

SqHdrView SqBaseReader::Header() const {
  SqHdrView h;
  // A short file gives an all-zero view; with heads and tails of 0, both chain walks then return
  // empty without an error.
  if (sqd_.size() < kSqBaseHdrSize) return h;
  h.wBaseSize = Get16(sqd_, 0);
  h.wBaseRsvd = Get16(sqd_, 2);
  h.dwMsgCount = Get32(sqd_, 4);
  h.dwTopMsg = Get32(sqd_, 8);
  h.dwProtect = Get32(sqd_, 12);
  h.dwHwm = Get32(sqd_, 16);
  h.dwNextUid = Get32(sqd_, 20);
  h.achBase = sqd_.substr(24, 80);
  h.foFirst = Get32(sqd_, 104);
  h.foLast = Get32(sqd_, 108);
  h.foFreeHead = Get32(sqd_, 112);
  h.foFreeTail = Get32(sqd_, 116);
  h.foEof = Get32(sqd_, 120);
  h.dwMsgLimit = Get32(sqd_, 124);
  h.wRetain = Get16(sqd_, 128);
  h.wFrameHdrSize = Get16(sqd_, 130);
  h.abBaseRsvd = sqd_.substr(132, 124);
  return h;
}

std::optional<SqFrameView> SqBaseReader::Frame(uint32_t fo) const {
  // The sum is done in 64 bits because 0xFFFFFFF0 + 28 would wrap to 12 in 32 bits and pass the
  // test. The signature is not checked here; WalkChain and CheckInvariants do that.
  if (static_cast<uint64_t>(fo) + kSqFrameHdrSize > sqd_.size()) return std::nullopt;
  SqFrameView f;
  f.offset = fo;
  f.signature = Get32(sqd_, fo + 0);
  f.next = Get32(sqd_, fo + 4);
  f.prev = Get32(sqd_, fo + 8);
  f.capacity = Get32(sqd_, fo + 12);
  f.msgSize = Get32(sqd_, fo + 16);
  f.ctrlSize = Get32(sqd_, fo + 20);
  f.kind = Get16(sqd_, fo + 24);
  f.rsvd = Get16(sqd_, fo + 26);
  return f;
}

std::optional<SqMsgView> SqBaseReader::Message(uint32_t fo) const {
  const auto f = Frame(fo);
  if (!f) return std::nullopt;
  // Contents start after the header size stored in the base, not the constant 28, so a changed
  // value at offset 130 moves where the record is read.
  const uint16_t hs = sqd_.size() >= kSqBaseHdrSize ? Get16(sqd_, 130) : kSqFrameHdrSize;
  const uint64_t start = static_cast<uint64_t>(fo) + hs;
  // Keeps the text length below from going negative: msgSize 268 with 10 control bytes leaves 268
  // - 238 - 10 = 20 bytes of text.
  if (f->msgSize < kSqMsgInfoSize + static_cast<uint64_t>(f->ctrlSize)) return std::nullopt;
  if (start + f->msgSize > sqd_.size()) return std::nullopt;
  SqMsgView m;
  m.frame = *f;
  m.info = SqDecodeMsgInfo(sqd_.substr(start, kSqMsgInfoSize));
  m.ctrl = sqd_.substr(start + kSqMsgInfoSize, f->ctrlSize);
  m.text = sqd_.substr(start + kSqMsgInfoSize + f->ctrlSize,
                       f->msgSize - kSqMsgInfoSize - f->ctrlSize);
  return m;
}

namespace {

std::vector<uint32_t> WalkChain(const SqBaseReader& r, uint32_t head, uint32_t tail, uint32_t eof,
                                const char* what, std::string* err) {
  std::vector<uint32_t> out;
  std::set<uint32_t> seen;
  uint32_t prev = 0;
  uint32_t fo = head;
  // Captures fo by reference, so the message names the frame being examined at the time. The
  // frames accepted before the fault are still returned.
  auto fail = [&](const std::string& why) {
    if (err) *err = std::string(what) + " chain: " + why + " at frame " + std::to_string(fo);
    return out;
  };
  // An empty err is how callers recognise a sound chain, so text from an earlier call must go.
  if (err) err->clear();
  while (fo != 0) {
    if (fo < kSqBaseHdrSize || fo >= eof) return fail("offset outside 256..foEof");
    // Tested before the back link, so a chain that returns to a visited frame is reported as a
    // loop and the walk always ends.
    if (!seen.insert(fo).second) return fail("loop");
    const auto f = r.Frame(fo);
    if (!f) return fail("frame header past end of file");
    if (f->signature != kSqFrameSig) return fail("bad signature");
    if (f->prev != prev) return fail("back link " + std::to_string(f->prev) + " != " +
                                     std::to_string(prev));
    out.push_back(fo);
    prev = fo;
    fo = f->next;
  }
  if (prev != tail) {
    // fo is 0 once the chain has run out, so it is set back to the last frame for the message.
    fo = prev;
    return fail("chain ends at " + std::to_string(prev) + " but tail is " + std::to_string(tail));
  }
  return out;
}

}  // namespace

std::vector<uint32_t> SqBaseReader::MessageChain(std::string* err) const {
  const SqHdrView h = Header();
  return WalkChain(*this, h.foFirst, h.foLast, h.foEof, "message", err);
}

std::vector<uint32_t> SqBaseReader::FreeChain(std::string* err) const {
  const SqHdrView h = Header();
  return WalkChain(*this, h.foFreeHead, h.foFreeTail, h.foEof, "free", err);
}

std::vector<SqIdxView> SqBaseReader::Index() const {
  // Division drops an incomplete record at the end: 30 bytes give 2 records.
  std::vector<SqIdxView> out(sqi_.size() / kSqIdxRecSize);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].foFrame = Get32(sqi_, i * kSqIdxRecSize + 0);
    out[i].uid = Get32(sqi_, i * kSqIdxRecSize + 4);
    out[i].hash = Get32(sqi_, i * kSqIdxRecSize + 8);
  }
  return out;
}

std::optional<SqMsgView> SqBaseReader::MessageByNumber(uint32_t n) const {
  // Record n covers bytes (n - 1) * 12 to n * 12 - 1. Zero is refused first because n - 1 would
  // wrap.
  if (n == 0 || static_cast<uint64_t>(n) * kSqIdxRecSize > sqi_.size()) return std::nullopt;
  return Message(Get32(sqi_, (n - 1) * kSqIdxRecSize));
}

// The order of the checks matters: the header is validated before its offsets are followed, and
// the chains are walked before the frame scan and the index rely on them.
std::string SqBaseReader::CheckInvariants(bool checkHash, bool checkFrameUid) const {
  if (!ok_) return "base files cannot be read";
  if (sqd_.size() < kSqBaseHdrSize) return "data file shorter than its header";
  const SqHdrView h = Header();
  if (h.dwMsgCount != h.dwTopMsg) return "dwMsgCount != dwTopMsg";
  if (h.wFrameHdrSize != kSqFrameHdrSize) return "wFrameHdrSize is not 28";
  if (h.foEof < kSqBaseHdrSize || h.foEof > sqd_.size())
    return "foEof " + std::to_string(h.foEof) + " outside 256..file length " +
           std::to_string(sqd_.size());
  if ((h.foFirst == 0) != (h.foLast == 0)) return "one message chain end is 0";
  if ((h.foFreeHead == 0) != (h.foFreeTail == 0)) return "one free chain end is 0";

  std::string err;
  const std::vector<uint32_t> msgs = MessageChain(&err);
  if (!err.empty()) return err;
  const std::vector<uint32_t> frees = FreeChain(&err);
  if (!err.empty()) return err;
  if (msgs.size() != h.dwMsgCount)
    return "message chain has " + std::to_string(msgs.size()) + " frames, count is " +
           std::to_string(h.dwMsgCount);

  // Every frame laid end to end from 256 to foEof, each on exactly one chain.
  std::set<uint32_t> onMsg(msgs.begin(), msgs.end());
  std::set<uint32_t> onFree(frees.begin(), frees.end());
  uint64_t fo = kSqBaseHdrSize;
  size_t frames = 0;
  // Each step advances by at least the 28 header bytes, so the scan ends even with capacities of
  // 0. foEof was already held to the file length, so the casts to 32 bits lose nothing.
  while (fo < h.foEof) {
    const auto f = Frame(static_cast<uint32_t>(fo));
    if (!f || f->signature != kSqFrameSig) return "no frame at " + std::to_string(fo);
    const bool m = onMsg.count(static_cast<uint32_t>(fo)) != 0;
    const bool fr = onFree.count(static_cast<uint32_t>(fo)) != 0;
    // Equal flags cover both faults at once: on both chains or on neither.
    if (m == fr) return "frame " + std::to_string(fo) + " is on " + (m ? "both chains" : "no chain");
    if (m && f->kind != kSqKindMsg) return "message frame " + std::to_string(fo) + " has kind " +
                                           std::to_string(f->kind);
    if (fr && f->kind != kSqKindFree) return "free frame " + std::to_string(fo) + " has kind " +
                                             std::to_string(f->kind);
    if (f->msgSize > f->capacity) return "frame " + std::to_string(fo) + " msgSize > capacity";
    if (m && f->msgSize < kSqMsgInfoSize + static_cast<uint64_t>(f->ctrlSize))
      return "frame " + std::to_string(fo) + " msgSize below 238 + ctrlSize";
    if (fr && (f->msgSize != 0 || f->ctrlSize != 0))
      return "free frame " + std::to_string(fo) + " has sizes";
    fo += kSqFrameHdrSize + static_cast<uint64_t>(f->capacity);
    ++frames;
  }
  if (fo != h.foEof) return "frames overrun foEof";
  // Catches a chain entry that the scan never landed on, such as a frame header lying inside
  // another frame's contents.
  if (frames != msgs.size() + frees.size()) return "frame count mismatch";

  // Index: one record per message, in chain order, UIDs increasing below next UID.
  const std::vector<SqIdxView> idx = Index();
  // Extra records are allowed, since a base may carry filler records after those of its messages.
  if (idx.size() < msgs.size())
    return "index has " + std::to_string(idx.size()) + " records for " +
           std::to_string(msgs.size()) + " messages";
  uint32_t prevUid = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const std::string at = "index record " + std::to_string(i + 1);
    if (idx[i].foFrame != msgs[i]) return at + " names frame " + std::to_string(idx[i].foFrame) +
                                          ", chain has " + std::to_string(msgs[i]);
    // The i > 0 test lets a first record with UID 0 reach the clearer message on the next line, as
    // prevUid also starts at 0.
    if (idx[i].uid <= prevUid && i > 0) return at + " UID not increasing";
    if (idx[i].uid == 0) return at + " UID 0";
    if (idx[i].uid >= h.dwNextUid) return at + " UID not below dwNextUid";
    prevUid = idx[i].uid;
    const auto mv = Message(msgs[i]);
    if (!mv) return at + ": message frame unreadable";
    if (checkHash &&
        idx[i].hash != SqIndexHash(FieldText(mv->info.szTo, sizeof mv->info.szTo), mv->info.dwAttrib))
      return at + " hash mismatch";
    // Messages stored without the frame UID attribute are passed over, since their dwFrameUid need
    // not match anything.
    if (checkFrameUid && (mv->info.dwAttrib & kSqAttrFrameUid) && mv->info.dwFrameUid != idx[i].uid)
      return at + " stored frame UID differs";
  }
  return "";
}

void PatchU16(const std::string& path, uint64_t offset, uint16_t value) {
  // Opening for both input and output keeps the existing contents and does not create a missing
  // file, which therefore throws.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!f) throw std::runtime_error("cannot patch " + path);
  f.seekp(static_cast<std::streamoff>(offset));
  const char b[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
  f.write(b, 2);
}

void PatchU32(const std::string& path, uint64_t offset, uint32_t value) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!f) throw std::runtime_error("cannot patch " + path);
  f.seekp(static_cast<std::streamoff>(offset));
  char b[4];
  // Low byte first, as in Put32, so a header field can be patched by its offset: 104 in the .sqd
  // file replaces foFirst.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  f.write(b, 4);
}

}  // namespace testsupport
