// The *.MSG driver's private records and the operations its modules share.
// A *.MSG area is a directory of files n.msg, each a 190-byte stored-message
// header followed by the control lines and the text.
//
// Contracts. "ha" is always an open area of this driver and "hmsg" an open
// message of it; a function that says "0 with" (or -1, or nullptr) sets apiErr
// to that reason and changes nothing else unless it says so. No function needs
// a hold: the area has no lock (AreaLock and AreaUnlock only check the
// handle), every message is its own file, and a file that is replaced is
// written beside it first and renamed over it at close, so that another
// program sees the old message or the new one, never half of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "msgapi/api_internal.h"
#include "msgapi/msgapi.h"
#include "platform/platform.h"

namespace sdm {

// ---------------------------------------------------------------------------
// The stored-message header at the start of every message file. In memory a
// plain struct; its bytes are made and read only by the codec below.

inline constexpr size_t MSGFILEHDR_SIZE = 190;

struct MSGFILEHDR {
  char szFrom[36] = {};     // offset 0
  char szTo[36] = {};       // 36
  char szSubject[72] = {};  // 72
  char szDate[20] = {};     // 144
  uint16_t wTimesRead = 0;  // 164: the origin's point, when wCost is its complement
  uint16_t wDestNode = 0;   // 166
  uint16_t wOrigNode = 0;   // 168
  uint16_t wCost = 0;       // 170
  uint16_t wOrigNet = 0;    // 172
  uint16_t wDestNet = 0;    // 174
  DOSSTAMP stWritten;       // 176
  DOSSTAMP stArrived;       // 180
  uint16_t wReplyTo = 0;    // 184
  uint16_t wAttrib = 0;     // 186
  uint16_t wNextReply = 0;  // 188
};

// The stored form: Encode writes exactly 190 bytes, Decode reads them; the text
// fields travel as their raw bytes (a reader terminates them). Neither fails.
void MsgFileHdrEncode(const MSGFILEHDR& hdr, uint8_t out[MSGFILEHDR_SIZE]);
MSGFILEHDR MsgFileHdrDecode(const uint8_t in[MSGFILEHDR_SIZE]);

// ---------------------------------------------------------------------------
// Per-area data (the area handle's apidata).

inline constexpr uint32_t kNumbersStep = 256;  // the number table grows by this many entries
inline constexpr uint32_t kNumberMax = 0xFFFF;  // file numbers are 16 bits wide

struct SDMINFO {
  std::string szDir;             // the directory, always ending in '/'
  uint16_t* pwNumbers = nullptr; // listed message numbers, ascending (hook 1, grown by hook 3)
  uint32_t cNumbersMax = 0;      // capacity of pwNumbers in entries
  uint16_t fMarkChanged = 0;     // HwmSet changed the mark since open
  uint16_t cMsgsOpen = 0;        // message handles not yet closed
  // Opened to scan: the listing leaves the length check to the header read.
  bool fLengthsAtRead = false;
  // Opened with AOPEN_READONLY: messages open for reading only.
  bool fReadOnly = false;
  // The message files written through this handle since the last AreaSync.
  std::vector<std::string> unsynced;
  // MsgFileName's result, kept so that naming a file per message reuses its
  // room instead of allocating.
  mutable std::string fileName;
  // The directory held open for the messages read (a lookup from there costs
  // less than one from the root), with the Env that gave it.
  std::unique_ptr<platform::Directory> dir;
  platform::Env* dirEnv = nullptr;
  // What the last glance gave (MsgGlance) points into these; where in the
  // listing the next number is looked for first.
  char glancedFrom[36] = {};
  char glancedTo[36] = {};
  char glancedSubject[72] = {};
  uint32_t glanceNext = 0;
};

// The message handle: the common head, then the driver's fields.
struct SDMMSG : _msgh {
  uint32_t dwTextPos = 0;
  uint32_t dwCtrlLen = 0;   // length of pCtrl with its NUL; 0xFFFFFFFF until parsed
  char* pCtrl = nullptr;    // control buffer from the hooks, parsed on first need
  uint32_t dwBodyLen = 0;   // file length - 190; 0xFFFFFFFF until measured
  uint32_t dwCtrlArea = 0;  // body bytes taken by the stored control lines
  uint16_t wAddrLines = 0;  // bytes of INTL/FMPT/TOPT lines this handle wrote
  std::unique_ptr<platform::File> hMsgFile;
  // A new text for an existing message goes to tempName, which the close
  // renames over replaceName; a failed write removes it instead. Both empty
  // when the message had no file before.
  std::string replaceName;
  std::string tempName;
  // The file's name when the handle may write it (AreaSync syncs it later).
  std::string writtenName;
  bool createdNew = false;  // OPEN_NEW made the file (it was not there)
  bool writeFailed = false;
};

inline constexpr uint32_t kUnknown = 0xFFFFFFFFu;

inline SDMINFO* Info(HAREA ha) { return static_cast<SDMINFO*>(ha->apidata); }
inline SDMMSG* Msg(HMSG hmsg) { return static_cast<SDMMSG*>(hmsg); }

// The file of message n (its low 16 bits), "%s%u.msg".
// Valid until the next MsgFileName on the same area: copy it to keep it.
const std::string& MsgFileName(const SDMINFO& sd, uint32_t n);

// Lists the directory's message files afresh (with fLengthsAtRead, files
// shorter than a header too). 1 on success; 0 with AE_MEMORY, the previous
// table then kept as it was.
int SdmScan(HAREA ha);
// Grows a number table by kNumbersStep entries through hook 3. 1 on success;
// 0 with AE_MEMORY, the table then unchanged.
int NumbersGrow(uint16_t*& pwNumbers, uint32_t& cNumbersMax);

// The high-water message: sender (also the recipient), subject and text (with
// its NUL, which is written as part of it).
inline constexpr const auto& kHwmName = MSGDIR_HWM_NAME;
inline constexpr char kHwmSubject[] = "High wadda' mark";
inline constexpr uint16_t kHwmAttrib = ATTR_PRIVATE | ATTR_RECEIVED | ATTR_SENT | ATTR_LOCAL;
extern const char kHwmText[];
inline constexpr size_t kHwmTextLen = 177;

// ---------------------------------------------------------------------------
// Header conversion.

// The stored stamp when plausible, else the one parsed from the date text
// (which the parser fills with the current time when it is empty).
DOSSTAMP StampOrAsciiDate(const DOSSTAMP& st, char szDate[20]);
// A header whose text fields are already terminated, into a caller's record
// (the record cleared first; the date text may be filled as above).
void FileHdrToMsgInfo(MSGFILEHDR& hdr, MSGINFO& mi);
// A caller's record into the stored header: what the 190 bytes can carry (the
// zones and points go to control lines, see AddrLinesWrite). Never fails.
void MsgInfoToFileHdr(const MSGINFO& mi, MSGFILEHDR& hdr);

// Receives each address line made by AddrLinesWrite.
using LineSink = void (*)(void* ctx, std::string_view line);
// Produces the INTL, FMPT and TOPT lines the header cannot carry, skipping those
// already in existing (optional); the total length of the lines produced.
uint32_t AddrLinesWrite(const MSGINFO& mi, LineSink sink, void* ctx, const char* existing);

// ---------------------------------------------------------------------------
// Message files and the operations of the *.MSG table.

// The file for OPEN_NEW of message file name: the file itself when there is
// none, else a temporary one beside it (see SDMMSG). nullptr when it cannot be made.
std::unique_ptr<platform::File> MsgFileCreate(SDMMSG& m, const std::string& name);
// At close, after the handle's file is closed: a replacement takes the old
// file's place (or is dropped after a failed write). false with AE_WRITE when
// the old file could not be replaced; it is then kept as it was.
bool MsgFileFinish(SDMMSG& m);

// The driver's entries of its api::AreaDriver record (kMsgDirDriver) that
// other files define, with the contracts that api_internal.h states for them.
HAREA SdmAreaOpen(const char* szName, uint16_t wMode, uint16_t wType);
HAREA SdmAreaOpenToScan(const char* szName, uint16_t wType);
uint16_t SdmAreaValidate(const char* szName);
bool SdmCheckFiles(const std::string& dir, std::vector<std::string>& faults, std::string* pwhy);
// Changes nothing: pfnNote gets one line per damaged file, which scans pass over.
// The CtrlValue entry of the driver record.
int16_t SdmCtrlValue(HMSG hmsg, std::string_view name, char* pszValue, uint32_t cbValue,
                     uint32_t* pcbWhole);
int16_t SdmRepair(const char* szName, uint16_t fDryRun, AREAREPAIR* pr, AREANOTE pfnNote, void* pv);
// The Glance entry: the names and subject from a listed message's header,
// read without a handle; the control lines (MSGID, the addresses they give)
// only an open parses, so a glance that asks for them gets -1.
int16_t SdmGlance(HAREA ha, MSGNUM msgn, uint16_t fWant, MSGGLANCE* pg);

// The 17 operations of the *.MSG table, in slot order, with the contracts that
// msgapi.h states for them.
LIB_DECLARE_AREA_OPS(Sdm);

}  // namespace sdm
