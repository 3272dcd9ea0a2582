// The fidoconfig reader: see fidoconfig.h for what each line means.
#include "app/fidoconfig.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/version.h"
#include "platform/platform.h"
#include "util/text.h"

namespace app {
namespace {

// Turns a configuration file and its includes into a FidoConfig in one pass. ReadFidoConfig makes
// a Reader, whose Run opens the top file and hands it to ReadFile. That loop cuts comments, sends
// conditional lines to Conditional, expands the others and dispatches on their Key; Include calls
// ReadFile again for a nested file. Variables, the comment character and the area defaults belong
// to the Reader and so span files, while the stack of conditionals is local to one ReadFile call.
// Warn records a line and reading goes on; Fail stores the one error text, and its false unwinds
// the nested calls back to Run.
constexpr size_t kMaxOpenFiles = 64;
// The report texts spell these limits out as digits (64, 1024, 1048576), so a changed constant
// needs its text changed with it.
constexpr int kMaxIncludes = 1024;
constexpr size_t kMaxGrowth = 65536;           // characters expansion may add to one line
constexpr size_t kMaxVariableBytes = 1 << 20;  // names and values of all variables
constexpr size_t kPiece = 4096;                // one read of a line; pieces are joined

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Gives a view into the caller's characters, as Unquote and SplitWords do; none of them may
// outlive the text they were given.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (util::FoldAscii(a[i]) != util::FoldAscii(b[i])) return false;
  }
  return true;
}

// Folds with the same function as SameNoCase, so two names share a key in vars_ exactly when
// SameNoCase calls them equal.
std::string Folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = util::FoldAscii(c);
  return out;
}

// A word wholly in double quotes (none inside) is its text without them.
std::string_view Unquote(std::string_view w) {
  // The size test keeps a lone quote from counting as both the opening and the closing one. `""`
  // becomes empty; `"a"b"` stays as it is.
  if (w.size() >= 2 && w.front() == '"' && w.back() == '"' &&
      w.substr(1, w.size() - 2).find('"') == std::string_view::npos) {
    return w.substr(1, w.size() - 2);
  }
  return w;
}

// Words split at white space outside double quotes; the quotes stay in the words.
std::vector<std::string_view> SplitWords(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i == s.size()) break;
    const size_t start = i;
    bool quoted = false;
    // A quote only switches the state and does not end a word: `a"b c"d e` gives `a"b c"d` and
    // `e`. A quote left open runs to the end of the text.
    while (i < s.size() && (quoted || !IsBlank(s[i]))) {
      if (s[i] == '"') quoted = !quoted;
      ++i;
    }
    words.push_back(s.substr(start, i - start));
  }
  return words;
}

// The path with "." components, empty components and "dir/.." pairs taken out:
// the key by which an include loop is recognised.
std::string Normalized(const std::string& path) {
  // Works on the text alone and asks the file system nothing. "/a/./b//../c" becomes "/a/c", and
  // "a/../../b" becomes "../b".
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // Without the npos case, slash + 1 would wrap to 0 and rest would never get shorter.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // A ".." kept at the front of a relative path must not be cancelled by the next one: "../../x"
    // keeps both.
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (part == ".." && absolute) {
      // "/.." is "/".
    } else {
      parts.push_back(part);
    }
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

enum class Key {
  Other,
  Include,
  Set,
  If,
  Ifdef,
  Ifndef,
  Elseif,
  Else,
  Endif,
  CommentChar,
  EchoArea,
  NetmailArea,
  LocalArea,
  BadArea,
  DupeArea,
  EchoAreaDefaults,
  LogFileDir,
  EchoTossLog,
};

// A word not in the table gives Other, which ReadFile drops before expansion. BadArea and DupeArea
// have keys of their own, though Area stores both as Local, because the defaults apply to
// LocalArea and not to them.
Key Classify(std::string_view word) {
  static const struct {
    const char* name;
    Key key;
  } kKeys[] = {
      {"include", Key::Include},         {"set", Key::Set},
      {"if", Key::If},                   {"ifdef", Key::Ifdef},
      {"ifndef", Key::Ifndef},           {"elseif", Key::Elseif},
      {"else", Key::Else},               {"endif", Key::Endif},
      {"commentChar", Key::CommentChar}, {"EchoArea", Key::EchoArea},
      {"NetmailArea", Key::NetmailArea}, {"NetArea", Key::NetmailArea},
      {"LocalArea", Key::LocalArea},     {"BadArea", Key::BadArea},
      {"DupeArea", Key::DupeArea},       {"EchoAreaDefaults", Key::EchoAreaDefaults},
      {"LogFileDir", Key::LogFileDir},   {"EchoTossLog", Key::EchoTossLog},
  };
  for (const auto& k : kKeys) {
    if (SameNoCase(word, k.name)) return k.key;
  }
  return Key::Other;
}

// One open conditional of a file.
struct Cond {
  const char* word;  // "if", "ifdef" or "ifndef": for the missing-endif error
  int line;
  bool outerLive;    // the lines around it are read
  bool taken;        // a branch has been taken (or none may be)
  bool live;         // the lines of the current branch are read
  bool sawElse;
};

// What an area's options say: the storage kind word of the last -b, and -pass.
struct Options {
  bool hasKind = false;
  bool kindMissing = false;  // the last -b had no word after it
  // A view into the words that were read: defaultsText_ for the defaults, the expanded line for an
  // area's own options.
  std::string_view kind;
  bool pass = false;
};

// Adds to what o already holds. After `-b Squish -b`, kind is still Squish but kindMissing is
// true, so kindMissing has to be tested before kind is used.
void ReadOptions(const std::vector<std::string_view>& words, size_t from, Options& o) {
  for (size_t i = from; i < words.size(); ++i) {
    if (SameNoCase(words[i], "-b")) {
      o.hasKind = true;
      o.kindMissing = i + 1 == words.size();
      // The word after -b is consumed whatever it is, so in `-b -pass` the kind is "-pass" and
      // pass stays unset.
      if (!o.kindMissing) o.kind = Unquote(words[++i]);
    } else if (SameNoCase(words[i], "-pass")) {
      o.pass = true;
    }
  }
}

class Reader {
 public:
  Reader(const std::string& module, FidoConfig& out) : module_(module), out_(out) {}

  bool Run(const std::string& path, std::string& error) {
    std::unique_ptr<platform::TextReader> reader = platform::CurrentEnv().OpenText(path);
    if (!reader) {
      error = "Error opening " + Quoted(path);
      return false;
    }
    if (ReadFile(path, *reader)) return true;
    error = error_;
    return false;
  }

 private:
  // A text of a line, in the one form of every report.
  static std::string At(const std::string& file, int line, const std::string& text) {
    return Quoted(file) + ", line " + std::to_string(line) + ": " + text;
  }
  void Warn(const std::string& file, int line, const std::string& text) {
    out_.warnings.push_back(At(file, line, text));
  }
  // Returns false so that a caller can report and leave in one statement. The callers above it
  // pass the false on without calling Fail again, so the text names the place where the fault
  // arose.
  bool Fail(const std::string& file, int line, const std::string& text) {
    error_ = At(file, line, text);
    return false;
  }

  // The next line without its line end; false at the end of the file or on a
  // read error (failed set).
  static bool NextLine(platform::TextReader& reader, std::string& line, bool& failed) {
    line.clear();
    std::string piece;
    for (;;) {
      // ReadLine gives false both at the end and on an error, and only LastError tells them apart.
      // An old error, such as the NotFound that Include tolerates, must be cleared first or it
      // would pass for a read fault.
      platform::SetLastError(platform::IoErr::None);
      const bool got = reader.ReadLine(piece, kPiece);
      if (platform::LastError() != platform::IoErr::None) {
        failed = true;
        return false;
      }
      // A last line without a line end is still delivered; only when nothing was gathered is this
      // the end of the file.
      if (!got) return !line.empty();
      line += piece;
      // A piece without '\n' is either part of a longer line or the unended last line; the loop
      // reads on and the next call decides.
      if (line.back() == '\n') {
        line.pop_back();
        return true;
      }
    }
  }

  // An empty value still counts as found: after `set A=`, [A] vanishes and `ifdef A` holds. Only
  // nullopt leaves [A] as written.
  std::optional<std::string> Lookup(const std::string& name) {
    const auto it = vars_.find(Folded(name));
    if (it != vars_.end()) return it->second;
    if (std::optional<std::string> v = platform::CurrentEnv().GetEnv(name.c_str())) return v;
    if (SameNoCase(name, "OS")) return std::string("UNIX");
    if (SameNoCase(name, "module")) return module_;
    if (SameNoCase(name, "version")) return std::string(BRACKWEN_VERSION);
    return std::nullopt;
  }

  // [NAME] replaced once, left to right; false when that adds more than kMaxGrowth.
  bool Expand(std::string_view text, std::string& out) {
    out.clear();
    size_t i = 0;
    while (i < text.size()) {
      if (text[i] == '[') {
        // Stops at either bracket, so a name cannot contain '['. In `[a[X]` the first bracket is
        // copied as it stands and the scan then finds [X]; with X set to 1 the result is `[a1`.
        const size_t close = text.find_first_of("[]", i + 1);
        if (close != std::string_view::npos && text[close] == ']' && close > i + 1) {
          if (std::optional<std::string> v = Lookup(std::string(text.substr(i + 1, close - i - 1)))) {
            if (out.size() + v->size() > text.size() + kMaxGrowth) return false;
            out += *v;
            i = close + 1;
            continue;
          }
        }
      }
      out += text[i++];
    }
    return true;
  }

  // The condition of an if or elseif (after expansion): two words compared.
  static bool Judge(std::string_view expr, bool& result) {
    expr = Trim(expr);
    bool negate = false;
    // The blank after "not" is required, so in `not==x` the word "not" is the left operand and
    // nothing is negated.
    if (expr.size() > 3 && SameNoCase(expr.substr(0, 3), "not") && IsBlank(expr[3])) {
      negate = true;
      expr = Trim(expr.substr(4));
    }
    size_t op = std::string_view::npos;
    size_t quotes = 0;
    for (size_t i = 0; i < expr.size(); ++i) {
      if (expr[i] == '"') {
        ++quotes;
      } else if (quotes % 2 == 0 && (expr[i] == '=' || expr[i] == '!') && i + 1 < expr.size() &&
                 expr[i + 1] == '=') {
        if (op != std::string_view::npos) return false;  // a second operator
        // Steps over the operator's second character too. `a===b` thus has one operator and `=b`
        // on its right, instead of two overlapping operators and a refusal.
        op = i++;
      }
    }
    // result is left unset on this path, so a caller may use it only after true.
    if (op == std::string_view::npos || quotes % 2 != 0) return false;
    const std::string_view left = Unquote(Trim(expr.substr(0, op)));
    const std::string_view right = Unquote(Trim(expr.substr(op + 2)));
    const bool equal = SameNoCase(left, right);
    // The outer != works as an exclusive or with negate. For `not a != A`, equal is true, the
    // operator makes it false, and negate turns it back to true.
    result = (expr[op] == '=' ? equal : !equal) != negate;
    return true;
  }

  // The branch an if, ifdef, ifndef or elseif opens, when the lines around it
  // are read: taken, not taken, or (after a warning) none of the conditional.
  enum class Verdict { True, False, None };
  Verdict Condition(Key key, std::string_view rest, const std::string& file, int line) {
    // Comes before the split by key, so ifdef and ifndef lines are covered as well; their text is
    // never expanded.
    if (rest.find('`') != std::string_view::npos) {
      Warn(file, line, "command in backticks not run; conditional passed over");
      return Verdict::None;
    }
    if (key == Key::Ifdef || key == Key::Ifndef) {
      if (rest.empty() || SplitWords(rest).size() != 1) {
        Warn(file, line, "cannot read the condition " + Quoted(std::string(rest)) +
                             "; conditional passed over");
        return Verdict::None;
      }
      const bool defined = Lookup(std::string(rest)).has_value();
      // Comparing the two truth values serves both keywords: an undefined name under ifndef gives
      // false == false, hence True.
      return defined == (key == Key::Ifdef) ? Verdict::True : Verdict::False;
    }
    std::string expr;
    if (!Expand(rest, expr)) {
      Warn(file, line, "line too long once expanded; conditional passed over");
      return Verdict::None;
    }
    // Looks again because expansion can bring a backtick in, for instance from the environment. A
    // variable from Set cannot, since ReadFile drops a set line that holds one.
    if (expr.find('`') != std::string::npos) {
      Warn(file, line, "command in backticks not run; conditional passed over");
      return Verdict::None;
    }
    bool result = false;
    if (!Judge(expr, result)) {
      Warn(file, line, "cannot read the condition " + Quoted(expr) + "; conditional passed over");
      return Verdict::None;
    }
    return result ? Verdict::True : Verdict::False;
  }

  // A conditional line; false on a fault of the file's structure.
  bool Conditional(Key key, std::string_view rest, std::vector<Cond>& conds, const std::string& file,
                   int line) {
    // Only the innermost entry needs a look: its live flag already takes in the state of the
    // conditionals around it.
    const bool live = conds.empty() || conds.back().live;
    switch (key) {
      case Key::If:
      case Key::Ifdef:
      case Key::Ifndef: {
        // Starts as closed: with taken true and live false, no later elseif or else can open a
        // branch. That is what a conditional inside a skipped branch needs, and its condition is
        // never judged, so it cannot warn.
        Cond c{key == Key::If ? "if" : key == Key::Ifdef ? "ifdef" : "ifndef", line, live, true, false,
               false};
        if (live) {
          const Verdict v = Condition(key, rest, file, line);
          c.live = v == Verdict::True;
          // Only False leaves the way open for a later branch. None sets taken while live stays
          // false, which shuts the whole conditional.
          c.taken = v != Verdict::False;
        }
        conds.push_back(c);
        return true;
      }
      case Key::Elseif: {
        if (conds.empty()) return Fail(file, line, "elseif without if");
        Cond& c = conds.back();
        // Structure is checked in skipped branches too, so a misplaced elseif or else is an error
        // wherever it stands.
        if (c.sawElse) return Fail(file, line, "elseif after else");
        // Ends the branch before this line even when the new condition is not judged because a
        // branch was already taken.
        c.live = false;
        if (c.outerLive && !c.taken) {
          const Verdict v = Condition(key, rest, file, line);
          c.live = v == Verdict::True;
          c.taken = v != Verdict::False;
        }
        return true;
      }
      case Key::Else: {
        if (conds.empty()) return Fail(file, line, "else without if");
        Cond& c = conds.back();
        if (c.sawElse) return Fail(file, line, "else after else");
        c.sawElse = true;
        c.live = c.outerLive && !c.taken;
        c.taken = true;
        return true;
      }
      default:  // Endif
        if (conds.empty()) return Fail(file, line, "endif without if");
        conds.pop_back();
        return true;
    }
  }

  void Set(std::string_view text, const std::string& file, int line) {
    // The first '=' splits the line, so `a=b=c` gives a the value `b=c`. Without one, eq is npos,
    // the whole text is the name and the value is empty.
    const size_t eq = text.find('=');
    const std::string name(Trim(text.substr(0, eq)));
    const std::string value(eq == std::string_view::npos ? std::string_view() : Trim(text.substr(eq + 1)));
    if (name.empty()) return Warn(file, line, "set without a name; line passed over");
    std::string key = Folded(name);
    const auto it = vars_.find(key);
    const size_t old = it == vars_.end() ? 0 : key.size() + it->second.size();
    // The old entry is taken off before the new one is added, so a replacement is charged only for
    // its difference. With x=abc held (4 characters), x=abcde gives 4 - 4 + 1 + 5 = 6. varBytes_
    // includes old, so the unsigned subtraction cannot wrap. A refused set leaves the earlier
    // value in place.
    if (varBytes_ - old + key.size() + value.size() > kMaxVariableBytes) {
      return Warn(file, line, "variables would hold more than 1048576 characters; line passed over");
    }
    varBytes_ = varBytes_ - old + key.size() + value.size();
    vars_[std::move(key)] = value;
  }

  void Area(Key key, std::string_view text, const std::string& file, int line) {
    const std::vector<std::string_view> words = SplitWords(text);
    if (words.size() < 2 || Unquote(words[0]).empty() || Unquote(words[1]).empty()) {
      return Warn(file, line, "area without a tag and path; line passed over");
    }
    Options o;
    if (key == Key::EchoArea || key == Key::LocalArea) {
      ReadOptions(defaults_, 0, o);
    }
    Options own;
    ReadOptions(words, 2, own);
    // The line's own -b replaces kind and kindMissing together. With the defaults `-b` alone and
    // `-b Jam` on the line, the area is Jam and no kind is reported missing.
    if (own.hasKind) {
      o.hasKind = true;
      o.kindMissing = own.kindMissing;
      o.kind = own.kind;
    }
    // Passthrough can only be added: a line has no way to undo a -pass that came from the
    // defaults.
    o.pass = o.pass || own.pass;

    FidoArea a;
    a.storage = FidoArea::Storage::Msg;
    // The kind is judged before passthrough, so an unknown or missing kind drops the area even
    // when -pass is given.
    if (o.kindMissing) return Warn(file, line, "storage kind missing after -b; area passed over");
    if (o.hasKind) {
      if (SameNoCase(o.kind, "Squish")) {
        a.storage = FidoArea::Storage::Squish;
      } else if (SameNoCase(o.kind, "Jam")) {
        a.storage = FidoArea::Storage::Jam;
      } else if (!SameNoCase(o.kind, "Msg")) {
        return Warn(file, line,
                    "unknown storage kind " + Quoted(std::string(o.kind)) + "; area passed over");
      }
    }
    // Tag and path are copied out of the views here; the expanded text behind them is overwritten
    // by a later line.
    a.tag = Unquote(words[0]);
    a.path = Unquote(words[1]);
    if (o.pass || SameNoCase(a.path, "Passthrough")) {
      a.storage = FidoArea::Storage::Passthrough;
      a.path.clear();
    }
    a.kind = key == Key::EchoArea      ? FidoArea::Kind::Echo
             : key == Key::NetmailArea ? FidoArea::Kind::Net
                                       : FidoArea::Kind::Local;
    a.file = file;
    a.line = line;
    out_.areas.push_back(std::move(a));
  }

  void Defaults(std::string_view text) {
    // The text is copied first because defaults_ keeps views between lines, and the caller reuses
    // its buffer. The two members must change together, and new defaults replace the old ones
    // rather than add to them.
    defaultsText_.assign(text);
    defaults_ = SplitWords(defaultsText_);
    // OFF counts only as the sole word; with other words beside it, it is an ordinary option that
    // ReadOptions ignores.
    if (defaults_.size() == 1 && SameNoCase(defaults_[0], "OFF")) defaults_.clear();
  }

  // An include line's FILE: read in place; false on a fault.
  bool Include(const std::string& name, const std::string& file, int line) {
    if (++includes_ > kMaxIncludes) return Fail(file, line, "more than 1024 includes");
    platform::Env& env = platform::CurrentEnv();
    std::string found = name;
    std::unique_ptr<platform::TextReader> reader;
    const size_t slash = file.rfind('/');
    if (name[0] != '/' && slash != std::string::npos) {
      // The slash is kept: "cfg/main" including "areas" tries "cfg/areas". When the including
      // file's path has no slash, the name as given already means the same directory.
      const std::string beside = file.substr(0, slash + 1) + name;
      reader = env.OpenText(beside);
      if (reader) {
        found = beside;
      } else if (platform::LastError() != platform::IoErr::NotFound) {
        return Fail(file, line, "Error opening " + Quoted(name));
      }
    }
    if (!reader) reader = env.OpenText(name);
    if (!reader) return Fail(file, line, "Error opening " + Quoted(name));

    const std::string key = Normalized(found);
    bool loop = false;
    // Compared with the files now open, not with all that were read, so including one file twice
    // in succession is no loop.
    for (const std::string& k : openKeys_) loop = loop || k == key;
    // openFiles_ does not hold the new file yet, so 64 entries mean this would be the 65th. When
    // both conditions hold, the loop is the one reported.
    if (loop || openFiles_.size() >= kMaxOpenFiles) {
      std::string chain;
      for (const std::string& f : openFiles_) chain += Quoted(f) + " -> ";
      chain += Quoted(found);
      return Fail(file, line, (loop ? "include loop: " : "includes nested more than 64 deep: ") + chain);
    }
    return ReadFile(found, *reader);
  }

  // One value that is the rest of the line (LogFileDir, EchoTossLog, include).
  static std::string Value(std::string_view text) { return std::string(Unquote(Trim(text))); }

  bool ReadFile(const std::string& file, platform::TextReader& reader) {
    openFiles_.push_back(file);
    openKeys_.push_back(Normalized(file));
    std::vector<Cond> conds;
    std::string line;
    std::string expanded;
    int lineNo = 0;
    bool failed = false;
    while (NextLine(reader, line, failed)) {
      ++lineNo;
      const bool live = conds.empty() || conds.back().live;
      size_t start = 0;
      while (start < line.size() && IsBlank(line[start])) ++start;
      // Runs before the keyword is looked up and before the NUL test, so a comment line is dropped
      // whatever it holds.
      if (start == line.size() || line[start] == comment_) continue;
      if (line.find('\0') != std::string::npos) {
        if (live) Warn(file, lineNo, "NUL byte in line; line passed over");
        continue;
      }
      size_t end = start;
      while (end < line.size() && !IsBlank(line[end])) ++end;
      const Key key = Classify(std::string_view(line).substr(start, end - start));

      // Handled ahead of the comment cut below, which would otherwise swallow the argument of
      // `commentChar #` while # is in force.
      if (key == Key::CommentChar) {
        if (!live) continue;
        const std::vector<std::string_view> words = SplitWords(std::string_view(line).substr(end));
        if (words.empty() || words[0].size() != 1) {
          Warn(file, lineNo, "commentChar without a single character; line passed over");
        } else {
          comment_ = words[0][0];
        }
        continue;
      }
      // The comment character starts a comment after white space, outside quotes.
      size_t cut = line.size();
      bool quoted = false;
      // The keyword has at least one character, so end is at least 1 and line[i - 1] exists. In
      // `EchoArea a#b c # d` the first # has no blank before it and stays; the cut falls at the
      // second.
      for (size_t i = end; i < line.size(); ++i) {
        if (line[i] == comment_ && !quoted && IsBlank(line[i - 1]) &&
            (i + 1 == line.size() || IsBlank(line[i + 1]))) {
          cut = i;
          break;
        }
        if (line[i] == '"') quoted = !quoted;
      }
      const std::string_view rest = Trim(std::string_view(line).substr(end, cut - end));

      // Comes before the live test because conditionals in a skipped branch must still be pushed
      // and popped, or an inner endif would close the outer one.
      if (key == Key::If || key == Key::Ifdef || key == Key::Ifndef || key == Key::Elseif ||
          key == Key::Else || key == Key::Endif) {
        if (!Conditional(key, rest, conds, file, lineNo)) return false;
        continue;
      }
      if (!live) continue;
      // The range stops at cut, so a backtick in a trailing comment does no harm. Unused keywords
      // are checked as well, since Other is dropped only afterwards.
      if (std::string_view(line).substr(start, cut - start).find('`') != std::string_view::npos) {
        Warn(file, lineNo, "command in backticks not run; line passed over");
        continue;
      }
      if (key == Key::Other) continue;
      if (!Expand(rest, expanded)) {
        Warn(file, lineNo, "line too long once expanded; line passed over");
        continue;
      }
      if (expanded.find('`') != std::string::npos) {
        Warn(file, lineNo, "command in backticks not run; line passed over");
        continue;
      }
      switch (key) {
        case Key::Set:
          Set(expanded, file, lineNo);
          break;
        case Key::Include: {
          const std::string name = Value(expanded);
          if (name.empty()) {
            Warn(file, lineNo, "include without a file name; line passed over");
          } else if (!Include(name, file, lineNo)) {
            return false;
          }
          break;
        }
        case Key::LogFileDir:
        case Key::EchoTossLog: {
          std::string value = Value(expanded);
          // An empty value is not stored, so a value from an earlier line stays in force.
          if (value.empty()) {
            Warn(file, lineNo,
                 std::string(key == Key::LogFileDir ? "LogFileDir" : "EchoTossLog") +
                     " without a value; line passed over");
          } else {
            (key == Key::LogFileDir ? out_.logFileDir : out_.echoTossLog) = std::move(value);
          }
          break;
        }
        case Key::EchoAreaDefaults:
          Defaults(expanded);
          break;
        // Only the five area keywords get here; the other keys have a case above or left the loop
        // body earlier.
        default:
          Area(key, expanded, file, lineNo);
          break;
      }
    }
    // The line that failed was never counted, hence + 1. This test precedes the one for open
    // conditionals, because a file cut short by a read error would often seem to lack an endif.
    if (failed) return Fail(file, lineNo + 1, "Error reading " + Quoted(file));
    if (!conds.empty()) return Fail(file, conds.back().line, std::string(conds.back().word) + " without endif");
    // Popped only on success, which lets the same file be included again later. After a fault the
    // Reader reads no more, so the stacks may stay as they are.
    openFiles_.pop_back();
    openKeys_.pop_back();
    return true;
  }

  // Refers to the caller's string, as out_ does to the caller's result; both must outlive the
  // Reader.
  const std::string& module_;
  FidoConfig& out_;
  std::string error_;
  std::vector<std::string> openFiles_;  // as opened, from the top file
  std::vector<std::string> openKeys_;   // the same, Normalized
  int includes_ = 0;
  std::map<std::string, std::string> vars_;  // by the folded name
  // The sum of key and value sizes in vars_; Set is the only place that changes either, and it
  // keeps them in step.
  size_t varBytes_ = 0;
  char comment_ = '#';
  std::string defaultsText_;               // EchoAreaDefaults as expanded
  std::vector<std::string_view> defaults_;  // its words (into defaultsText_)
};

}  // namespace

// The Reader lives for this one call, so nothing carries over to the next. It writes into out as
// lines are read, which is why a failed run leaves a partial result. On success *error is emptied.
bool ReadFidoConfig(const std::string& path, const std::string& module, FidoConfig& out, std::string* error) {
  out = FidoConfig{};
  std::string why;
  const bool ok = Reader(module, out).Run(path, why);
  if (error != nullptr) *error = ok ? std::string() : why;
  return ok;
}

}  // namespace app
