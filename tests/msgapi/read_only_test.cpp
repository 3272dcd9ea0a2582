// Areas opened with AOPEN_READONLY: every change is refused with AE_MODE and no
// byte is written, on both kinds of area, with and without the area lock; the
// damage a Squish base shows is noted for AreaDamaged instead of mended.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "msgapi/msgapi.h"
#include "support/sdmbuild.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::PatchU16;
using testsupport::PatchU32;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Every file under dir with its bytes.
std::map<std::string, std::string> Files(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().string()] = ReadFile(e.path().string());
  return files;
}

struct Base {
  std::string path;
  std::vector<uint32_t> frames;
};

// Three messages, one frame each.
Base MakeBase(const TempDir& dir) {
  testsupport::SqBaseBuilder b;
  for (const char* from : {"Ann", "Bob", "Cy"}) {
    testsupport::SqMsgSpec m;
    m.from = from;
    m.to = "All";
    m.text = "text\r";
    b.Add(m);
  }
  const std::string path = dir / "base";
  EXPECT_TRUE(b.Write(path));
  return {path, b.messageFrames()};
}

// Three message files, 1.msg to 3.msg.
std::string MakeMsgDir(const TempDir& dir) {
  const std::string path = dir / "mail";
  fs::create_directory(path);
  for (int n = 1; n <= 3; ++n) {
    testsupport::RawHdr h;
    h.from = "Ann";
    h.to = "All";
    WriteFile(path + "/" + std::to_string(n) + ".msg", testsupport::HdrBytes(h) + "text\r");
  }
  return path;
}

// Calls that change an area: each gives the error code it left, or AE_OK when
// it was not refused.
struct Change {
  const char* name;
  std::function<uint16_t(HAREA)> call;
  bool squishOnly = false;
};

uint16_t OpenRefused(HAREA ha, uint16_t mode, MSGNUM n) {
  HMSG h = ha->pOps->MsgOpen(ha, mode, n);
  if (h == nullptr) return apiErr;
  ha->pOps->MsgClose(h);
  return AE_OK;
}

const Change kChanges[] = {
    {"MsgOpen OPEN_NEW, a new message", [](HAREA ha) { return OpenRefused(ha, OPEN_NEW, 0); }},
    {"MsgOpen OPEN_NEW over message 1", [](HAREA ha) { return OpenRefused(ha, OPEN_NEW, 1); }},
    {"MsgOpen OPEN_WRITE", [](HAREA ha) { return OpenRefused(ha, OPEN_WRITE, 1); }},
    {"MsgOpen OPEN_RDWR", [](HAREA ha) { return OpenRefused(ha, OPEN_RDWR, 1); }},
    {"MsgWrite through a message open for reading",
     [](HAREA ha) -> uint16_t {
       HMSG h = ha->pOps->MsgOpen(ha, OPEN_READ, 1);
       if (h == nullptr) return AE_OK;
       MSGINFO mi;
       const uint8_t text[] = "new\r";
       const int16_t rc = ha->pOps->MsgWrite(h, 0, &mi, text, 4, 4, 0, nullptr);
       const uint16_t err = apiErr;
       ha->pOps->MsgClose(h);
       return rc == 0 ? AE_OK : err;
     }},
    {"MsgKill", [](HAREA ha) -> uint16_t { return ha->pOps->MsgKill(ha, 1) == 0 ? AE_OK : apiErr; }},
    {"HwmSet", [](HAREA ha) -> uint16_t { return ha->pOps->HwmSet(ha, 2) == 0 ? AE_OK : apiErr; }},
    {"SqdSetLimits",
     [](HAREA ha) -> uint16_t {
       apiErr = AE_OK;
       SqdSetLimits(ha, 5, 1, 0xFFFFFFFFu);
       return apiErr;
     },
     true},
};

TEST(ReadOnly, EveryChangeIsRefusedAndNoByteWritten) {
  ApiInit(nullptr);
  for (const bool locked : {false, true}) {
    for (const uint16_t type : {AREA_SQUISH, AREA_MSGDIR}) {
      for (const Change& c : kChanges) {
        if (c.squishOnly && type != AREA_SQUISH) continue;
        SCOPED_TRACE(std::string(type == AREA_SQUISH ? "Squish" : "*.MSG") +
                     (locked ? ", locked: " : ": ") + c.name);
        TempDir dir;
        const std::string path = type == AREA_SQUISH ? MakeBase(dir).path : MakeMsgDir(dir);
        const auto before = Files(dir.path());
        HAREA ha = AreaOpen(path.c_str(), AOPEN_MUSTEXIST | AOPEN_READONLY, type);
        ASSERT_NE(ha, nullptr) << ApiErrName(apiErr);
        if (locked) {
          ASSERT_EQ(ha->pOps->AreaLock(ha), 0) << ApiErrName(apiErr);
        }
        EXPECT_STREQ(ApiErrName(c.call(ha)), "AE_MODE");
        EXPECT_EQ(AreaPendingKills(ha), 0u);
        EXPECT_EQ(AreaFlush(ha), 0);
        if (locked) {
          EXPECT_EQ(ha->pOps->AreaUnlock(ha), 0);
        }
        EXPECT_EQ(ha->pOps->AreaClose(ha), 0) << ApiErrName(apiErr);
        EXPECT_EQ(Files(dir.path()), before);
      }
    }
  }
  ApiTerm();
}

// Only an area that is there can be opened without writing: nothing is created.
TEST(ReadOnly, OnlyWithMustExist) {
  ApiInit(nullptr);
  const struct {
    uint16_t mode;
    uint16_t err;
  } cases[] = {
      {AOPEN_MUSTEXIST | AOPEN_READONLY, AE_MISSING},
      {AOPEN_NEW | AOPEN_READONLY, AE_ARGUMENT},
      {AOPEN_MAYCREATE | AOPEN_READONLY, AE_ARGUMENT},
  };
  for (const uint16_t type : {AREA_SQUISH, AREA_MSGDIR}) {
    for (const auto& c : cases) {
      SCOPED_TRACE("type " + std::to_string(type) + ", mode " + std::to_string(c.mode));
      TempDir dir;
      apiErr = AE_OK;
      EXPECT_EQ(AreaOpen((dir / "none").c_str(), c.mode, type), nullptr);
      EXPECT_STREQ(ApiErrName(apiErr), ApiErrName(c.err));
      EXPECT_TRUE(fs::is_empty(dir.path()));
    }
  }
  ApiTerm();
}

// Damage that a lock period opened for a change mends is noted instead: found
// by the lock's checks, or met by a message read under the lock. The note
// stays until the close, whatever lock periods follow.
// Reads the header of every message the area numbers, as a walk of it does.
void ReadEveryHeader(HAREA ha) {
  for (MSGNUM n = 1; n <= ha->dwMsgHighest; ++n) {
    HMSG h = ha->pOps->MsgOpen(ha, OPEN_READ, n);
    if (h == nullptr) continue;
    MSGINFO mi;
    ha->pOps->MsgRead(h, &mi, 0, 0, nullptr, 0, nullptr);
    ha->pOps->MsgClose(h);
  }
}

TEST(ReadOnly, DamageIsNotedNotMended) {
  const struct {
    const char* name;
    std::function<void(const Base&)> damage;
    uint32_t msgs;         // the count a lock period sees
    bool atLock;           // AreaLock's checks find it
    bool afterRead;        // noted once every message was read
  } cases[] = {
      {"sound", [](const Base&) {}, 3, false, false},
      {"index cut short",
       [](const Base& b) { WriteFile(b.path + ".sqi", ReadFile(b.path + ".sqi").substr(0, 24)); },
       2, true, true},
      {"first frame's signature zeroed", [](const Base& b) { PatchU32(b.path + ".sqd", b.frames[0], 0); },
       3, true, true},
      {"middle frame's kind unknown",
       [](const Base& b) { PatchU16(b.path + ".sqd", b.frames[1] + 24, 7); }, 3, false, true},
      {"middle frame's stored UID not its record's",
       [](const Base& b) {
         PatchU32(b.path + ".sqd", b.frames[1] + testsupport::kSqFrameHdrSize + 214, 9);
       },
       3, false, true},
  };
  ApiInit(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Base b = MakeBase(dir);
    c.damage(b);
    const auto before = Files(dir.path());
    HAREA ha = AreaOpen(b.path.c_str(), AOPEN_MUSTEXIST | AOPEN_READONLY, AREA_SQUISH);
    ASSERT_NE(ha, nullptr) << ApiErrName(apiErr);
    ASSERT_EQ(ha->pOps->AreaLock(ha), 0) << ApiErrName(apiErr);
    EXPECT_EQ(ha->dwMsgTotal, c.msgs);
    EXPECT_EQ(AreaDamaged(ha), c.atLock ? 1 : 0);
    ReadEveryHeader(ha);
    EXPECT_EQ(AreaDamaged(ha), c.afterRead ? 1 : 0);
    EXPECT_EQ(AreaFlush(ha), 0);
    EXPECT_EQ(ha->pOps->AreaUnlock(ha), 0);
    ASSERT_EQ(ha->pOps->AreaLock(ha), 0);
    EXPECT_EQ(AreaDamaged(ha), c.afterRead ? 1 : 0);
    EXPECT_EQ(ha->pOps->AreaUnlock(ha), 0);
    EXPECT_EQ(AreaTakeRebuilt(ha, nullptr), 0);
    EXPECT_EQ(ha->pOps->AreaClose(ha), 0);
    EXPECT_EQ(Files(dir.path()), before);
    if (!c.afterRead) continue;
    // The same walk opened for a change mends the base: the damage is real.
    ha = AreaOpen(b.path.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
    ASSERT_NE(ha, nullptr);
    if (ha->pOps->AreaLock(ha) == 0) {
      ReadEveryHeader(ha);
      ha->pOps->AreaUnlock(ha);
    }
    ha->pOps->AreaClose(ha);
    EXPECT_NE(Files(dir.path()), before);
  }
  ApiTerm();
}

// A *.MSG area has nothing to mend: a file too short to be a message is passed
// over, and no damage is noted.
TEST(ReadOnly, AMsgAreaNotesNoDamage) {
  ApiInit(nullptr);
  TempDir dir;
  const std::string path = MakeMsgDir(dir);
  WriteFile(path + "/2.msg", "short");
  const auto before = Files(dir.path());
  HAREA ha = AreaOpen(path.c_str(), AOPEN_MUSTEXIST | AOPEN_READONLY, AREA_MSGDIR);
  ASSERT_NE(ha, nullptr);
  ASSERT_EQ(ha->pOps->AreaLock(ha), 0);
  EXPECT_EQ(ha->dwMsgTotal, 2u);
  EXPECT_EQ(ha->pOps->MsgOpen(ha, OPEN_READ, 2), nullptr);
  EXPECT_EQ(AreaDamaged(ha), 0);
  EXPECT_EQ(ha->pOps->AreaUnlock(ha), 0);
  EXPECT_EQ(ha->pOps->AreaClose(ha), 0);
  EXPECT_EQ(Files(dir.path()), before);
  ApiTerm();
}

}  // namespace
