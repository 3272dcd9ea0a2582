// *.MSG message write: the stored header from a caller's record, the address
// lines that carry what the header cannot, the control lines and the text.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "msgapi/api_internal.h"
#include "msgapi/ctrl.h"
#include "msgapi/msgapi.h"
#include "platform/platform.h"
#include "sdm/sdm_types.h"
#include "msgapi/dates.h"
#include "util/fs.h"
#include "util/text.h"

namespace sdm {

namespace {

constexpr uint32_t kWriteChunk = 32767;

// Copies at most cb bytes, stopping at a NUL; the rest of dst is left as it is.
void CopyField(char* dst, const char* src, size_t cb) {
  for (size_t i = 0; i < cb && src[i] != '\0'; ++i) dst[i] = src[i];
}

// Writes all count bytes at the file's position; false on a failed or short write.
bool WriteAll(platform::File& file, const void* data, uint32_t count) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (count > 0) {
    const uint32_t ask = std::min(count, kWriteChunk);
    if (util::WriteBlock(file, p, ask) != ask) return false;
    p += ask;
    count -= ask;
  }
  return true;
}

struct FileSinkState {
  platform::File* file;
  bool ok;
};

void FileSink(void* ctx, std::string_view line) {
  auto* st = static_cast<FileSinkState*>(ctx);
  if (!WriteAll(*st->file, line.data(), static_cast<uint32_t>(line.size()))) st->ok = false;
}

void Emit(LineSink sink, void* ctx, uint32_t& total, const char* line, int len) {
  if (len <= 0) return;
  sink(ctx, std::string_view(line, static_cast<size_t>(len)));
  total += static_cast<uint32_t>(len);
}

}  // namespace

void MsgInfoToFileHdr(const MSGINFO& mi, MSGFILEHDR& hdr) {
  hdr = MSGFILEHDR{};
  CopyField(hdr.szFrom, mi.szFrom, sizeof hdr.szFrom);
  CopyField(hdr.szTo, mi.szTo, sizeof hdr.szTo);
  CopyField(hdr.szSubject, mi.szSubject, sizeof hdr.szSubject);
  hdr.szFrom[35] = '\0';
  hdr.szTo[35] = '\0';
  hdr.szSubject[71] = '\0';
  hdr.wOrigNet = mi.naOrig.wNet;
  hdr.wOrigNode = mi.naOrig.wNode;
  hdr.wDestNet = mi.naDest.wNet;
  hdr.wDestNode = mi.naDest.wNode;
  if (mi.szAsciiDate[0] != '\0') {
    std::memcpy(hdr.szDate, mi.szAsciiDate, sizeof hdr.szDate);
    hdr.szDate[19] = '\0';
  } else {
    api::AsciiDateFormat(mi.stWritten, hdr.szDate);
  }
  hdr.stWritten = mi.stWritten;
  hdr.stArrived = mi.stArrived;
  hdr.wReplyTo = static_cast<uint16_t>(mi.dwReplyTo);
  hdr.wNextReply = static_cast<uint16_t>(mi.adwReplyLinks[0]);
  hdr.wAttrib = static_cast<uint16_t>(mi.dwAttrib);
  if (mi.naOrig.wPoint != 0) {
    hdr.wTimesRead = mi.naOrig.wPoint;
    hdr.wCost = static_cast<uint16_t>(~mi.naOrig.wPoint);
  }
}

uint32_t AddrLinesWrite(const MSGINFO& mi, LineSink sink, void* ctx, const char* existing) {
  const char* have = existing != nullptr ? existing : "";
  const uint16_t home = api::Setup().wHomeZone;
  uint32_t total = 0;
  char line[80];
  if ((mi.naDest.wZone != home || mi.naOrig.wZone != home) &&
      util::TextFindNoCase(have, "\x01" "INTL") == nullptr) {
    const int len = std::snprintf(line, sizeof line, "\x01" "INTL %u:%u/%u %u:%u/%u\r",
                                  mi.naDest.wZone, mi.naDest.wNet, mi.naDest.wNode,
                                  mi.naOrig.wZone, mi.naOrig.wNet, mi.naOrig.wNode);
    Emit(sink, ctx, total, line, len);
  }
  if (mi.naOrig.wPoint != 0 && std::strstr(have, "\x01" "FMPT") == nullptr) {
    const int len = std::snprintf(line, sizeof line, "\x01" "FMPT %u\r", mi.naOrig.wPoint);
    Emit(sink, ctx, total, line, len);
  }
  if (mi.naDest.wPoint != 0 && std::strstr(have, "\x01" "TOPT") == nullptr) {
    const int len = std::snprintf(line, sizeof line, "\x01" "TOPT %u\r", mi.naDest.wPoint);
    Emit(sink, ctx, total, line, len);
  }
  return total;
}

std::unique_ptr<platform::File> MsgFileCreate(SDMMSG& m, const std::string& name) {
  platform::Env& env = platform::CurrentEnv();
  // One look at the name (not a listing of a directory that may hold thousands).
  platform::DirEntry entry;
  if (!env.Stat(name, entry) || (entry.attr & platform::kAttrDirectory) != 0) {
    m.createdNew = true;
    return env.Create(name);
  }
  // Hidden, so that no listing of the area's messages takes it for one.
  const size_t slash = name.rfind('/');
  const size_t at = slash == std::string::npos ? 0 : slash + 1;
  m.tempName = name.substr(0, at) + "." + name.substr(at) + ".tmp";
  m.replaceName = name;
  std::unique_ptr<platform::File> file = env.Create(m.tempName);
  if (!file) {
    m.tempName.clear();
    m.replaceName.clear();
  }
  return file;
}

bool MsgFileFinish(SDMMSG& m) {
  platform::Env& env = platform::CurrentEnv();
  if (m.tempName.empty()) {
    // A new file that a failed write left short is no message: the write has
    // reported the failure, and the number stays free.
    if (m.createdNew && m.writeFailed && env.Remove(m.writtenName)) m.writtenName.clear();
    return true;
  }
  if (!m.writeFailed && env.Rename(m.tempName, m.replaceName)) return true;
  env.Remove(m.tempName);
  if (m.writeFailed) return true;  // the write has reported it; the old message stands
  apiErr = AE_WRITE;
  return false;
}

namespace {

int16_t WriteParts(SDMMSG& m, uint16_t fAppend, const MSGINFO* pmi, const uint8_t* pText,
                   uint32_t cbText, uint32_t cbCtrl, const uint8_t* pCtrl) {
  platform::File& file = *m.hMsgFile;
  if (file.Seek(0, platform::Whence::Begin) != 0) {
    apiErr = AE_WRITE;
    return -1;
  }

  if (pmi != nullptr) {
    MSGFILEHDR hdr;
    MsgInfoToFileHdr(*pmi, hdr);
    uint8_t raw[MSGFILEHDR_SIZE];
    MsgFileHdrEncode(hdr, raw);
    if (!WriteAll(file, raw, MSGFILEHDR_SIZE)) {
      apiErr = AE_WRITE;
      return -1;
    }
    // Once per handle, and never over control lines that this handle has read.
    if (!fAppend && m.dwCtrlLen == kUnknown && m.wAddrLines == 0) {
      FileSinkState st{&file, true};
      m.wAddrLines = static_cast<uint16_t>(AddrLinesWrite(*pmi, FileSink, &st, nullptr));
      if (!st.ok) {
        apiErr = AE_WRITE;
        return -1;
      }
    }
  }

  int64_t pos = int64_t{MSGFILEHDR_SIZE} + m.wAddrLines;
  if (pCtrl != nullptr && cbCtrl != 0) {
    // The caller's buffer is read no further than its stated length.
    const char* src = reinterpret_cast<const char*>(pCtrl);
    char* bounded = nullptr;
    if (std::memchr(pCtrl, 0, cbCtrl) == nullptr) {
      bounded = static_cast<char*>(api::Alloc(static_cast<size_t>(cbCtrl) + 1));
      if (bounded != nullptr) {
        std::memcpy(bounded, pCtrl, cbCtrl);
        bounded[cbCtrl] = '\0';
      }
      src = bounded;
    }
    char* stored = src != nullptr ? ctrl::CtrlToStored(src) : nullptr;
    api::Free(bounded);
    if (stored != nullptr) {
      // Without its NUL: a NUL there would end the text for every reader.
      const uint32_t len = static_cast<uint32_t>(std::strlen(stored));
      const bool ok = file.Seek(pos, platform::Whence::Begin) == pos && WriteAll(file, stored, len);
      api::Free(stored);
      if (!ok) {
        apiErr = AE_WRITE;
        return -1;
      }
      pos += len;
    }
  }

  if (pText != nullptr && cbText != 0) {
    const int64_t at = fAppend ? file.Seek(0, platform::Whence::End)
                               : file.Seek(pos, platform::Whence::Begin);
    if (at < 0 || !WriteAll(file, pText, cbText)) {
      apiErr = AE_WRITE;
      return -1;
    }
  }
  apiErr = AE_OK;
  return 0;
}

}  // namespace

int16_t SdmMsgWrite(HMSG hmsg, uint16_t fAppend, const MSGINFO* pmi, const uint8_t* pText,
                    uint32_t cbText, uint32_t /*cbTotal*/, uint32_t cbCtrl, const uint8_t* pCtrl) {
  if (MsgHandleBad(hmsg)) return -1;
  SDMMSG& m = *Msg(hmsg);
  const int16_t rc = WriteParts(m, fAppend, pmi, pText, cbText, cbCtrl, pCtrl);
  // A replacement that missed a piece must not take the old message's place.
  if (rc != 0) m.writeFailed = true;
  return rc;
}

}  // namespace sdm
