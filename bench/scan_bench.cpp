// Times the twit filter, run as a user runs it (the brackwen program on a
// squish.cfg naming one area, or on the JAM base named by --area), side by
// side with the floor programs that make only the reads a scan cannot do
// without (floor_squish, floor_msg, floor_jam), on big Squish bases, *.MSG
// areas and JAM bases. Prints for each case the medians of the runs and the
// ratio filter / floor.
//
// Usage: scan_bench BUILD_DIR [--runs N] [--filter PROGRAM] [--only CASE]...
// The bases are built once, with the tests' own builders (JAM bases by
// BuildJam below), into BUILD_DIR/bench and used again by later runs. CASE
// names: sq64 sq4k sqtwit msg20k msg65k sq1m jam64 jamtwit jam1m sqaddr msgaddr
// jamaddr (sq1m and jam1m also time the 100,000-message base).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <malloc.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "jam_layout.h"
#include "support/sdmbuild.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"
#include "util/bytes.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kTwit[] = "Annoying Poster";
constexpr char kNobody[] = "Nobody At All";
constexpr int kTwitEvery = 100;
// Written next to a finished base; a base without it (or with another one, from
// an older layout) is built again.
constexpr char kLayout[] = "brackwen bench layout 1\n";
constexpr char kJamLayout[] = "brackwen bench JAM layout 1\n";

struct Options {
  std::string build;
  std::string filter = BRACKWEN_BIN;
  int runs = 11;
  std::set<std::string> only;
};

// One timed run of a child program.
struct RunResult {
  double seconds = 0;
  long maxRssKiB = 0;
  bool ok = false;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Built(const std::string& marker, const char* layout = kLayout) {
  return fs::exists(marker) && ReadAll(marker) == layout;
}

void MarkBuilt(const std::string& marker, const char* layout = kLayout) {
  testsupport::WriteFile(marker, layout);
}

// A text of exactly len bytes that ends in a CR.
std::string TextOf(int i, size_t len) {
  std::string t = "Some text of an ordinary message, number " + std::to_string(i) + ".";
  t.resize(len - 1, ' ');
  return t + "\r";
}

std::string SenderOf(int i, bool twits) {
  return twits && i % kTwitEvery == 0 ? kTwit : "Regular User " + std::to_string(i % 977);
}

// A Squish base of count messages with texts of textLen bytes, one in a hundred
// from the twit.
bool BuildSquish(const std::string& base, int count, size_t textLen) {
  const std::string marker = base + ".built";
  if (Built(marker)) return true;
  std::printf("building %s (%d messages)\n", base.c_str(), count);
  std::fflush(stdout);
  bool ok;
  {
    testsupport::SqBaseBuilder b;
    b.Reserve(static_cast<size_t>(count), textLen + 40);
    for (int i = 1; i <= count; ++i) {
      testsupport::SqMsgSpec m;
      m.from = SenderOf(i, true);
      m.to = "All";
      m.subject = "Topic " + std::to_string(i % 313);
      m.ctrl = "\x01MSGID: 1:2/3 " + std::to_string(i);
      m.text = TextOf(i, textLen);
      b.Add(m);
    }
    ok = b.Write(base);
  }
  // The builder's memory goes back to the system: a program run later is a
  // fork of this one, and its peak would count what this one still holds.
  malloc_trim(0);
  if (ok) MarkBuilt(marker);
  return ok;
}

// A *.MSG area of files 1.msg to count.msg, each a header, a control line and a
// text of 64 bytes.
bool BuildMsgArea(const std::string& dir, int count) {
  const std::string marker = dir + ".built";
  if (Built(marker)) return true;
  std::printf("building %s (%d files)\n", dir.c_str(), count);
  std::fflush(stdout);
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (int i = 1; i <= count; ++i) {
    testsupport::RawHdr h;
    h.from = SenderOf(i, false);
    h.to = "All";
    h.subject = "Topic " + std::to_string(i % 313);
    h.date = "05 Jan 94  13:04:06";
    h.writtenDate = h.arrivedDate = testsupport::PackDate(1994, 1, 5);
    h.writtenTime = h.arrivedTime = testsupport::PackTime(13, 4, 6);
    h.origNet = 2;
    h.origNode = 3;
    testsupport::WriteFile(dir + "/" + std::to_string(i) + ".msg",
                           testsupport::HdrBytes(h) + "\x01MSGID: 1:2/3 " + std::to_string(i) +
                               "\r" + TextOf(i, 64));
  }
  MarkBuilt(marker);
  return true;
}

// JAM bases are written here in their stored form, field by field: bench/
// reaches no driver's private header (README, Layout), so it cannot use the
// driver's codecs. The four files of a base, the fixed header of 1024 bytes,
// then per message a header of 76 bytes and its subfields in .jhr, its text in
// .jdt and an index record in .jdx; the .jlr is empty, as a base no reader has
// used yet has it.
namespace jamfile {

constexpr uint32_t kSignature = 0x004D414Au;  // 'J' 'A' 'M' 0
constexpr uint32_t kNoCrc = 0xFFFFFFFFu;
constexpr uint32_t kTypeEcho = 0x01000000u;
constexpr uint32_t kDate = 757775046;  // 1994-01-05 13:04:06
constexpr size_t kFixedHdr = 1024;

enum Subfield : uint16_t {
  kOAddress = 0, kDAddress = 1, kSenderName = 2, kReceiverName = 3, kMsgId = 4,
  kSubject = 6, kPid = 7, kSeenBy = 2001, kPath = 2002, kTzUtc = 2004,
};

// The format's CRC-32 (reflected 0xEDB88320, started at all ones, not
// inverted) of text with A-Z folded to a-z.
uint32_t CrcLower(std::string_view text) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char ch : text) {
    const uint8_t b = static_cast<uint8_t>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return crc;
}

void AddSubfield(std::string& out, uint16_t id, std::string_view data) {
  uint8_t head[8];
  util::PutU16(head, id);
  util::PutU16(head + 2, 0);
  util::PutU32(head + 4, static_cast<uint32_t>(data.size()));
  out.append(reinterpret_cast<const char*>(head), sizeof head);
  out.append(data);
}

std::string FixedHeader(uint32_t count) {
  uint8_t h[kFixedHdr] = {};
  util::PutU32(h + 0, kSignature);
  util::PutU32(h + 4, kDate);
  util::PutU32(h + 8, count);   // ModCounter: one change per message added
  util::PutU32(h + 12, count);  // ActiveMsgs
  util::PutU32(h + 16, kNoCrc);  // no password
  util::PutU32(h + 20, 1);       // BaseMsgNum
  return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

// Message n's header and subfields; its text is txtLen bytes at txtOffset.
std::string MessageHeader(uint32_t n, const std::string& from, uint32_t txtOffset,
                          uint32_t txtLen) {
  char msgid[32];
  std::snprintf(msgid, sizeof msgid, "1:2/3 %08x", n);
  std::string sf;
  AddSubfield(sf, kOAddress, "1:2/3");
  AddSubfield(sf, kDAddress, "1:2/0");
  AddSubfield(sf, kSenderName, from);
  AddSubfield(sf, kReceiverName, "All");
  AddSubfield(sf, kSubject, "Topic " + std::to_string(n % 313));
  AddSubfield(sf, kMsgId, msgid);
  AddSubfield(sf, kPid, "Brackwen 1.05");
  AddSubfield(sf, kTzUtc, "0100");
  AddSubfield(sf, kSeenBy, "2/3 4 5");
  AddSubfield(sf, kPath, "2/3");
  uint8_t h[benchjam::kMsgHdr] = {};
  util::PutU32(h + 0, kSignature);
  util::PutU16(h + 4, 1);  // Revision
  util::PutU32(h + 8, static_cast<uint32_t>(sf.size()));
  util::PutU32(h + 16, CrcLower(msgid));
  util::PutU32(h + 20, kNoCrc);  // no REPLY
  util::PutU32(h + 36, kDate + n);  // DateWritten
  util::PutU32(h + 44, kDate + n);  // DateProcessed
  util::PutU32(h + 48, n);
  util::PutU32(h + 52, kTypeEcho);
  util::PutU32(h + 60, txtOffset);
  util::PutU32(h + 64, txtLen);
  util::PutU32(h + 68, kNoCrc);  // no password
  return std::string(reinterpret_cast<const char*>(h), sizeof h) + sf;
}

}  // namespace jamfile

// A JAM base of count messages to All with texts of 64 bytes, one in a hundred
// from the twit.
bool BuildJam(const std::string& base, int count) {
  const std::string marker = base + ".built";
  if (Built(marker, kJamLayout)) return true;
  std::printf("building %s (%d messages)\n", base.c_str(), count);
  std::fflush(stdout);
  std::ofstream jhr(base + ".jhr", std::ios::binary | std::ios::trunc);
  std::ofstream jdt(base + ".jdt", std::ios::binary | std::ios::trunc);
  std::ofstream jdx(base + ".jdx", std::ios::binary | std::ios::trunc);
  std::ofstream jlr(base + ".jlr", std::ios::binary | std::ios::trunc);
  const std::string fixed = jamfile::FixedHeader(static_cast<uint32_t>(count));
  jhr.write(fixed.data(), static_cast<std::streamsize>(fixed.size()));
  const uint32_t toCrc = jamfile::CrcLower("All");
  uint64_t hdrAt = fixed.size();
  uint64_t txtAt = 0;
  for (int i = 1; i <= count; ++i) {
    const std::string text = TextOf(i, 64);
    const std::string hdr = jamfile::MessageHeader(static_cast<uint32_t>(i), SenderOf(i, true),
                                                   static_cast<uint32_t>(txtAt),
                                                   static_cast<uint32_t>(text.size()));
    if (hdr.size() > benchjam::kHeaderRead || hdrAt + hdr.size() > 0xFFFFFFFFu) {
      std::fprintf(stderr, "scan_bench: %s: header %d does not fit the layout\n", base.c_str(), i);
      return false;
    }
    uint8_t rec[8];
    util::PutU32(rec, toCrc);
    util::PutU32(rec + 4, static_cast<uint32_t>(hdrAt));
    jhr.write(hdr.data(), static_cast<std::streamsize>(hdr.size()));
    jdt.write(text.data(), static_cast<std::streamsize>(text.size()));
    jdx.write(reinterpret_cast<const char*>(rec), sizeof rec);
    hdrAt += hdr.size();
    txtAt += text.size();
  }
  jhr.close();
  jdt.close();
  jdx.close();
  jlr.close();
  if (!jhr || !jdt || !jdx || !jlr) {
    std::fprintf(stderr, "scan_bench: %s: could not write the base\n", base.c_str());
    return false;
  }
  MarkBuilt(marker, kJamLayout);
  return true;
}

// Runs argv[0] in dir with SQUISH=dir as its whole environment, standard output
// into out; times it from fork to reaping and takes its peak memory.
RunResult Run(const std::vector<std::string>& args, const std::string& dir,
              const std::string& out) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string squish = "SQUISH=" + dir;
  char* envp[] = {const_cast<char*>(squish.c_str()), nullptr};
  RunResult r;
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  int status = 0;
  struct rusage ru = {};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.maxRssKiB = ru.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

std::string Upper(std::string s) {
  for (char& ch : s) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return s;
}

// Whether the filter's output has the line "Scanning PATH" of the area: the
// filter prints squish.cfg's paths upper-cased, and the path as it names it
// may have more in front.
bool ScannedArea(const std::string& out, const std::string& area) {
  const std::string up = Upper(out);
  const std::string want = Upper(area);
  for (size_t at = 0; at < up.size();) {
    size_t end = up.find('\n', at);
    if (end == std::string::npos) end = up.size();
    const std::string_view line(up.data() + at, end - at);
    if (line.starts_with("SCANNING ") && line.ends_with(want)) return true;
    at = end + 1;
  }
  return false;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

enum class Kind { kSquish, kMsgDir, kJam };

// The files of a base (a *.MSG area is a directory and has none here).
std::vector<const char*> FilesOf(Kind kind) {
  if (kind == Kind::kJam) return {".jhr", ".jdt", ".jdx", ".jlr"};
  if (kind == Kind::kSquish) return {".sqd", ".sqi"};
  return {};
}

// Drops a base's files from the page cache, so that the warm-up reads them back
// from the disk the way a first scan after a boot does. Otherwise what reading
// them costs depends on how they came to be cached: a base left cached by an
// earlier session read a third slower than the same bytes read in from the disk.
void DropFromCache(const std::string& base, Kind kind) {
  for (const char* ext : FilesOf(kind)) {
    const int fd = open((base + ext).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
}

// The copy reaches the disk before the timed run: otherwise the filter's
// first sync would write the whole restored file, a cost of the restore.
void CopyBase(const std::string& from, const std::string& to, Kind kind) {
  for (const char* ext : FilesOf(kind)) {
    fs::copy_file(from + ext, to + ext, fs::copy_options::overwrite_existing);
    const int fd = open((to + ext).c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      fdatasync(fd);
      close(fd);
    }
  }
}

struct Case {
  std::string key;
  std::string title;
  std::string goal;           // the ratio the issue asks for, as text
  std::string area;           // the base path or the directory
  Kind kind = Kind::kSquish;
  const char* twit = kNobody; // the twit list's one name
  int kills = 0;              // the filter's count, checked after every run
  std::string pristine;       // restored over area before each run
  // When set: the twit list's further lines, and the row times the filter with
  // them against the filter with the one name only (in the floor's column).
  std::string extraTwits;
};

Case MakeCase(std::string key, std::string title, std::string goal, std::string area) {
  Case c;
  c.key = std::move(key);
  c.title = std::move(title);
  c.goal = std::move(goal);
  c.area = std::move(area);
  return c;
}

struct Measured {
  double filter = 0;
  double floor = 0;
  long filterRssKiB = 0;
  bool ok = false;
};

class Bench {
 public:
  explicit Bench(Options opt) : opt_(std::move(opt)), data_(opt_.build + "/bench") {}

  int Main() {
    fs::create_directories(data_);
    std::printf("filter: %s\nfloors: %s, %s, %s\nruns per program and case: %d (after one warm-up)\n\n",
                opt_.filter.c_str(), FloorSquish().c_str(), FloorMsg().c_str(), FloorJam().c_str(),
                opt_.runs);
    for (const std::string& p : {opt_.filter, FloorSquish(), FloorMsg(), FloorJam()}) {
      if (access(p.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "scan_bench: %s was not built\n", p.c_str());
        return 1;
      }
    }
    bool ok = true;
    auto row = [&](const Case& c, const Measured& m, const std::string& extra) {
      char buf[256];
      std::snprintf(buf, sizeof buf, "%-38s %9.3f %9.3f %7.2f   %-9s %s", c.title.c_str(),
                    m.filter, m.floor, m.floor > 0 ? m.filter / m.floor : 0.0, c.goal.c_str(),
                    extra.c_str());
      std::printf("%s\n", buf);
      std::fflush(stdout);
    };
    std::printf("%-38s %9s %9s %7s   %-9s\n", "case", "filter s", "floor s", "ratio", "goal");

    const std::string sq64 = data_ + "/sq200k-64";
    if (Want("sq64") || Want("sqtwit")) ok = BuildSquish(sq64, 200000, 64) && ok;
    if (Want("sq64")) {
      Case c = MakeCase("sq64", "Squish 200k, 64-byte texts, no twit", "<= 0.15", sq64);
      const Measured m = Measure(c);
      ok = m.ok && ok;
      row(c, m, "");
    }
    if (Want("sq4k")) {
      const std::string sq4k = data_ + "/sq200k-4k";
      ok = BuildSquish(sq4k, 200000, 4096) && ok;
      Case c = MakeCase("sq4k", "Squish 200k, 4 KiB texts, no twit", "<= 0.25", sq4k);
      const Measured m = Measure(c);
      ok = m.ok && ok;
      row(c, m, "");
    }
    if (Want("sqtwit")) {
      Case c = MakeCase("sqtwit", "Squish 200k, 1 in 100 a twit", "<= 0.5", data_ + "/sq200k-twit");
      c.twit = kTwit;
      c.kills = 200000 / kTwitEvery;
      c.pristine = sq64;
      const Measured m = Measure(c);
      ok = m.ok && ok;
      row(c, m, "(2,000 kills; the floor reads only)");
    }
    for (int files : {20000, 65000}) {
      const std::string key = files == 20000 ? "msg20k" : "msg65k";
      if (!Want(key)) continue;
      const std::string dir = data_ + "/" + key;
      ok = BuildMsgArea(dir, files) && ok;
      Case c = MakeCase(key, "*.MSG " + std::to_string(files / 1000) + ",000 files", "<= 1.1", dir);
      c.kind = Kind::kMsgDir;
      const Measured m = Measure(c);
      ok = m.ok && ok;
      row(c, m, "");
    }
    // The 100,000- and the 1,000,000-message base of a kind; the filter's peak
    // memory on the big one against the size of its index file.
    auto scaling = [&](Case small, Case big, const std::string& indexFile, const char* label) {
      const Measured ms = Measure(small);
      const Measured mb = Measure(big);
      ok = ms.ok && mb.ok && ok;
      const double index = static_cast<double>(fs::file_size(indexFile)) / (1024 * 1024);
      char extra[160];
      std::snprintf(extra, sizeof extra, "peak %.1f MiB (index %.1f MiB; goal <= %.1f MiB)",
                    mb.filterRssKiB / 1024.0, index, 2 * index + 16);
      row(small, ms, "");
      row(big, mb, extra);
      char scale[160];
      std::snprintf(scale, sizeof scale,
                    "%s1M vs 100k: filter %.1fx, floor %.1fx (goal: filter <= 11x)", label,
                    ms.filter > 0 ? mb.filter / ms.filter : 0.0,
                    ms.floor > 0 ? mb.floor / ms.floor : 0.0);
      std::printf("%s\n", scale);
    };
    if (Want("sq1m")) {
      const std::string sq100k = data_ + "/sq100k-64";
      const std::string sq1m = data_ + "/sq1m-64";
      ok = BuildSquish(sq100k, 100000, 64) && BuildSquish(sq1m, 1000000, 64) && ok;
      scaling(MakeCase("sq100k", "Squish 100k, 64-byte texts, no twit", "", sq100k),
              MakeCase("sq1m", "Squish 1M, 64-byte texts, no twit", "", sq1m), sq1m + ".sqi", "");
    }
    const std::string jam200k = data_ + "/jam200k-64";
    if (Want("jam64") || Want("jamtwit")) ok = BuildJam(jam200k, 200000) && ok;
    if (Want("jam64")) {
      Case c = MakeCase("jam64", "JAM 200k, 64-byte texts, no twit", "<= 0.2", jam200k);
      c.kind = Kind::kJam;
      const Measured m = Measure(c);
      ok = m.ok && ok;
      row(c, m, "");
    }
    if (Want("jamtwit")) {
      Case c = MakeCase("jamtwit", "JAM 200k, 1 in 100 a twit", "<= 0.3", data_ + "/jam200k-twit");
      c.kind = Kind::kJam;
      c.twit = kTwit;
      c.kills = 200000 / kTwitEvery;
      c.pristine = jam200k;
      const Measured m = Measure(c);
      ok = m.ok && ok;
      row(c, m, "(2,000 kills; the floor reads only)");
    }
    if (Want("jam1m")) {
      const std::string jam100k = data_ + "/jam100k-64";
      const std::string jam1m = data_ + "/jam1m-64";
      ok = BuildJam(jam100k, 100000) && BuildJam(jam1m, 1000000) && ok;
      Case small = MakeCase("jam100k", "JAM 100k, 64-byte texts, no twit", "", jam100k);
      Case big = MakeCase("jam1m", "JAM 1M, 64-byte texts, no twit", "", jam1m);
      small.kind = big.kind = Kind::kJam;
      scaling(small, big, jam1m + ".jdx", "JAM ");
    }
    // What one address rule costs: the same scan with a list of a name and an
    // A rule (which reads each message's control information) against the list
    // of the name alone. The "floor" column is then the names-only filter.
    const char* const kAddrRule = "A 9:9999/9999\n";  // no message comes from there
    if (Want("sqaddr")) {
      ok = BuildSquish(sq64, 200000, 64) && ok;
      Case c = MakeCase("sqaddr", "Squish 200k, an A rule / names only", "<= 1.3", sq64);
      c.extraTwits = kAddrRule;
      const Measured m = Measure(c);
      ok = m.ok && ok;
      row(c, m, "(the floor column: names only)");
    }
    if (Want("msgaddr")) {
      const std::string dir = data_ + "/msg20k";
      ok = BuildMsgArea(dir, 20000) && ok;
      Case c = MakeCase("msgaddr", "*.MSG 20,000, an A rule / names only", "<= 1.3", dir);
      c.kind = Kind::kMsgDir;
      c.extraTwits = kAddrRule;
      const Measured m = Measure(c);
      ok = m.ok && ok;
      row(c, m, "(the floor column: names only)");
    }
    if (Want("jamaddr")) {
      ok = BuildJam(jam200k, 200000) && ok;
      Case c = MakeCase("jamaddr", "JAM 200k, an A rule / names only", "<= 1.3", jam200k);
      c.kind = Kind::kJam;
      c.extraTwits = kAddrRule;
      const Measured m = Measure(c);
      ok = m.ok && ok;
      row(c, m, "(the floor column: names only)");
    }
    if (!ok) std::fprintf(stderr, "scan_bench: a case failed (see above)\n");
    return ok ? 0 : 1;
  }

 private:
  bool Want(const std::string& key) const { return opt_.only.empty() || opt_.only.count(key) != 0; }
  std::string FloorSquish() const { return opt_.build + "/floor_squish"; }
  std::string FloorMsg() const { return opt_.build + "/floor_msg"; }
  std::string FloorJam() const { return opt_.build + "/floor_jam"; }

  // The case's own directory: squish.cfg, the twit list, the log, the output.
  std::string CaseDir(const Case& c) const { return data_ + "/run-" + c.key; }

  // One filter run; false (with a message) when it failed or killed the wrong count.
  bool FilterOnce(const Case& c, RunResult& r, const std::string& list = "twits.lst") {
    const std::string dir = CaseDir(c);
    if (!c.pristine.empty()) CopyBase(c.pristine, c.area, c.kind);
    fs::remove(dir + "/squish.log");
    const std::string out = dir + "/filter.out";
    if (c.kind == Kind::kJam) {
      // --area replaces squish.cfg, and --log its LOGFILE: the same log as the others write.
      r = Run({opt_.filter, "--area", "BENCH=jam:" + c.area, "--log", "squish.log", list}, dir, out);
    } else {
      r = Run({opt_.filter, list}, dir, out);
    }
    const std::string want = "\n" + std::to_string(c.kills) + " messages killed\n";
    const std::string got = ReadAll(out);
    if (!r.ok || got.size() < want.size() || got.compare(got.size() - want.size(), want.size(), want) != 0) {
      std::fprintf(stderr, "scan_bench: %s: the filter did not end with \"%d messages killed\" (see %s)\n",
                   c.key.c_str(), c.kills, out.c_str());
      return false;
    }
    // A run that opened no area would end the same way, having timed nothing.
    if (!ScannedArea(got, c.area)) {
      std::fprintf(stderr, "scan_bench: %s: the filter did not scan %s (see %s)\n", c.key.c_str(),
                   c.area.c_str(), out.c_str());
      return false;
    }
    return true;
  }

  bool FloorOnce(const Case& c, RunResult& r) {
    const std::string dir = CaseDir(c);
    if (!c.pristine.empty()) CopyBase(c.pristine, c.area, c.kind);  // the same base as the filter's
    const std::string out = dir + "/floor.out";
    switch (c.kind) {
      case Kind::kSquish: r = Run({FloorSquish(), c.area}, dir, out); break;
      case Kind::kMsgDir: r = Run({FloorMsg(), c.area}, dir, out); break;
      case Kind::kJam: r = Run({FloorJam(), c.area, c.twit}, dir, out); break;
    }
    if (!r.ok) {
      std::fprintf(stderr, "scan_bench: %s: the floor program failed\n", c.key.c_str());
      return false;
    }
    // The JAM floor compares the names as well: it must find the filter's count.
    const std::string found = ", " + std::to_string(c.kills) + " from or to the name\n";
    if (c.kind == Kind::kJam && ReadAll(out).find(found) == std::string::npos) {
      std::fprintf(stderr, "scan_bench: %s: the floor did not find %d messages of the name (see %s)\n",
                   c.key.c_str(), c.kills, out.c_str());
      return false;
    }
    return true;
  }

  // A warm-up of each program, then runs of the filter and the floor in turn.
  Measured Measure(const Case& c) {
    Measured m;
    const std::string dir = CaseDir(c);
    fs::create_directories(dir);
    // A JAM base is named on the command line, which then reads no squish.cfg.
    if (c.kind != Kind::kJam) {
      testsupport::WriteFile(dir + "/squish.cfg", "LOGFILE squish.log\nECHOAREA BENCH " + c.area +
                                                       (c.kind == Kind::kSquish ? " -$\n" : "\n"));
    }
    testsupport::WriteFile(dir + "/twits.lst", std::string("F ") + c.twit + "\n" + c.extraTwits);
    testsupport::WriteFile(dir + "/names.lst", std::string("F ") + c.twit + "\n");
    if (c.kind != Kind::kMsgDir && c.pristine.empty()) DropFromCache(c.area, c.kind);
    // The second program of the pair: the floor, or the filter with names only.
    auto other = [&](RunResult& rr) {
      return c.extraTwits.empty() ? FloorOnce(c, rr) : FilterOnce(c, rr, "names.lst");
    };
    RunResult r;
    if (!FilterOnce(c, r) || !other(r)) return m;
    std::vector<double> filter, floor;
    for (int i = 0; i < opt_.runs; ++i) {
      if (!FilterOnce(c, r)) return m;
      filter.push_back(r.seconds);
      m.filterRssKiB = std::max(m.filterRssKiB, r.maxRssKiB);
      if (!other(r)) return m;
      floor.push_back(r.seconds);
    }
    m.filter = Median(filter);
    m.floor = Median(floor);
    m.ok = true;
    return m;
  }

  Options opt_;
  std::string data_;
};

int Usage() {
  std::fprintf(stderr, "usage: scan_bench BUILD_DIR [--runs N] [--filter PROGRAM] [--only CASE]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      opt.runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--filter" && i + 1 < argc) {
      opt.filter = fs::absolute(argv[++i]).string();
    } else if (a == "--only" && i + 1 < argc) {
      opt.only.insert(argv[++i]);
    } else if (opt.build.empty() && a[0] != '-') {
      opt.build = fs::absolute(a).string();
    } else {
      return Usage();
    }
  }
  if (opt.build.empty()) return Usage();
  return Bench(std::move(opt)).Main();
}
