// msgbase: command line, usage text and the commands, each a short sequence of
// library calls. A command that reads several things from a Squish base holds
// AreaLock around them, so that other programs cannot change the base between
// the steps. A command that only reads opens the area read-only, so that the
// library writes nothing even where it finds damage; one that changes the area
// lets the library mend it first, and says so.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "app/app.h"
#include "tool/msgbase.h"
#include "platform/platform.h"
#include "msgapi/dates.h"
#include "util/fs.h"
#include "util/text.h"

namespace msgbase {
namespace {

const char kUsage[] =
    "usage: msgbase COMMAND AREA [ARGUMENTS]\n"
    "\n"
    "AREA is squish:PATH (a Squish base: PATH without extension), msg:DIRECTORY\n"
    "(a *.MSG directory), or a bare PATH: a Squish base when PATH.sqd exists\n"
    "(letter case ignored), else a *.MSG directory.\n"
    "\n"
    "Commands:\n"
    "  create AREA           create an empty area; an existing Squish base is never\n"
    "                        replaced, an existing directory is left as it is\n"
    "  info AREA             name: value lines: kind, path, messages, highest, hwm,\n"
    "                        next-uid; for a Squish base also every base-header\n"
    "                        field and free-frames, free-bytes, free-chain\n"
    "  list AREA [--json]    one line per message: NUMBER, UID, FROM, TO, SUBJECT,\n"
    "                        separated by tabs\n"
    "  show AREA NUMBER [--json]\n"
    "                        name: value lines (number, uid, from, to, subject,\n"
    "                        attr, orig, dest, written, arrived, one ctrl: line per\n"
    "                        control line, text-length), an empty line, the text\n"
    "                        (each CR written as a line feed)\n"
    "  post AREA --from NAME --to NAME [--subject TEXT] [--orig ADDR] [--dest ADDR]\n"
    "       [--attr N] [--ctrl LINE]... [--replace NUMBER]\n"
    "                        write a message (or replace NUMBER) with the text read\n"
    "                        from standard input; prints the message's number\n"
    "  kill AREA NUMBER      delete one message\n"
    "  hwm AREA [NUMBER]     print, or set, the high-water mark (a message number)\n"
    "  limits AREA [--max N] [--protect N] [--retain N]\n"
    "                        Squish only: print the limits (max:, protect:,\n"
    "                        retain:), or set the ones given\n"
    "  twits AREA TWITLIST   dry run of the twit filter: one line\n"
    "                        NUMBER WORD \"NAME\" per message it would delete (WORD\n"
    "                        is From or To), then \"N messages would be killed\";\n"
    "                        deletes nothing\n"
    "  check AREA            verify the stored format; prints \"ok\" (exit 0), or one\n"
    "                        line per fault and the way out (exit 1); never\n"
    "                        changes a file\n"
    "  repair AREA [--dry-run]\n"
    "                        Squish: rebuild the index, counts, chain ends and free\n"
    "                        chain from the old index, both chains and the frames\n"
    "                        themselves, holding the lock; prints what it changed\n"
    "                        (with --dry-run: would change, and changes nothing)\n"
    "                        and a note: line per frame it could not keep as it\n"
    "                        was. *.MSG: names the damaged files, which\n"
    "                        scans pass over. Exit 0 when the area is sound after\n"
    "                        it\n"
    "  help, --help, -h      print this text\n"
    "  --version             print the name and version\n"
    "\n"
    "--home-zone N (anywhere among the arguments) gives the library a home zone\n"
    "(default 0). Numbers are decimal; --attr also takes 0x-prefixed hexadecimal.\n"
    "Addresses are zone:net/node.point. Times are local: YYYY-MM-DDTHH:MM:SS.\n"
    "Plain output writes control bytes inside a field as \\xNN.\n"
    "--json: list prints a JSON array of objects with the keys number, uid, from,\n"
    "to, subject, attr, orig, dest, written, arrived, ctrl (the control lines\n"
    "without SOH), text_length; show prints one such object with text added.\n"
    "Every byte of 0x80 or above is written as the code point of the same value.\n"
    "\n"
    "list, show, info, check, twits, and hwm and limits without a setting never\n"
    "change a file; meeting damage in a Squish base they end with \"damaged: run\n"
    "msgbase repair PATH\". A command that changes a base first mends one left\n"
    "half-way, and says so (\"Rebuilt the index of ...\").\n"
    "\n"
    "Exit codes: 0 done; 1 the operation failed (the reason, with the library's\n"
    "error code such as AE_MISSING, on standard error), or damage was met; 2 bad\n"
    "usage.\n";

// A usage error: the reason, then the usage text, on standard error.
struct UsageError {
  std::string reason;
};

enum class Opt { None, Flag, Value, Repeated };

struct CommandSpec {
  const char* name;
  size_t minArgs;  // positionals after AREA
  size_t maxArgs;
  std::map<std::string, Opt> options;
};

const std::vector<CommandSpec>& Commands() {
  static const std::vector<CommandSpec> kCommands = {
      {"create", 0, 0, {}},
      {"info", 0, 0, {}},
      {"list", 0, 0, {{"--json", Opt::Flag}}},
      {"show", 1, 1, {{"--json", Opt::Flag}}},
      {"post",
       0,
       0,
       {{"--from", Opt::Value},
        {"--to", Opt::Value},
        {"--subject", Opt::Value},
        {"--orig", Opt::Value},
        {"--dest", Opt::Value},
        {"--attr", Opt::Value},
        {"--ctrl", Opt::Repeated},
        {"--replace", Opt::Value}}},
      {"kill", 1, 1, {}},
      {"hwm", 0, 1, {}},
      {"limits", 0, 0, {{"--max", Opt::Value}, {"--protect", Opt::Value}, {"--retain", Opt::Value}}},
      {"twits", 1, 1, {}},
      {"check", 0, 0, {}},
      {"repair", 0, 0, {{"--dry-run", Opt::Flag}}},
  };
  return kCommands;
}

struct Invocation {
  const CommandSpec* command = nullptr;
  AreaSpec area;
  std::vector<std::string> args;  // after AREA
  std::map<std::string, std::string> values;
  std::vector<std::string> ctrl;
  bool json = false;
  bool version = false;  // --version: no command, the version line
  bool dryRun = false;
  uint16_t homeZone = 0;
};

const CommandSpec* FindCommand(const std::string& name) {
  for (const CommandSpec& c : Commands())
    if (name == c.name) return &c;
  return nullptr;
}

bool IsOption(const std::string& a) { return a.size() >= 2 && a.compare(0, 2, "--") == 0; }

// The value after an option; one that is missing, or that looks like an option
// itself (the option before it was most likely left without its value), is a
// usage error.
const std::string& OptionValue(const std::vector<std::string>& args, size_t& i) {
  if (i + 1 >= args.size() || IsOption(args[i + 1])) throw UsageError{args[i] + " needs a value"};
  return args[++i];
}

uint16_t HomeZoneValue(const std::vector<std::string>& args, size_t& i) {
  uint32_t zone;
  if (i + 1 >= args.size() || !ParseDecimal(args[i + 1], 0xFFFF, &zone))
    throw UsageError{"--home-zone needs a number from 0 to 65535"};
  ++i;
  return static_cast<uint16_t>(zone);
}

Invocation Parse(const std::vector<std::string>& args) {
  Invocation inv;
  // --home-zone may stand anywhere among the options, before or after the
  // command; after "--", or as another option's value, it is a plain word.
  size_t i = 0;
  for (; i < args.size() && args[i] == "--home-zone"; ++i) inv.homeZone = HomeZoneValue(args, i);
  if (i >= args.size()) throw UsageError{"no command given"};
  const std::string& name = args[i];
  if (name == "help" || name == "--help" || name == "-h") return inv;  // the usage text
  if (name == "--version") {
    inv.version = true;
    return inv;
  }
  inv.command = FindCommand(name);
  if (inv.command == nullptr) throw UsageError{"unknown command \"" + name + "\""};
  std::vector<std::string> positionals;
  bool optionsEnd = false;
  for (++i; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsEnd || !IsOption(a)) {
      positionals.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
      continue;
    }
    if (a == "--home-zone") {
      inv.homeZone = HomeZoneValue(args, i);
      continue;
    }
    auto opt = inv.command->options.find(a);
    if (opt == inv.command->options.end())
      throw UsageError{"unknown option " + a + " for " + inv.command->name};
    if (opt->second == Opt::Flag) {
      if (a == "--json") inv.json = true;
      if (a == "--dry-run") inv.dryRun = true;
      continue;
    }
    const std::string& value = OptionValue(args, i);
    if (opt->second == Opt::Repeated)
      inv.ctrl.push_back(value);
    else
      inv.values[a] = value;
  }
  if (positionals.empty()) throw UsageError{std::string(inv.command->name) + ": no AREA given"};
  inv.area = ResolveArea(positionals[0]);
  if (inv.area.path.empty()) throw UsageError{"empty area name \"" + positionals[0] + "\""};
  inv.args.assign(positionals.begin() + 1, positionals.end());
  if (inv.args.size() < inv.command->minArgs || inv.args.size() > inv.command->maxArgs)
    throw UsageError{std::string(inv.command->name) + ": wrong number of arguments"};
  return inv;
}

// Message numbers: 1..max. A *.MSG number is 16 bits wide (the library would
// take a larger one by its low 16 bits, that is as another message); the three
// highest 32-bit values are the library's relative numbers (RELMSG_AFTER and
// up), which would name a message other than the one given.
uint32_t NumberArg(const std::string& text, const Invocation& inv, bool allowZero) {
  const uint32_t max = inv.area.kind == AreaKind::MsgDir ? 0xFFFFu : RELMSG_AFTER - 1;
  uint32_t n;
  if (!ParseDecimal(text, max, &n) || (n == 0 && !allowZero))
    throw UsageError{"\"" + text + "\" is not a message number (" + (allowZero ? "0" : "1") +
                     " to " + std::to_string(max) + ")"};
  return n;
}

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
  return area.kind == AreaKind::Squish ? AREA_SQUISH : AREA_MSGDIR;
}

// An open area, with the area lock held on a Squish base. Close reports the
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
    if (kind_ != AreaKind::Squish) return true;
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
  return std::string(area.kind == AreaKind::Squish ? "squish:" : "msg:") + area.path;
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

// One message as the tool shows it.
struct MsgView {
  MSGNUM number = 0;
  MSGUID uid = 0;
  MSGINFO mi;
  std::string ctrl;
  uint32_t textLength = 0;
  std::string text;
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

std::string Hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// A message's header fields in the order both forms show them: the name, the
// value as text, and whether it is a number (the others are text fields, which
// each form escapes its own way). attr is hexadecimal in plain output.
struct ShownField {
  const char* name;
  std::string value;
  bool number;
};

std::vector<ShownField> HeaderFields(const MsgView& v, bool json) {
  return {{"number", std::to_string(v.number), true},
          {"uid", std::to_string(v.uid), true},
          {"from", std::string(FieldText(v.mi.szFrom, sizeof v.mi.szFrom)), false},
          {"to", std::string(FieldText(v.mi.szTo, sizeof v.mi.szTo)), false},
          {"subject", std::string(FieldText(v.mi.szSubject, sizeof v.mi.szSubject)), false},
          {"attr", json ? std::to_string(v.mi.dwAttrib) : Hex32(v.mi.dwAttrib), true},
          {"orig", AddrText(v.mi.naOrig), false},
          {"dest", AddrText(v.mi.naDest), false},
          {"written", IsoTime(v.mi.stWritten), false},
          {"arrived", IsoTime(v.mi.stArrived), false}};
}

std::string JsonObject(const MsgView& v, bool withText) {
  std::string o = "{";
  for (const ShownField& f : HeaderFields(v, true)) {
    if (o.size() > 1) o += ',';
    o += std::string("\"") + f.name + "\":" + (f.number ? f.value : JsonString(f.value));
  }
  o += ",\"ctrl\":[";
  bool first = true;
  for (const std::string& line : CtrlLines(v.ctrl)) {
    if (!first) o += ',';
    first = false;
    o += JsonString(line);
  }
  o += "],\"text_length\":" + std::to_string(v.textLength);
  if (withText) o += ",\"text\":" + JsonString(v.text);
  o += '}';
  return o;
}

// ---------------------------------------------------------------------------
// The commands.

int CmdCreate(const Invocation& inv, Output& out) {
  Failure fail(out);
  const AreaSpec& area = inv.area;
  if (area.kind == AreaKind::Squish &&
      (util::FileExists((area.path + ".sqd").c_str()) ||
       util::FileExists((area.path + ".sqi").c_str())))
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
  for (uint64_t n = 1; n <= ha->dwMsgHighest; ++n) {
    MsgView v;
    if (const uint16_t err = ReadMessage(ha, static_cast<MSGNUM>(n), false, ctrlLimit, v)) {
      // Numbers without a file are the gaps of a *.MSG area.
      if (inv.area.kind == AreaKind::MsgDir && err == AE_MISSING) continue;
      rc = fail.Api("message " + std::to_string(n), err);
      continue;
    }
    if (inv.json) {
      out.Write(first ? "\n" : ",\n");
      out.Write(JsonObject(v, false));
    } else {
      out.Write(std::to_string(v.number) + "\t" + std::to_string(v.uid) + "\t" +
                PlainField(FieldText(v.mi.szFrom, sizeof v.mi.szFrom)) + "\t" +
                PlainField(FieldText(v.mi.szTo, sizeof v.mi.szTo)) + "\t" +
                PlainField(FieldText(v.mi.szSubject, sizeof v.mi.szSubject)) + "\n");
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
    for (const ShownField& f : HeaderFields(v, false))
      out.Write(std::string(f.name) + ": " + (f.number ? f.value : PlainField(f.value)) + "\n");
    for (const std::string& line : CtrlLines(v.ctrl)) out.Write("ctrl: " + PlainField(line) + "\n");
    out.Write("text-length: " + std::to_string(v.textLength) + "\n\n");
    std::string text = v.text;
    for (char& c : text)
      if (c == '\r') c = '\n';
    out.Write(text);
    if (!text.empty() && text.back() != '\n') out.Write("\n");
  }
  return a.Finish();
}

// Copies a name or subject into its header field; too long is a usage error.
void PutField(char* field, size_t width, const std::string& value, const char* option) {
  if (value.size() >= width)
    throw UsageError{std::string(option) + " takes at most " + std::to_string(width - 1) +
                     " characters"};
  std::memcpy(field, value.data(), value.size());
  field[value.size()] = '\0';
}

NODEADDR AddrArg(const std::string& text, const char* option) {
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c != ':' && c != '/' && c != '.')
      throw UsageError{std::string(option) + " takes an address zone:net/node.point"};
  }
  if (!digit) throw UsageError{std::string(option) + " takes an address zone:net/node.point"};
  // Each part is 16 bits wide: a larger number would be stored cut short.
  uint32_t part = 0;
  for (size_t k = 0; k <= text.size(); ++k) {
    if (k < text.size() && text[k] >= '0' && text[k] <= '9') {
      part = part * 10 + static_cast<uint32_t>(text[k] - '0');
      if (part > 0xFFFF)
        throw UsageError{std::string(option) +
                         " takes an address zone:net/node.point, each part from 0 to 65535"};
    } else {
      part = 0;
    }
  }
  NODEADDR na;
  util::AddrParse(text.c_str(), &na.wZone, &na.wNet, &na.wNode, &na.wPoint);
  return na;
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

int CmdHwm(const Invocation& inv, Output& out) {
  Failure fail(out);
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
  LockedArea a(inv, fail, Use::Read);
  if (int rc = a.OpenLocked()) return rc;
  HAREA ha = a.get();
  int rc = kExitOk;
  uint32_t matches = 0;
  for (uint64_t n = 1; n <= ha->dwMsgHighest; ++n) {
    HMSG h = a.ops().MsgOpen(ha, OPEN_READ, static_cast<MSGNUM>(n));
    if (h == nullptr) {
      if (inv.area.kind == AreaKind::MsgDir && apiErr == AE_MISSING) continue;
      rc = fail.Api("message " + std::to_string(n), apiErr);
      continue;
    }
    OpenMsg msg(ha, h);
    MSGINFO mi;
    if (a.ops().MsgRead(h, &mi, 0, 0, nullptr, 0, nullptr) == 0xFFFFFFFFu) {
      rc = fail.Api("message " + std::to_string(n), apiErr);
      continue;
    }
    const char* word = nullptr;
    const char* name = app::MatchTwit(mi, &word);
    if (name == nullptr) continue;
    ++matches;
    out.Write(std::to_string(n) + " " + word + " \"" +
              PlainField(FieldText(name, sizeof mi.szFrom)) + "\"\n");
  }
  out.Write(std::to_string(matches) + " messages would be killed\n");
  app::ResetState();
  return a.Finish(rc);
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

int CmdCheck(const Invocation& inv, Output& out) {
  Failure fail(out);
  std::vector<std::string> faults;
  std::string why;
  if (!Faults(inv, faults, &why)) return fail.Api(why, apiErr);
  if (faults.empty()) {
    out.Write("ok\n");
    return kExitOk;
  }
  for (const std::string& f : faults) out.Write(f + "\n");
  if (inv.area.kind != AreaKind::Squish) {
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

}  // namespace

const std::string& UsageText() {
  static const std::string kText = kUsage;
  return kText;
}

AreaSpec ResolveArea(const std::string& text) {
  AreaSpec area;
  if (text.compare(0, 7, "squish:") == 0) {
    area.kind = AreaKind::Squish;
    area.path = text.substr(7);
  } else if (text.compare(0, 4, "msg:") == 0) {
    area.kind = AreaKind::MsgDir;
    area.path = text.substr(4);
  } else {
    area.path = text;
    area.kind = !text.empty() && util::FileExists((text + ".sqd").c_str()) ? AreaKind::Squish
                                                                           : AreaKind::MsgDir;
  }
  return area;
}

int Run(const std::vector<std::string>& args) {
  platform::Env& env = platform::CurrentEnv();
  Output out;
  try {
    const Invocation inv = Parse(args);
    if (inv.version) {
      env.WriteStdout("msgbase " BRACKWEN_VERSION "\n");
      return kExitOk;
    }
    if (inv.command == nullptr) {
      env.WriteStdout(UsageText());
      return kExitOk;
    }
    const std::string name = inv.command->name;
    if (name == "create") return CmdCreate(inv, out);
    if (name == "info") return CmdInfo(inv, out);
    if (name == "list") return CmdList(inv, out);
    if (name == "show") return CmdShow(inv, out);
    if (name == "post") return CmdPost(inv, out);
    if (name == "kill") return CmdKill(inv, out);
    if (name == "hwm") return CmdHwm(inv, out);
    if (name == "limits") return CmdLimits(inv, out);
    if (name == "twits") return CmdTwits(inv, out);
    if (name == "repair") return CmdRepair(inv, out);
    return CmdCheck(inv, out);
  } catch (const UsageError& e) {
    out.Flush();
    ErrorLine(e.reason);
    env.WriteStderr(UsageText());
    return kExitUsage;
  }
}

}  // namespace msgbase
