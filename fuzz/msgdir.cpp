// Fuzz target: a *.MSG area. The input gives one to three message files (or
// hundreds, the given ones repeated under further numbers), a platform call to
// fail, and what to change. Every message is read whole, one is rewritten, one
// killed, a new one written, the mark maybe set; then the area, opened again,
// must show what the library reported: a killed message gone, a written one
// readable.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "msgapi/msgapi.h"
#include "support/tempdir.h"

namespace {

using fuzz::Fail;

constexpr uint64_t kBound = 1 << 20;  // a message file of the input is far smaller

bool Write(HAREA ha, MSGNUM n, const std::string& text, uint32_t seed) {
  AREAOPS& ops = *ha->pOps;
  HMSG h = ops.MsgOpen(ha, OPEN_NEW, n);
  if (h == nullptr) return false;
  MSGINFO mi;
  std::strcpy(mi.szFrom, "Fuzz Writer");
  std::strcpy(mi.szTo, "Fuzz Reader");
  std::strcpy(mi.szSubject, "fuzz");
  mi.naOrig = {static_cast<uint16_t>(seed), 5, 6, static_cast<uint16_t>(seed >> 8)};
  mi.naDest = {3, 7, 8, 0};
  const std::string ctrl = "\x01MSGID: 2:5/6 1234abcd\x01" "FMPT 3";
  const bool ok = ops.MsgWrite(h, 0, &mi, reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<uint32_t>(text.size()), static_cast<uint32_t>(text.size()),
                               static_cast<uint32_t>(ctrl.size() + 1),
                               reinterpret_cast<const uint8_t*>(ctrl.c_str())) == 0;
  return ops.MsgClose(h) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes bytes(data, size);
  fuzz::MsgDirInput in = fuzz::MsgDirInput::Read(bytes);
  fuzz::ResetWorkDir();
  const std::string dir = fuzz::WorkDir() + "/area";
  std::filesystem::create_directory(dir);
  std::set<uint16_t> numbers;
  for (const auto& f : in.files) {
    testsupport::WriteFile(dir + "/" + std::to_string(f.number) + ".msg", f.bytes);
    numbers.insert(f.number);
  }
  if (in.mode & 4) {
    const size_t total = 100 + static_cast<size_t>(in.many) * 2;
    for (size_t j = 0; numbers.size() < total + in.files.size() && j < 4 * total; ++j) {
      const auto& f = in.files[j % in.files.size()];
      const uint16_t n = static_cast<uint16_t>(f.number + 1 + j * 7);
      if (!numbers.insert(n).second) continue;
      testsupport::WriteFile(dir + "/" + std::to_string(n) + ".msg", f.bytes);
    }
  }
  const std::vector<uint16_t> present(numbers.begin(), numbers.end());

  fuzz::JailEnv env(fuzz::WorkDir());
  testsupport::ScopedEnv use(env);
  std::vector<std::string> suffixes = {"", ".msg", "/1.msg"};
  for (const auto& f : in.files) suffixes.push_back("/" + std::to_string(f.number) + ".msg");
  const bool armed = in.fault.Arm(env, suffixes);
  APISETUP setup;
  setup.wApiVersion = 1;
  setup.wHomeZone = 2;
  ApiInit(&setup);
  HAREA ha = (in.mode & 8) != 0 ? AreaOpenToScan(dir.c_str(), AREA_MSGDIR | AREA_ECHO)
                                 : AreaOpen(dir.c_str(), AOPEN_MUSTEXIST, AREA_MSGDIR | AREA_ECHO);
  if (ha == nullptr) {
    ApiTerm();
    if (!armed) Fail("an existing directory did not open: " + std::string(ApiErrName(apiErr)));
    return 0;
  }
  AREAOPS& ops = *ha->pOps;
  for (uint16_t n : present) fuzz::ReadWhole(ha, n, kBound);
  ops.HwmGet(ha);
  ops.NextUid(ha);

  const uint16_t k = in.kill == 0 ? 0 : present[present.size() - 1 - (in.kill - 1u) % present.size()];
  const uint16_t r = present.front() != k ? present.front() : present.back();
  bool rewritten = false;
  if ((in.actions & 2) && r != k && r != 0) rewritten = Write(ha, r, "Rewritten\r", 1);
  const bool killed = k != 0 && ops.MsgKill(ha, k) == 0;
  MSGNUM added = 0;
  if (in.actions & 1) {
    const std::string text = "Added\r" + (in.files[0].bytes.size() > 190 ? in.files[0].bytes.substr(190, 80) : "");
    if (Write(ha, 0, text, in.kill)) added = ha->dwMsgHighest;
  }
  const bool markSet = (in.actions & 4) && ops.HwmSet(ha, ha->dwMsgHighest) == 0;
  const bool closed = ops.AreaClose(ha) == 0;
  const bool hit = armed && in.fault.Hit(env);
  env.ClearFaults();
  if (hit) {
    ApiTerm();
    return 0;
  }
  if (!closed) Fail("close failed: " + std::string(ApiErrName(apiErr)));
  HAREA again = AreaOpen(dir.c_str(), AOPEN_MUSTEXIST, AREA_MSGDIR);
  if (again == nullptr) Fail("the area does not open again");
  // The mark lives in message 1, which its close writes; a new message after
  // the highest was killed takes its number.
  if (killed && added != k && !(markSet && k == 1)) {
    HMSG h = again->pOps->MsgOpen(again, OPEN_READ, k);
    if (h != nullptr) Fail("killed message " + std::to_string(k) + " is still there");
  }
  if (added != 0 && !fuzz::ReadWhole(again, added, kBound))
    Fail("written message " + std::to_string(added) + " cannot be read");
  if (rewritten && !fuzz::ReadWhole(again, r, kBound))
    Fail("rewritten message " + std::to_string(r) + " cannot be read");
  again->pOps->AreaClose(again);
  ApiTerm();
  return 0;
}
