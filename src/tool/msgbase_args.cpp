// msgbase: the usage text, the command table and the parsing of the command
// line and of the argument values; every fault in them is a UsageError.
#include <cstring>
#include <map>
#include <utility>

#include "tool/msgbase_internal.h"
#include "util/fs.h"
#include "util/text.h"

namespace msgbase {
namespace {

// Turns the words of the command line into an Invocation and converts single values such as
// message numbers, addresses and header names. Parse consumes leading home zones, finds the
// command in the table, then sorts the remaining words into options and positionals by that
// command's own row. For a command that works on an area, the first positional goes through
// ResolveArea, which may look on disk, and the rest become inv.args. NumberArg relies on that area
// being settled first, because the highest number it accepts depends on the area's kind.
const char kUsage[] =
    "usage: msgbase COMMAND AREA [ARGUMENTS]\n"
    "       msgbase areas [--fidoconfig[=FILE] | --squish-cfg FILE] [--json]\n"
    "\n"
    "AREA is squish:PATH (a Squish base: PATH without extension), jam:PATH (a JAM\n"
    "base: PATH without extension), msg:DIRECTORY (a *.MSG directory), or a bare\n"
    "PATH: a Squish base when PATH.sqd exists, else a JAM base when PATH.jhr\n"
    "exists (letter case ignored), else a *.MSG directory.\n"
    "\n"
    "Commands:\n"
    "  create AREA           create an empty area; an existing Squish or JAM base is\n"
    "                        never replaced, an existing directory is left as it is\n"
    "  info AREA             name: value lines: kind, path, messages, highest, hwm,\n"
    "                        next-uid; for a Squish base also every base-header\n"
    "                        field and free-frames, free-bytes, free-chain; for a\n"
    "                        JAM base (no hwm, no next-uid) the fixed header's\n"
    "                        fields and the records and lengths of its files\n"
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
    "  copy AREA NUMBER DEST write message NUMBER whole (header, control lines,\n"
    "                        text) into DEST (an AREA, made when missing) as a new\n"
    "                        message, synced; prints its number there. Brings a\n"
    "                        message back from a --save-to area\n"
    "  hwm AREA [NUMBER]     print, or set, the high-water mark (a message number);\n"
    "                        JAM bases have none\n"
    "  limits AREA [--max N] [--protect N] [--retain N]\n"
    "                        Squish only: print the limits (max:, protect:,\n"
    "                        retain:), or set the ones given\n"
    "  twits AREA TWITLIST   dry run of the twit filter: one line\n"
    "                        NUMBER WORD \"NAME\" per message it would delete (WORD\n"
    "                        is From, To, Address or Subject), then \"N messages\n"
    "                        would be killed\"; deletes nothing\n"
    "  check AREA            verify the stored format; prints \"ok\" (exit 0), or one\n"
    "                        line per fault and the way out (exit 1); never\n"
    "                        changes a file\n"
    "  repair AREA [--dry-run]\n"
    "                        Squish: rebuild the index, counts, chain ends and free\n"
    "                        chain from the old index, both chains and the frames\n"
    "                        themselves, holding the lock; prints what it changed\n"
    "                        (with --dry-run: would change, and changes nothing)\n"
    "                        and a note: line per frame it could not keep as it\n"
    "                        was. JAM: points lost or wrong index records at\n"
    "                        their headers and recounts the live messages,\n"
    "                        holding the lock; deletes and renumbers nothing.\n"
    "                        *.MSG: names the damaged files, which\n"
    "                        scans pass over. Exit 0 when the area is sound after\n"
    "                        it\n"
    "  areas [--fidoconfig[=FILE] | --squish-cfg FILE] [--json]\n"
    "                        one line per area of a configuration: TAG, KIND (echo,\n"
    "                        net or local), STORAGE (squish, msg, jam or\n"
    "                        passthrough) and PATH as written, separated by tabs.\n"
    "                        Without --squish-cfg it reads the fidoconfig file\n"
    "                        FILE, else the one FIDOCONFIG names, else\n"
    "                        /etc/fido/config\n"
    "  help, --help, -h      print this text\n"
    "  --version             print the name and version\n"
    "\n"
    "--home-zone N (anywhere among the arguments) gives the library a home zone\n"
    "(default 0). Numbers are decimal; --attr also takes 0x-prefixed hexadecimal.\n"
    "Addresses are zone:net/node.point. Times are local: YYYY-MM-DDTHH:MM:SS.\n"
    "Plain output writes control bytes inside a field as \\xNN.\n"
    "--json: list prints a JSON array of objects with the keys number, uid, from,\n"
    "to, subject, attr, orig, dest, written, arrived, ctrl (the control lines\n"
    "without SOH), text_length; show prints one such object with text added;\n"
    "areas prints an array of objects with the keys tag, kind, storage, path.\n"
    "Every byte of 0x80 or above is written as the code point of the same value.\n"
    "\n"
    "list, show, info, check, twits, and hwm and limits without a setting never\n"
    "change a file; meeting damage in a Squish or JAM base they end with \"damaged:\n"
    "run msgbase repair PATH\". A command that changes a base first mends one left\n"
    "half-way, and says so (\"Rebuilt the index of ...\"). Numbers in a JAM base\n"
    "or a *.MSG area never change; a kill in a Squish base moves the later ones\n"
    "down.\n"
    "\n"
    "Exit codes: 0 done; 1 the operation failed (the reason, with the library's\n"
    "error code such as AE_MISSING, on standard error), or damage was met; 2 bad\n"
    "usage.\n";

// Each row gives the name, the fewest and the most positionals after AREA, and the options with
// the way each takes its value. AREA itself is not counted: copy has 2 and 2 for NUMBER and DEST.
// The final false on areas marks a command without an AREA, so Parse takes nothing off its
// positionals. The usage text is not built from these rows, so a change here has to be carried
// over to it by hand.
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
      {"copy", 2, 2, {}},
      {"hwm", 0, 1, {}},
      {"limits", 0, 0, {{"--max", Opt::Value}, {"--protect", Opt::Value}, {"--retain", Opt::Value}}},
      {"twits", 1, 1, {}},
      {"check", 0, 0, {}},
      {"repair", 0, 0, {{"--dry-run", Opt::Flag}}},
      {"areas",
       0,
       0,
       {{"--fidoconfig", Opt::Attached}, {"--squish-cfg", Opt::Value}, {"--json", Opt::Flag}},
       false},
  };
  return kCommands;
}

// The match is exact, letter case included. The pointer leads into the static table, so Parse can
// keep it in the Invocation after returning; null means no such command.
const CommandSpec* FindCommand(const std::string& name) {
  for (const CommandSpec& c : Commands())
    if (name == c.name) return &c;
  return nullptr;
}

// A bare "--" counts as an option too, so Parse has to test for it before the table lookup. Words
// with a single dash, such as "-5", do not count and end up among the positionals or as an
// option's value.
bool IsOption(const std::string& a) { return a.size() >= 2 && a.compare(0, 2, "--") == 0; }

// The value after an option; one that is missing, or that looks like an option
// itself (the option before it was most likely left without its value), is a
// usage error.
const std::string& OptionValue(const std::vector<std::string>& args, size_t& i) {
  if (i + 1 >= args.size() || IsOption(args[i + 1])) throw UsageError{args[i] + " needs a value"};
  // Leaves i on the value, not past it: the loop in Parse steps over it with its own ++i.
  return args[++i];
}

// Works on i as OptionValue does, ending on the number. The bound of 65535 makes the narrowing
// cast lossless, and zone is read only after ParseDecimal has succeeded.
uint16_t HomeZoneValue(const std::vector<std::string>& args, size_t& i) {
  uint32_t zone;
  if (i + 1 >= args.size() || !ParseDecimal(args[i + 1], 0xFFFF, &zone))
    throw UsageError{"--home-zone needs a number from 0 to 65535"};
  ++i;
  return static_cast<uint16_t>(zone);
}

}  // namespace

// Returns early for the help words and for --version, without looking at the words after them.
// Otherwise the result holds a command from the table and a positional count within its limits.
// When an option that takes one value is repeated, the last one wins.
Invocation Parse(const std::vector<std::string>& args) {
  Invocation inv;
  // --home-zone may stand anywhere among the options, before or after the
  // command; after "--", or as another option's value, it is a plain word.
  size_t i = 0;
  // HomeZoneValue moves i to the number and the loop's ++i moves past it: for "--home-zone 2
  // list", i goes from 0 to 1 to 2, and "list" is then read as the command.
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
    // After "--" even a word starting with two dashes is a positional, which is how an area path
    // of that form can be given. A second "--" is then an ordinary word as well.
    if (optionsEnd || !IsOption(a)) {
      positionals.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
      continue;
    }
    // Handled ahead of the table, so every command accepts it although no row lists it. The joined
    // form "--home-zone=2" does not match here and fails below as an unknown option.
    if (a == "--home-zone") {
      inv.homeZone = HomeZoneValue(args, i);
      continue;
    }
    // Only an Attached flag takes a value after '='; the option is the part before it.
    const size_t eq = a.find('=');
    // For "--fidoconfig=my.cfg" the '=' is at position 12, so the key looked up is "--fidoconfig"
    // and the value starts at 13. Joining a value to any other kind of option, as in "--from=Bob"
    // or "--json=1", is refused as unknown.
    auto opt = inv.command->options.find(eq == std::string::npos ? a : a.substr(0, eq));
    const bool attached = eq != std::string::npos;
    if (opt == inv.command->options.end() || (attached && opt->second != Opt::Attached))
      throw UsageError{"unknown option " + a + " for " + inv.command->name};
    // Never consumes the next word: in "--fidoconfig FILE" the FILE becomes a positional, and the
    // areas command, which allows none, then fails on the argument count.
    if (opt->second == Opt::Attached) {
      if (attached && eq + 1 == a.size()) throw UsageError{a + " needs a file name"};
      inv.values[opt->first] = attached ? a.substr(eq + 1) : "";
      continue;
    }
    // Flags are matched by name here, so a flag added to the table also needs a line of its own;
    // without one it would be accepted and do nothing.
    if (opt->second == Opt::Flag) {
      if (a == "--json") inv.json = true;
      if (a == "--dry-run") inv.dryRun = true;
      continue;
    }
    // The reference a was bound before i moves on, so it still names the option when the value is
    // stored under it. Repeated options go to inv.ctrl instead, in the order given.
    const std::string& value = OptionValue(args, i);
    if (opt->second == Opt::Repeated)
      inv.ctrl.push_back(value);
    else
      inv.values[a] = value;
  }
  if (!inv.command->area) {
    inv.args = std::move(positionals);
  } else {
    if (positionals.empty()) throw UsageError{std::string(inv.command->name) + ": no AREA given"};
    // A bare path is looked up on disk at this point, while parsing. A prefix with nothing behind
    // it, such as "jam:", yields an empty path and is refused next.
    inv.area = ResolveArea(positionals[0]);
    if (inv.area.path.empty()) throw UsageError{"empty area name \"" + positionals[0] + "\""};
    inv.args.assign(positionals.begin() + 1, positionals.end());
  }
  // Counts what is left once AREA is taken off: "show msg:mail 5" has two positionals but one
  // argument, which fits show's 1 to 1.
  if (inv.args.size() < inv.command->minArgs || inv.args.size() > inv.command->maxArgs)
    throw UsageError{std::string(inv.command->name) + ": wrong number of arguments"};
  return inv;
}

// Message numbers: 1..max. A *.MSG number is 16 bits wide (the library would
// take a larger one by its low 16 bits, that is as another message); the three
// highest 32-bit values are the library's relative numbers (RELMSG_AFTER and
// up), which would name a message other than the one given.
uint32_t NumberArg(const std::string& text, const Invocation& inv, bool allowZero) {
  // In a *.MSG area 65537 would reach message 1 by its low 16 bits, so it is refused here. The
  // kind is that of the command's own AREA, so the limit does not fit a number meant for another
  // area.
  const uint32_t max = inv.area.kind == AreaKind::MsgDir ? 0xFFFFu : RELMSG_AFTER - 1;
  uint32_t n;
  if (!ParseDecimal(text, max, &n) || (n == 0 && !allowZero))
    throw UsageError{"\"" + text + "\" is not a message number (" + (allowZero ? "0" : "1") +
                     " to " + std::to_string(max) + ")"};
  return n;
}

// Copies a name or subject into its header field; too long is a usage error.
void PutField(char* field, size_t width, const std::string& value, const char* option) {
  // The comparison is >= because one byte is kept for the terminator: a field of 36 bytes takes 35
  // characters. The width must be the field's real size, as the copy below relies on this check
  // alone.
  if (value.size() >= width)
    throw UsageError{std::string(option) + " takes at most " + std::to_string(width - 1) +
                     " characters"};
  std::memcpy(field, value.data(), value.size());
  // Bytes after the terminator keep their earlier content; only the text and its NUL are written.
  field[value.size()] = '\0';
}

// Checks the characters first, then the size of each part, and only then hands the text to
// util::AddrParse, so words or oversized numbers never get that far.
NODEADDR AddrArg(const std::string& text, const char* option) {
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c != ':' && c != '/' && c != '.')
      throw UsageError{std::string(option) + " takes an address zone:net/node.point"};
  }
  // Catches an empty text and one made of separators alone, such as ":/.", which the loop above
  // lets through.
  if (!digit) throw UsageError{std::string(option) + " takes an address zone:net/node.point"};
  // Each part is 16 bits wide: a larger number would be stored cut short.
  uint32_t part = 0;
  // Measures each run of digits, starting again at a separator. In "2:5020/70000" the last part
  // grows through 7, 70, 700 and 7000 to 70000 and is refused there.
  for (size_t k = 0; k <= text.size(); ++k) {
    if (k < text.size() && text[k] >= '0' && text[k] <= '9') {
      part = part * 10 + static_cast<uint32_t>(text[k] - '0');
      // Tested after every digit, so part never exceeds 655359 and cannot wrap around, however
      // long the run of digits is.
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

const std::string& UsageText() {
  static const std::string kText = kUsage;
  return kText;
}

// A prefix decides the kind without checking that anything exists, so a Squish or JAM base that is
// still to be created has to be named with one: a bare path with no base files behind it resolves
// to a *.MSG directory. Prefixes are matched in lower case only.
AreaSpec ResolveArea(const std::string& text) {
  AreaSpec area;
  // compare stops at the end of a shorter text, so a word of fewer than seven characters simply
  // fails to match.
  if (text.compare(0, 7, "squish:") == 0) {
    area.kind = AreaKind::Squish;
    area.path = text.substr(7);
  } else if (text.compare(0, 4, "jam:") == 0) {
    area.kind = AreaKind::Jam;
    area.path = text.substr(4);
  } else if (text.compare(0, 4, "msg:") == 0) {
    area.kind = AreaKind::MsgDir;
    area.path = text.substr(4);
  } else {
    // FileExists resolves letter case, so NAME.SQD and NAME.JHR count too.
    area.path = text;
    // The order decides when both bases share a path: the Squish one is taken, and the JAM one
    // needs its "jam:" prefix. The test for empty text avoids looking for a file named just
    // ".sqd".
    if (!text.empty() && util::FileExists((text + ".sqd").c_str()))
      area.kind = AreaKind::Squish;
    else if (!text.empty() && util::FileExists((text + ".jhr").c_str()))
      area.kind = AreaKind::Jam;
    else
      area.kind = AreaKind::MsgDir;
  }
  return area;
}

}  // namespace msgbase
