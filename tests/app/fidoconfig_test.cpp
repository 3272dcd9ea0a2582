// The fidoconfig reader: the areas, values, warnings and errors that small
// configurations give, and a whole configuration of the kind sysops keep.
#include "app/fidoconfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "support/fault_env.h"
#include "support/tempdir.h"

namespace {

using namespace std::string_literals;
using app::FidoArea;
using app::FidoConfig;
using testsupport::TempDir;

// An environment of the test's own (no variable of the real one leaks in),
// and one file whose reading fails after some lines.
class ConfigEnv : public testsupport::FaultEnv {
 public:
  // Looked up with its exact spelling, so HOME and home are two variables here. The cases that
  // tell the environment's exact case from the reader's own any-case variables rest on this.
  std::map<std::string, std::string> vars;
  // Compared with the path exactly as the reader passes it, so it must be spelled the way the
  // reader builds it. Empty means that no file fails.
  std::string failingFile;
  // What can still be read from the failing file before the error comes. A last line without a
  // line end is allowed and makes the failure fall within that line.
  std::string failingText;

  // Never asks the base class, so a variable that is not in vars is unset even if the real
  // environment has it. A variable held with an empty value is still set: it gives an empty
  // string, not nullopt.
  std::optional<std::string> GetEnv(const char* name) override {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }

  // The failing file is served from memory, whatever is on disk under that name. Every other path
  // goes to the base class, where the faults registered with Add take effect.
  std::unique_ptr<platform::TextReader> OpenText(const std::string& path) override {
    if (!failingFile.empty() && path == failingFile) return std::make_unique<FailingReader>(failingText);
    return FaultEnv::OpenText(path);
  }

 private:
  // Gives its text line by line, then fails as a read error does.
  class FailingReader : public platform::TextReader {
   public:
    explicit FailingReader(std::string text) : text_(std::move(text)) {}
    // Gives at most maxChars characters for each call and keeps the line end. With maxChars 2 the
    // text "abc\n" comes as "ab" and then "c\n", so a caller must join pieces until it sees a line
    // end.
    bool ReadLine(std::string& line, size_t maxChars) override {
      line.clear();
      while (at_ < text_.size() && line.size() < maxChars) {
        line += text_[at_++];
        if (line.back() == '\n') return true;
      }
      // Text without a line end is handed over as a success first, and only the next call fails.
      // "EchoArea A a" therefore gives true once, then false.
      if (!line.empty()) return true;
      // Set just before returning false, so that the end of the text counts as a failed read and
      // not as the plain end of the file.
      platform::SetLastError(platform::IoErr::Other);
      return false;
    }

   private:
    std::string text_;
    // Place of the next character to give. It is kept between calls, which is what lets a long
    // line go on where the last piece stopped.
    size_t at_ = 0;
  };
};

using Files = std::vector<std::pair<std::string, std::string>>;

// Replaces every occurrence from left to right. The from text must not be empty, for an empty one
// is found at every place and the loop would not end.
std::string Replaced(std::string s, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that itself contains the searched
  // text is not replaced again and cannot loop for ever.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// One area as the expectations write it: kind|tag|storage|path|file:line.
std::string Show(const FidoArea& a) {
  // Indexed by the number of the enumerator, so the order here must follow that of the area kinds.
  // A kind added to the enumeration needs an entry here, or the index runs past the end.
  static const char* const kKinds[] = {"E", "N", "L"};
  // Bound to the order of the storage kinds in the same way.
  static const char* const kStorages[] = {"msg", "squish", "jam", "pass"};
  // A passthrough area has an empty path in the expectations, which shows as two bars side by
  // side: "E|P1|pass||main.cfg:4".
  return std::string(kKinds[static_cast<int>(a.kind)]) + "|" + a.tag + "|" +
         kStorages[static_cast<int>(a.storage)] + "|" + a.path + "|" + a.file + ":" +
         std::to_string(a.line);
}

// Keeps the order of the areas, so comparing the result also checks that they come in the order in
// which they were read.
std::vector<std::string> Shown(const FidoConfig& c) {
  std::vector<std::string> out;
  for (const FidoArea& a : c.areas) out.push_back(Show(a));
  return out;
}

// An aggregate filled by position. The fields from warnings on have defaults, so a case can stop
// early, but one that needs a later field must write {} for those between.
struct Case {
  const char* name;
  // The others are there to be included, or to be wrongly picked up if the lookup goes astray.
  Files files;  // the first is the one read
  // In the form that Show gives. Run puts the directory in for "{D}". For a read that fails, these
  // are the areas found before the error.
  std::vector<std::string> areas;
  // Compared as written: "{D}" is not replaced here, unlike in the areas and the error.
  std::vector<std::string> warnings = {};
  std::string error = {};  // empty: the read succeeds
  // Variables set for this case alone. "{D}" is replaced in the values but not in the names.
  std::map<std::string, std::string> env = {};
  // This and the next field are compared in every case, so leaving them empty asserts that the
  // configuration set neither.
  std::string logFileDir = {};
  std::string echoTossLog = {};
};

// Each case runs in a fresh directory that is also the current directory, so
// that the file names in the texts are the short relative ones.
class FidoConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be saved before the change of directory, or TearDown would have nothing to go back to.
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // Leaves the temporary directory while it still exists: dir_ is destroyed with the fixture,
  // after this. Later tests in the same process then start from the usual directory.
  void TearDown() override { std::filesystem::current_path(previous_); }

  // Writes the files; "{D}" in a file stands for the directory.
  void Write(const Files& files) {
    for (const auto& [name, text] : files) {
      const std::filesystem::path p = dir_.path() / name;
      // Makes the directories that a name such as "conf/areas.cfg" needs. For a plain name the
      // parent is the test directory, which is already there.
      std::filesystem::create_directories(p.parent_path());
      testsupport::WriteFile(p.string(), Replaced(text, "{D}", dir()));
    }
  }
  std::string dir() const { return dir_.path().string(); }

  // Runs the cases one after another in the same directory. The checks are EXPECT ones, so a case
  // that fails does not keep the later ones from running, and the trace gives its name.
  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The relative names work because SetUp made the test directory the current one. Only the
      // files that a case lists are removed; directories made for them, such as conf, stay until
      // the test ends. Removing a name that does not exist is no error.
      for (const auto& [name, text] : c.files) std::filesystem::remove_all(name);
      Write(c.files);
      // Without this a case would see the variables of the one before it.
      env_.vars.clear();
      for (const auto& [k, v] : c.env) env_.vars[k] = Replaced(v, "{D}", dir());
      FidoConfig out;
      // A value that no case expects. A read that succeeds must therefore empty the error string
      // and not merely leave it alone.
      std::string error = "unchanged";
      const bool ok = app::ReadFidoConfig(c.files[0].first, "brackwen", out, &error);
      // A case with an expected error must fail, and one without must succeed; there is no
      // separate field for the outcome.
      EXPECT_EQ(ok, c.error.empty());
      EXPECT_EQ(error, Replaced(c.error, "{D}", dir()));
      std::vector<std::string> areas;
      for (const std::string& a : c.areas) areas.push_back(Replaced(a, "{D}", dir()));
      // Checked for failed reads too: areas read before the error must still be in the result.
      EXPECT_EQ(Shown(out), areas);
      EXPECT_EQ(out.warnings, c.warnings);
      EXPECT_EQ(out.logFileDir, c.logFileDir);
      EXPECT_EQ(out.echoTossLog, c.echoTossLog);
      for (const auto& [name, text] : c.files) std::filesystem::remove_all(name);
    }
  }

  TempDir dir_;
  // Must be declared before use_, which refers to it. Members are destroyed in reverse order, so
  // use_ lets go of the environment while it still exists.
  ConfigEnv env_;
  testsupport::ScopedEnv use_{env_};

 private:
  std::filesystem::path previous_;
};


// A comment character counts only when it stands by itself, at the start of a line or after white
// space. So "b#c" is a path, and "#x -b jam" still gives a jam area, while a lone # before -b jam
// leaves the area at msg.
TEST_F(FidoConfigTest, LinesKeywordsAndComments) {
  // Far longer than a usual line, so that a reader which took one piece from ReadLine for a whole
  // line would lose the -b option behind the path.
  const std::string longPath(10000, 'p');
  // Two texts need care in C++. The one with NUL bytes carries the s suffix, since a plain literal
  // would end at the first NUL when made into a string. The Ctrl-Z literal is split in two because
  // \x1A followed by E would be read as one longer hexadecimal escape.
  const std::vector<Case> cases = {
      {"every area keyword, in any case, after leading white space",
       {{"main.cfg",
         "echoarea A a\n  ECHOAREA B b -b squish\n\tEchoArea C c -B JAM\nNETMAILAREA N n\n"
         "netarea N2 n2\nLocalArea L l\nbadarea BAD bad\n \t DUPEAREA DUP dup\n"}},
       {"E|A|msg|a|main.cfg:1", "E|B|squish|b|main.cfg:2", "E|C|jam|c|main.cfg:3",
        "N|N|msg|n|main.cfg:4", "N|N2|msg|n2|main.cfg:5", "L|L|msg|l|main.cfg:6",
        "L|BAD|msg|bad|main.cfg:7", "L|DUP|msg|dup|main.cfg:8"}},
      {"comment lines, and a comment character between white space outside quotes",
       {{"main.cfg",
         "# EchoArea X x\n   # EchoArea Y y\nEchoArea A a # -b Squish\nEchoArea B b#c -b#x\n"
         "EchoArea C c -b Jam #\nEchoArea D \"d # e\" -d \"x # y\" -b squish\n"
         "EchoArea E e\t#\t-b jam\n#\nEchoArea F f #x -b jam\n"}},
       {"E|A|msg|a|main.cfg:3", "E|B|msg|b#c|main.cfg:4", "E|C|jam|c|main.cfg:5",
        "E|D|squish|d # e|main.cfg:6", "E|E|msg|e|main.cfg:7", "E|F|jam|f|main.cfg:9"}},
      {"commentChar changes the comment character from the next line on",
       {{"main.cfg",
         "commentChar ;\n; EchoArea X x\n# an unknown keyword now\nEchoArea A a ; -b squish\n"
         "EchoArea B b # -b squish\ncommentChar #\nEchoArea C c # -b squish\nEchoArea D d ; -b jam\n"
         "commentChar ;;\ncommentChar\n  commentChar #\n"}},
       {"E|A|msg|a|main.cfg:4", "E|B|squish|b|main.cfg:5", "E|C|msg|c|main.cfg:7",
        "E|D|jam|d|main.cfg:8"},
       {"\"main.cfg\", line 9: commentChar without a single character; line passed over",
        "\"main.cfg\", line 10: commentChar without a single character; line passed over"}},
      {"CR LF line ends, a long line read whole, a last line without a line end",
       {{"main.cfg", "EchoArea A a -b squish\r\nEchoArea LONG " + longPath + " -b jam\r\nEchoArea Z z"}},
       {"E|A|squish|a|main.cfg:1", "E|LONG|jam|" + longPath + "|main.cfg:2", "E|Z|msg|z|main.cfg:3"}},
      {"a Ctrl-Z byte ends the file",
       {{"main.cfg", "EchoArea A a\n\x1A" "EchoArea B b\n"}},
       {"E|A|msg|a|main.cfg:1"}},
      {"a line with a NUL byte is passed over; in silence when not read, or a comment",
       {{"main.cfg",
         "EchoArea A a\0b\nEchoArea B b\nif 1==2\nEchoArea X x\0\nendif\n# a comment \0\n"s}},
       {"E|B|msg|b|main.cfg:2"},
       {"\"main.cfg\", line 1: NUL byte in line; line passed over"}},
      {"other keywords are passed over in silence",
       {{"main.cfg",
         "Address 2:5020/1\nSysop Some One\nLink Uplink\n  Aka 2:5020/2\nRoute crash 2:5020/2 *\n"
         "EchoAreas x y\nEchoArea A a\nEchoAreaX B b\n"}},
       {"E|A|msg|a|main.cfg:7"}},
  };
  // In the commentChar case the two faulty lines, ";;" and the one without a value, leave the
  // character as it was and only give a warning each.
  Run(cases);
}

// A relative name is tried beside the including file first, then in the current directory. The
// area then carries the path at which the file was found: more.cfg named in conf/areas.cfg shows
// as conf/more.cfg, but other.cfg, found only in the current directory, shows as other.cfg.
TEST_F(FidoConfigTest, Includes) {
  // A loop means a file that is still being read further up, so including abs.cfg twice in a row
  // is allowed. The spelling does not hide a loop: conf/../main.cfg is recognized as main.cfg.
  const std::vector<Case> cases = {
      {"read in place, first from the including file's directory",
       {{"main.cfg", "EchoArea A a\ninclude conf/areas.cfg\nEchoArea D d\n"},
        {"conf/areas.cfg", "EchoArea B b\n include more.cfg\n"},
        {"conf/more.cfg", "EchoArea C c\n"},
        {"more.cfg", "EchoArea WRONG w\n"}},
       {"E|A|msg|a|main.cfg:1", "E|B|msg|b|conf/areas.cfg:1", "E|C|msg|c|conf/more.cfg:1",
        "E|D|msg|d|main.cfg:3"}},
      {"then from the current directory",
       {{"main.cfg", "include conf/areas.cfg\n"},
        {"conf/areas.cfg", "include other.cfg\n"},
        {"other.cfg", "EchoArea O o\n"}},
       {"E|O|msg|o|other.cfg:1"}},
      {"a quoted name, an absolute name, a name from a variable, the same file twice",
       {{"main.cfg", "include \"my areas.cfg\"\ninclude {D}/abs.cfg\ninclude [CONF]/abs.cfg\n"},
        {"my areas.cfg", "EchoArea Q q\n"},
        {"abs.cfg", "EchoArea ABS abs\n"}},
       {"E|Q|msg|q|my areas.cfg:1", "E|ABS|msg|abs|{D}/abs.cfg:1", "E|ABS|msg|abs|{D}/abs.cfg:1"},
       {},
       {},
       {{"CONF", "{D}"}}},
      {"include without a name",
       {{"main.cfg", "include\ninclude \"\"\nEchoArea A a\n"}},
       {"E|A|msg|a|main.cfg:3"},
       {"\"main.cfg\", line 1: include without a file name; line passed over",
        "\"main.cfg\", line 2: include without a file name; line passed over"}},
      {"an include that cannot be opened",
       {{"main.cfg", "EchoArea A a\ninclude conf/a.cfg\nEchoArea B b\n"}, {"conf/a.cfg", "include x.cfg\n"}},
       {"E|A|msg|a|main.cfg:1"},
       {},
       "\"conf/a.cfg\", line 1: Error opening \"x.cfg\""},
      {"an include that is a directory",
       {{"main.cfg", "include conf\n"}, {"conf/a.cfg", ""}},
       {},
       {},
       "\"main.cfg\", line 1: Error opening \"conf\""},
      {"a file that includes itself",
       {{"main.cfg", "EchoArea A a\ninclude ./main.cfg\n"}},
       {"E|A|msg|a|main.cfg:1"},
       {},
       "\"main.cfg\", line 2: include loop: \"main.cfg\" -> \"./main.cfg\""},
      {"a loop through other files",
       {{"main.cfg", "include conf/a.cfg\n"},
        {"conf/a.cfg", "include b.cfg\n"},
        {"conf/b.cfg", "\n\ninclude ../main.cfg\n"}},
       {},
       {},
       "\"conf/b.cfg\", line 3: include loop: \"main.cfg\" -> \"conf/a.cfg\" -> \"conf/b.cfg\" -> "
       "\"conf/../main.cfg\""},
  };
  // An error stands at the include line of the including file. A failed opening quotes the name as
  // written there, while a loop lists the paths as they were joined.
  Run(cases);
}

// A name in brackets is looked up among the set variables in any case, then in the environment in
// exact case, then among the predefined names. After "set home=/h" the name [HOME] gives /h,
// although the environment still says /home/fido. An unknown name stays in the text, brackets
// included.
TEST_F(FidoConfigTest, VariablesAndExpansion) {
  // To trace the single pass: A is unknown while it is being set, so its value is "[A]x", and B
  // becomes that plus y, "[A]xy". T1 shows just this, as the inserted text is not looked at again.
  // The second setting of S puts "[S][S]" in twice, giving four, not an endless growth.
  const std::vector<Case> cases = {
      {"set and [NAME], names in any case, empty values",
       {{"main.cfg",
         "set BASE=/var/spool/fido\nset  Tag = ECHO1 \nEchoArea [tag] [BASE]/echo1\nset EMPTY\n"
         "set EMPTY2=\nEchoArea E2 x[EMPTY][empty2]y\nset Q=\"a b\"\nEchoArea E3 [Q]\n"}},
       {"E|ECHO1|msg|/var/spool/fido/echo1|main.cfg:3", "E|E2|msg|xy|main.cfg:6",
        "E|E3|msg|a b|main.cfg:8"}},
      {"variables, then the environment (exact case), then the predefined names; unknown names stay",
       {{"main.cfg",
         "EchoArea A [HOME]/a\nEchoArea A2 [home]/a\nset home=/h\nEchoArea B [HOME]/b\n"
         "EchoArea C [OS]-[module]-[Version]-[MODULE]\nEchoArea D [NOPE]/[]/[[home]]/[x\n"}},
       {"E|A|msg|/home/fido/a|main.cfg:1", "E|A2|msg|[home]/a|main.cfg:2",
        "E|B|msg|/h/b|main.cfg:4",
        std::string("E|C|msg|fromenv-brackwen-") + app::kVersion + "-brackwen|main.cfg:5",
        "E|D|msg|[NOPE]/[]/[/h]/[x|main.cfg:6"},
       {},
       {},
       {{"HOME", "/home/fido"}, {"OS", "fromenv"}}},
      {"[OS] is UNIX",
       {{"main.cfg", "EchoArea A [os]\n"}},
       {"E|A|msg|UNIX|main.cfg:1"}},
      {"one pass: a value is expanded when it is set, and never again",
       {{"main.cfg",
         "set A=[A]x\nset B=[A]y\nEchoArea T1 [B]\nset C=[D]\nset D=d\nEchoArea T2 [C]/[D]\n"
         "set S=[S][S]\nset S=[S][S]\nEchoArea T3 [S]\n"}},
       {"E|T1|msg|[A]xy|main.cfg:3", "E|T2|msg|[D]/d|main.cfg:6", "E|T3|msg|[S][S][S][S]|main.cfg:9"}},
      {"set without a name",
       {{"main.cfg", "set\nset =x\nset  = \n"}},
       {},
       {"\"main.cfg\", line 1: set without a name; line passed over",
        "\"main.cfg\", line 2: set without a name; line passed over",
        "\"main.cfg\", line 3: set without a name; line passed over"}},
      {"LogFileDir and EchoTossLog: expanded, unquoted, the last one counts",
       {{"main.cfg",
         "LogFileDir /var/log/old\nLogFileDir [HOME]/log\nEchoTossLog \"/var/spool/my toss.log\"\n"
         "LogFileDir\nEchoTossLog \"\"\n"}},
       {},
       {"\"main.cfg\", line 4: LogFileDir without a value; line passed over",
        "\"main.cfg\", line 5: EchoTossLog without a value; line passed over"},
       {},
       {{"HOME", "/home/fido"}},
       "/home/fido/log",
       "/var/spool/my toss.log"},
      {"variables, the comment character and the area defaults carry across includes",
       {{"main.cfg", "include d.cfg\nEchoArea A [P]/a ; comment\n"},
        {"d.cfg", "set P=/x\ncommentChar ;\nEchoAreaDefaults -b jam\n"}},
       {"E|A|jam|/x/a|main.cfg:2"}},
  };
  // In the last case nothing is undone at the end of d.cfg: its variable, its comment character
  // and its defaults all act on the next line of main.cfg.
  Run(cases);
}

TEST_F(FidoConfigTest, ExpansionBounds) {
  // 16 variables of 65,536 characters (name and value) fill the room for
  // variables exactly; one more character does not fit until a value shrinks.
  std::string fill;
  // Each line stores one character of name and 65535 of value, 65536 together, and sixteen of them
  // make 1048576. Setting Q to x needs two more and is refused, so [Q] stays as text. Emptying A
  // frees 65535, and the same line then fits.
  for (char name = 'A'; name <= 'P'; ++name) fill += std::string("set ") + name + "=" + std::string(65535, 'v') + "\n";
  // One [W] puts in 65536 characters, which is just allowed; two would put in 131072. The area
  // line is then passed over, and an if line of that kind takes neither its own branch nor the
  // else.
  const std::string wide(65536, 'w');
  const std::vector<Case> cases = {
      {"variables hold at most 1048576 characters",
       {{"main.cfg", fill + "set Q=x\nEchoArea T1 t[Q]\nset A=\nset Q=x\nEchoArea T2 t[Q]\n"}},
       {"E|T1|msg|t[Q]|main.cfg:18", "E|T2|msg|tx|main.cfg:21"},
       {"\"main.cfg\", line 17: variables would hold more than 1048576 characters; line passed over"}},
      {"expansion adds at most 65536 characters to a line",
       {{"main.cfg",
         "set W=" + wide + "\nEchoArea T1 [W]\nEchoArea T2 [W][W]\nif [W][W]==x\nEchoArea X x\n"
         "else\nEchoArea Y y\nendif\n"}},
       {"E|T1|msg|" + wide + "|main.cfg:2"},
       {"\"main.cfg\", line 3: line too long once expanded; line passed over",
        "\"main.cfg\", line 4: line too long once expanded; conditional passed over"}},
  };
  Run(cases);
}

// Only the first branch that holds is taken, so "elseif 1==1" after a taken branch gives nothing.
// A condition that cannot be judged is not the same as a false one: its else branch is not taken
// either.
TEST_F(FidoConfigTest, Conditionals) {
  // In the branch not taken, a missing include, backticks, an unknown storage kind and a NUL byte
  // cause neither an error nor a warning. Conditionals there are still counted, so the inner else
  // does not end the outer if. That "ifndef V" holds afterwards shows that the set line had no
  // effect.
  const std::vector<Case> cases = {
      {"if, if not, elseif, else on [OS] and [module]; quotes; case ignored",
       {{"main.cfg",
         "if [OS]==UNIX\nEchoArea A a\nelse\nEchoArea X x\nendif\n"              // 1-5
         "if \"[module]\" == \"Brackwen\"\nEchoArea B b\nendif\n"                // 6-8
         "IF NOT [module]==other\nEchoArea C c\nEndIf\n"                         // 9-11
         "if [module]!=brackwen\nEchoArea X2 x\nelseif [OS]==dos\nEchoArea X3 x\n"  // 12-15
         "elseif \"[OS]\"!=\"\"\nEchoArea D d\nelseif 1==1\nEchoArea X4 x\nelse\nEchoArea X5 x\nendif\n"
         "if \"a b\"==\"A B\"\nEchoArea E e\nendif\n"                            // 23-25
         "if \"\"==\"\"\nEchoArea F f\nendif\n"                                  // 26-28
         "if 1==2\nelseif not 1==2\nEchoArea G g\nendif\n"}},                    // 29-32
       {"E|A|msg|a|main.cfg:2", "E|B|msg|b|main.cfg:7", "E|C|msg|c|main.cfg:10",
        "E|D|msg|d|main.cfg:17", "E|E|msg|e|main.cfg:24", "E|F|msg|f|main.cfg:27",
        "E|G|msg|g|main.cfg:31"}},
      {"a branch not taken is passed over entirely; conditionals nest",
       {{"main.cfg",
         "if 1==2\n  include missing.cfg\n  set V=bad\n  EchoArea X `touch ran`\n"
                     "  EchoArea Y y -b Foo\n  LogFileDir /nope\n  commentChar ;\n  if 1==1\n"
                     "    EchoArea Z z\n  else\n    EchoArea Z2 z\n  endif\n  EchoArea NUL \0\n"
                     "else\n  if 1==1\n    ifndef V\n      EchoArea A [V] ; x\n    endif\n  endif\nendif\n"s}},
       {"E|A|msg|[V]|main.cfg:17"}},
      {"ifdef and ifndef: variables, the environment, the predefined names",
       {{"main.cfg",
         "set MINE\nifdef MINE\nEchoArea A a\nendif\nifdef mine\nEchoArea B b\nendif\n"  // 1-7
         "ifdef FIDOHOME\nEchoArea C c\nendif\nifndef NOTSET\nEchoArea D d\nendif\n"   // 8-13
         "ifdef module\nEchoArea E e\nendif\nifdef NOTSET\nEchoArea X x\nelse\nEchoArea F f\nendif\n"
         "ifndef MINE\nEchoArea X2 x\nendif\nifdef fidohome\nEchoArea X3 x\nendif\n"}},
       {"E|A|msg|a|main.cfg:3", "E|B|msg|b|main.cfg:6", "E|C|msg|c|main.cfg:9",
        "E|D|msg|d|main.cfg:12", "E|E|msg|e|main.cfg:15", "E|F|msg|f|main.cfg:20"},
       {},
       {},
       {{"FIDOHOME", "/f"}}},
      {"a conditional that cannot be judged takes none of its branches",
       {{"main.cfg",
         "if [OS]\nEchoArea X1 x\nelse\nEchoArea X2 x\nendif\n"            // 1-5
         "if a==b==c\nelse\nEchoArea X3 x\nendif\n"                          // 6-9
         "if \"a==b\nelse\nEchoArea X4 x\nendif\n"                           // 10-13
         "ifdef A B\nelse\nEchoArea X5 x\nendif\n"                           // 14-17
         "ifndef\nEchoArea X6 x\nendif\n"                                    // 18-20
         "if 1==2\nelseif nonsense\nEchoArea X7 x\nelse\nEchoArea X8 x\nendif\n"  // 21-26
         "if `uname`==Linux\nEchoArea X9 x\nelse\nEchoArea X10 x\nendif\n"  // 27-31
         "if\nelse\nEchoArea X11 x\nendif\n"                                 // 32-35
         "EchoArea A a\n"}},
       {"E|A|msg|a|main.cfg:36"},
       {"\"main.cfg\", line 1: cannot read the condition \"UNIX\"; conditional passed over",
        "\"main.cfg\", line 6: cannot read the condition \"a==b==c\"; conditional passed over",
        "\"main.cfg\", line 10: cannot read the condition \"\"a==b\"; conditional passed over",
        "\"main.cfg\", line 14: cannot read the condition \"A B\"; conditional passed over",
        "\"main.cfg\", line 18: cannot read the condition \"\"; conditional passed over",
        "\"main.cfg\", line 22: cannot read the condition \"nonsense\"; conditional passed over",
        "\"main.cfg\", line 27: command in backticks not run; conditional passed over",
        "\"main.cfg\", line 32: cannot read the condition \"\"; conditional passed over"}},
  };
  // The quoted condition is the expanded one: "if [OS]" is reported as "UNIX". When an elseif
  // cannot be judged after a false if, the branches that follow it are dropped as well.
  Run(cases);
}

// Unlike a condition that cannot be judged, a broken structure ends the read with an error. Areas
// found before it stay in the result.
TEST_F(FidoConfigTest, ConditionalStructureErrors) {
  // Each file must balance its own conditionals. An endif in an include cannot close an if of the
  // including file, and an if left open in an include is an error at that file's end, before the
  // next line of the including file could close it.
  const std::vector<Case> cases = {
      {"endif without if", {{"main.cfg", "EchoArea A a\nendif\nEchoArea B b\n"}}, {"E|A|msg|a|main.cfg:1"}, {},
       "\"main.cfg\", line 2: endif without if"},
      {"else without if", {{"main.cfg", "else\n"}}, {}, {}, "\"main.cfg\", line 1: else without if"},
      {"elseif without if", {{"main.cfg", "if 1==1\nendif\nelseif 1==1\n"}}, {}, {},
       "\"main.cfg\", line 3: elseif without if"},
      {"else after else", {{"main.cfg", "if 1==1\nelse\nelse\nendif\n"}}, {}, {},
       "\"main.cfg\", line 3: else after else"},
      {"elseif after else", {{"main.cfg", "if 1==2\nelse\nelseif 1==1\nendif\n"}}, {}, {},
       "\"main.cfg\", line 3: elseif after else"},
      {"if without endif: the innermost one left open",
       {{"main.cfg", "if 1==1\nif 2==2\nendif\nEchoArea A a\n"}}, {"E|A|msg|a|main.cfg:4"}, {},
       "\"main.cfg\", line 1: if without endif"},
      {"ifdef without endif, in a branch not taken",
       {{"main.cfg", "if 1==2\nifdef X\nendif\nifndef Y\n"}}, {}, {},
       "\"main.cfg\", line 4: ifndef without endif"},
      {"an endif in an include does not close an if of the file that includes it",
       {{"main.cfg", "if 1==1\ninclude a.cfg\n"}, {"a.cfg", "EchoArea A a\nendif\n"}},
       {"E|A|msg|a|a.cfg:1"}, {}, "\"a.cfg\", line 2: endif without if"},
      {"an if left open at the end of an include",
       {{"main.cfg", "include a.cfg\nendif\n"}, {"a.cfg", "\nifdef X\n"}}, {}, {},
       "\"a.cfg\", line 2: ifdef without endif"},
  };
  // The error for a missing endif gives the keyword and the line of the innermost one still open,
  // even when that one stands in a branch not taken.
  Run(cases);
}

// The last -b on a line counts, so "-b Jam -b squish" gives squish. Passthrough, as the path or as
// -pass, overrules a known kind wherever it stands, and the path is then dropped. An unknown kind
// after -b still loses the area, even a passthrough one.
TEST_F(FidoConfigTest, AreaLines) {
  // A quoted value is one word, so -b jam or -pass within a description does nothing. A quote that
  // is never closed takes in the rest of the line, which is why area C stays msg.
  const std::vector<Case> cases = {
      {"storage kinds and passthrough areas",
       {{"main.cfg",
         "EchoArea A a -b msg\nEchoArea B b -b SQUISH\nEchoArea C c -b Jam -b squish\n"
         "EchoArea P1 Passthrough\nEchoArea P2 PASSTHROUGH -b squish\nEchoArea P3 /some/path -pass\n"
         "EchoArea P4 p -PASS -b jam\nNetmailArea N passthrough\nEchoArea Q \"/my dir/q\" -b \"jam\"\n"
         "EchoArea \"R\" r\n"}},
       {"E|A|msg|a|main.cfg:1", "E|B|squish|b|main.cfg:2", "E|C|squish|c|main.cfg:3",
        "E|P1|pass||main.cfg:4", "E|P2|pass||main.cfg:5", "E|P3|pass||main.cfg:6",
        "E|P4|pass||main.cfg:7", "N|N|pass||main.cfg:8", "E|Q|jam|/my dir/q|main.cfg:9",
        "E|R|msg|r|main.cfg:10"}},
      {"options with quoted values and links are passed over",
       {{"main.cfg",
         "EchoArea A a -d \"a description -b jam\" -b squish 1:2/3 2:3/4.5\n"
         "EchoArea B b -a 1:2/3 -g G -p 30 -$m 500 -dupeCheck move -d \"x -pass y\" 1:2/4\n"
         "EchoArea C c -d \"unterminated -b jam\n"}},
       {"E|A|squish|a|main.cfg:1", "E|B|msg|b|main.cfg:2", "E|C|msg|c|main.cfg:3"}},
      {"an unknown or missing kind, a missing path",
       {{"main.cfg",
         "EchoArea A a -b Hudson\nEchoArea B b -b\nEchoArea C\nEchoArea\nEchoArea D \"\"\n"
         "LocalArea L l -b jam\nEchoArea P passthrough -b Passthrough\nEchoArea \"\" e\n"}},
       {"L|L|jam|l|main.cfg:6"},
       {"\"main.cfg\", line 1: unknown storage kind \"Hudson\"; area passed over",
        "\"main.cfg\", line 2: storage kind missing after -b; area passed over",
        "\"main.cfg\", line 3: area without a tag and path; line passed over",
        "\"main.cfg\", line 4: area without a tag and path; line passed over",
        "\"main.cfg\", line 5: area without a tag and path; line passed over",
        "\"main.cfg\", line 7: unknown storage kind \"Passthrough\"; area passed over",
        "\"main.cfg\", line 8: area without a tag and path; line passed over"}},
      {"EchoAreaDefaults: echo and local areas only, the line's option wins, OFF ends them",
       {{"main.cfg",
         "EchoAreaDefaults -b Squish -d \"default -b jam\" -g A\nEchoArea A a\nEchoArea B b -b Jam\n"  // 1-3
         "LocalArea L l\nNetmailArea N n\nBadArea BAD bad\nDupeArea DUP dup\n"                    // 4-7
         "EchoAreaDefaults -pass\nEchoArea P p -b jam\nEchoAreaDefaults off\nEchoArea C c\n"      // 8-11
         "EchoAreaDefaults -b Foo\nEchoArea D d\nEchoArea E e -b msg\nEchoAreaDefaults -b\n"      // 12-15
         "EchoArea F f\nset KIND=jam\nEchoAreaDefaults -b [KIND]\nEchoArea G g\nEchoAreaDefaults\n"  // 16-20
         "EchoArea H h\n"}},
       {"E|A|squish|a|main.cfg:2", "E|B|jam|b|main.cfg:3", "L|L|squish|l|main.cfg:4",
        "N|N|msg|n|main.cfg:5", "L|BAD|msg|bad|main.cfg:6", "L|DUP|msg|dup|main.cfg:7",
        "E|P|pass||main.cfg:9", "E|C|msg|c|main.cfg:11", "E|E|msg|e|main.cfg:14",
        "E|G|jam|g|main.cfg:19", "E|H|msg|h|main.cfg:21"},
       {"\"main.cfg\", line 13: unknown storage kind \"Foo\"; area passed over",
        "\"main.cfg\", line 16: storage kind missing after -b; area passed over"}},
  };
  // Defaults are judged where they are used: "EchoAreaDefaults -b Foo" gives no warning itself,
  // area D does, and area E escapes with its own -b msg. BadArea and DupeArea show as L but do not
  // take the defaults, unlike LocalArea. A default -pass beats the -b jam of area P, and an empty
  // EchoAreaDefaults ends the defaults just as OFF does.
  Run(cases);
}

// No command is ever run: the files the commands would make never appear.
TEST_F(FidoConfigTest, BackticksAreNeverRun) {
  // Each command would make a file with a number of its own, so one that ran could be told from
  // the others. The fourth stands in a comment and must not even give a warning.
  Write({{"main.cfg",
          "set X=`touch ran1`\nEchoArea A `touch ran2`\nUnknownKeyword `touch ran3`\n"
          "EchoArea B b # `touch ran4`\nEchoArea C [CMD]\nEchoArea D d\nLogFileDir `touch ran6`\n"
          "include `touch ran7`\n`uname`\n"}});
  // Here the backticks come into the line only through [CMD], so the check has to be made on the
  // expanded text and not on the line as read.
  env_.vars["CMD"] = "`touch ran5`";
  FidoConfig out;
  std::string error;
  // Backticks cost only their own line: even the include written with them is a warning, not a
  // failed read. The later checks make sense only if the read succeeded, hence ASSERT.
  ASSERT_TRUE(app::ReadFidoConfig("main.cfg", "brackwen", out, &error)) << error;
  EXPECT_EQ(Shown(out), (std::vector<std::string>{"E|B|msg|b|main.cfg:4", "E|D|msg|d|main.cfg:6"}));
  const std::string text = "; line passed over";
  // The unknown keyword is in this list although unknown keywords are otherwise passed over in
  // silence: backticks are reported whatever the line is for.
  EXPECT_EQ(out.warnings, (std::vector<std::string>{
                              "\"main.cfg\", line 1: command in backticks not run" + text,
                              "\"main.cfg\", line 2: command in backticks not run" + text,
                              "\"main.cfg\", line 3: command in backticks not run" + text,
                              "\"main.cfg\", line 5: command in backticks not run" + text,
                              "\"main.cfg\", line 7: command in backticks not run" + text,
                              "\"main.cfg\", line 8: command in backticks not run" + text,
                              "\"main.cfg\", line 9: command in backticks not run" + text,
                          }));
  EXPECT_EQ(out.logFileDir, "");
  // A command would run in the current directory, which is this test's own, so its file would
  // appear right here.
  for (int i = 1; i <= 7; ++i) EXPECT_FALSE(std::filesystem::exists("ran" + std::to_string(i))) << i;
}

TEST_F(FidoConfigTest, TopFile) {
  // The result is filled with old contents first. They must be gone even when the file cannot be
  // opened, so the clearing has to come before the opening.
  FidoConfig out;
  out.areas.push_back({});
  out.warnings.push_back("old");
  out.logFileDir = "old";
  std::string error;
  EXPECT_FALSE(app::ReadFidoConfig("nope.cfg", "brackwen", out, &error));
  // There is no file and line in front, as in the errors for includes, because no line asked for
  // this file.
  EXPECT_EQ(error, "Error opening \"nope.cfg\"");
  EXPECT_TRUE(out.areas.empty());
  EXPECT_TRUE(out.warnings.empty());
  EXPECT_EQ(out.logFileDir, "");

  // Written only to make the directory conf, which is then given as the file to read.
  Write({{"conf/x", ""}});
  EXPECT_FALSE(app::ReadFidoConfig("conf", "brackwen", out, &error));
  EXPECT_EQ(error, "Error opening \"conf\"");
  // A null error pointer is allowed, also when the read fails.
  EXPECT_FALSE(app::ReadFidoConfig("", "brackwen", out, nullptr));

  // A second read into the same result starts afresh.
  Write({{"main.cfg", "EchoArea A a\nEchoArea B b -b x\nLogFileDir l\n"}});
  // The result still holds this read's contents when the next line reads the same file into it
  // again.
  ASSERT_TRUE(app::ReadFidoConfig("main.cfg", "brackwen", out, &error));
  ASSERT_TRUE(app::ReadFidoConfig("main.cfg", "brackwen", out, nullptr));
  // Still from the first of the two reads, as the second was given no string to write to.
  EXPECT_EQ(error, "");
  // One area and not two, so the second read did not add to the first. Area B is missing because x
  // is no storage kind, which is also the one warning counted below.
  EXPECT_EQ(Shown(out), (std::vector<std::string>{"E|A|msg|a|main.cfg:1"}));
  EXPECT_EQ(out.warnings.size(), 1u);

  // The module is what [module] gives.
  Write({{"main.cfg", "if [module]==msgbase\nEchoArea T [module]\nendif\n"}});
  // The only read here with another module name, and the same text would give no area at all for
  // brackwen.
  ASSERT_TRUE(app::ReadFidoConfig("main.cfg", "msgbase", out, &error));
  EXPECT_EQ(Shown(out), (std::vector<std::string>{"E|T|msg|msgbase|main.cfg:2"}));
}

TEST_F(FidoConfigTest, ReadErrors) {
  // An empty sub.cfg is put on disk so that the name exists beside main.cfg; the lines that the
  // reader gets come from failingText.
  Write({{"main.cfg", "EchoArea A a\ninclude sub.cfg\n"}, {"sub.cfg", ""}});
  // The reader joins no "./" in front of a file beside main.cfg, so the plain name matches.
  env_.failingFile = "sub.cfg";
  env_.failingText = "EchoArea B b\nEchoArea C c\n";
  FidoConfig out;
  std::string error;
  EXPECT_FALSE(app::ReadFidoConfig("main.cfg", "brackwen", out, &error));
  EXPECT_EQ(error, "\"sub.cfg\", line 3: Error reading \"sub.cfg\"");
  EXPECT_EQ(Shown(out), (std::vector<std::string>{"E|A|msg|a|main.cfg:1", "E|B|msg|b|sub.cfg:1",
                                                  "E|C|msg|c|sub.cfg:2"}));

  // Now the top file itself fails, and sub.cfg is read normally if it is ever reached.
  env_.failingFile = "main.cfg";
  env_.failingText = "EchoArea A a";  // cut in the middle of a line
  EXPECT_FALSE(app::ReadFidoConfig("main.cfg", "brackwen", out, &error));
  EXPECT_EQ(error, "\"main.cfg\", line 1: Error reading \"main.cfg\"");
}

// An include found beside the including file but not readable there is not
// looked for in the current directory instead.
TEST_F(FidoConfigTest, IncludeBesideUnreadable) {
  // The two files named more.cfg differ in their area, so the result tells which one was read:
  // WRONG would mean that the lookup went on to the current directory.
  Write({{"main.cfg", "include conf/a.cfg\n"}, {"conf/a.cfg", "include more.cfg\n"},
         {"conf/more.cfg", "EchoArea B b\n"}, {"more.cfg", "EchoArea WRONG w\n"}});
  // The suffix holds the directory too, so the fault hits the file beside conf/a.cfg and leaves
  // more.cfg in the current directory readable.
  env_.Add({.op = testsupport::FaultOp::OpenText, .suffix = "conf/more.cfg",
            .err = platform::IoErr::AccessDenied});
  FidoConfig out;
  std::string error;
  EXPECT_FALSE(app::ReadFidoConfig("main.cfg", "brackwen", out, &error));
  EXPECT_EQ(error, "\"conf/a.cfg\", line 1: Error opening \"more.cfg\"");
  // Besides the error, this makes sure that nothing of either more.cfg was taken.
  EXPECT_TRUE(out.areas.empty());
}

TEST_F(FidoConfigTest, IncludeDepthLimit) {
  // d0.cfg includes d1.cfg, ... : `files` files open at once at the deepest.
  const auto chain = [&](int files) {
    for (int i = 0; i < files; ++i) {
      const std::string next = i + 1 < files ? "include d" + std::to_string(i + 1) + ".cfg\n"
                                             : "EchoArea DEEP deep\n";
      testsupport::WriteFile(dir_ / ("d" + std::to_string(i) + ".cfg"), "\n" + next);
    }
  };
  FidoConfig out;
  std::string error;
  // Exactly at the limit: d0.cfg to d63.cfg, with the file given to the reader counted as the
  // first of the 64.
  chain(64);
  ASSERT_TRUE(app::ReadFidoConfig("d0.cfg", "brackwen", out, &error)) << error;
  EXPECT_EQ(Shown(out), (std::vector<std::string>{"E|DEEP|msg|deep|d63.cfg:2"}));

  // One file more. Now d63.cfg holds an include instead of the area, and that include is the one
  // refused.
  chain(65);
  EXPECT_FALSE(app::ReadFidoConfig("d0.cfg", "brackwen", out, &error));
  std::string expected = "\"d63.cfg\", line 2: includes nested more than 64 deep: ";
  // The list ends with d64.cfg, the file that was not let in, so it has 65 names for a limit of
  // 64.
  for (int i = 0; i < 65; ++i) expected += (i ? " -> \"d" : "\"d") + std::to_string(i) + ".cfg\"";
  EXPECT_EQ(error, expected);
}

TEST_F(FidoConfigTest, IncludeCountLimit) {
  Write({{"x.cfg", "EchoArea X x\n"}});
  std::string main;
  // The limit is on includes over the whole read, not on those open at once: x.cfg is finished
  // each time before the next include, so neither the depth limit nor the loop check is touched.
  for (int i = 0; i < 1024; ++i) main += "include x.cfg\n";
  testsupport::WriteFile(dir_ / "main.cfg", main);
  FidoConfig out;
  std::string error;
  ASSERT_TRUE(app::ReadFidoConfig("main.cfg", "brackwen", out, &error)) << error;
  EXPECT_EQ(out.areas.size(), 1024u);

  testsupport::WriteFile(dir_ / "main.cfg", main + "EchoArea A a\ninclude x.cfg\n");
  EXPECT_FALSE(app::ReadFidoConfig("main.cfg", "brackwen", out, &error));
  EXPECT_EQ(error, "\"main.cfg\", line 1026: more than 1024 includes");
}

// A configuration of the kind a node keeps: its areas, in order, and nothing else.
TEST_F(FidoConfigTest, RealisticConfiguration) {
  // The numbers beside the texts are those the expected areas carry, so a line added or removed in
  // the first or the third file shifts the expectations below.
  Write({{"fido/config",
          "# Main configuration of the tossers\n"                          // 1
          "Name Some BBS\n"                                                // 2
          "Sysop Some Sysop\n"                                             // 3
          "Location Somewhere, Earth\n"                                    // 4
          "Address 2:5020/9999\n"                                          // 5
          "Address 2:5020/9999.1\n"                                        // 6
          "Inbound /var/spool/fido/in\n"                                   // 7
          "ProtInbound /var/spool/fido/in.sec\n"                           // 8
          "Outbound /var/spool/fido/out\n"                                 // 9
          "TempInbound /var/spool/fido/tmp\n"                              // 10
          "set FIDO=[FIDOROOT]\n"                                          // 11
          "set MAIL=[FIDO]/msgbase\n"                                      // 12
          "LogFileDir [FIDO]/log\n"                                        // 13
          "if \"[module]\"==\"brackwen\"\n"                                // 14
          "  EchoTossLog [FIDO]/log/echotoss.log\n"                        // 15
          "else\n"                                                         // 16
          "  EchoTossLog /dev/null\n"                                      // 17
          "endif\n"                                                        // 18
          "Loglevels 1-9\n"                                                // 19
          "Pack zip zip -9 -j -q $a $f\n"                                  // 20
          "Unpack \"unzip -j -Loqq $a $f -d $p\" 0 504b0304\n"             // 21
          "NetmailArea NETMAIL [MAIL]/netmail -b Squish\n"                 // 22
          "BadArea BAD [MAIL]/bad -b Squish\n"                             // 23
          "DupeArea DUPES [MAIL]/dupes -b Squish\n"                        // 24
          "LocalArea SYSOP.LOCAL [MAIL]/sysop -b Jam\n"                    // 25
          "include links\n"                                                // 26
          "EchoAreaDefaults -b Squish -$m 2000 -p 60 -dupeCheck move\n"    // 27
          "include areas\n"                                                // 28
          "EchoAreaDefaults off\n"                                         // 29
          "ifdef BRACKWEN_TEST\n"                                          // 30
          "  EchoArea NEVER [MAIL]/never\n"                                // 31
          "endif\n"                                                        // 32
          "if [OS]==UNIX\n"                                                // 33
          "  EchoArea LINUX.GENERAL [MAIL]/linux -d \"Linux talk\"\n"      // 34
          "elseif [OS]==OS2\n"                                             // 35
          "  EchoArea OS2.GENERAL [MAIL]/os2\n"                            // 36
          "endif\n"                                                        // 37
          "CarbonTo Some Sysop\n"                                          // 38
          "CarbonCopy SYSOP.LOCAL\n"                                       // 39
          "Robot default\n"                                                // 40
          "  RobotOrigin The robot of Some BBS\n"},                        // 41
         {"fido/links",
          "Link Uplink One\n"
          "  Aka 2:5020/1\n"
          "  OurAka 2:5020/9999\n"
          "  Password secret\n"
          "  EchoMailFlavour Direct\n"
          "  AutoAreaCreate on\n"
          "  AutoAreaCreateDefaults -b Jam -dupeCheck del\n"
          "Link Downlink Two\n"
          "  Aka 2:5020/9999.2\n"
          "  Password other # not much of one\n"},
         {"fido/areas",
          "commentChar ;\n"                                                                     // 1
          "; echo areas, one per line\n"                                                        // 2
          "EchoArea R50.SYSOP [MAIL]/r50sysop -a 2:5020/9999 -d \"Sysops of the region\" 2:5020/1 "
          "2:5020/9999.2\n"                                                                     // 3
          "EchoArea SU.GENERAL [MAIL]/sugeneral -b Jam -d \"General # chat\" 2:5020/1\n"       // 4
          "EchoArea NET.ANNOUNCE Passthrough -d \"Announcements\" 2:5020/1\n"                  // 5
          "EchoArea BIG.FILES [MAIL]/bigfiles -pass 2:5020/1 2:5020/9999.2\n"                  // 6
          "EchoArea LOCAL.TEST [MAIL]/localtest -b msg ; a *.MSG directory\n"                  // 7
          "LocalArea LOCAL.NOTES [MAIL]/notes\n"                                                // 8
          "NetArea NETMAIL2 [MAIL]/netmail2\n"                                                  // 9
          "commentChar #\n"}});                                                                 // 10
  // The only root of all the paths: FIDO is set from it and MAIL from FIDO, each expanded when it
  // is set.
  env_.vars["FIDOROOT"] = "/var/spool/fido";
  FidoConfig out;
  std::string error;
  ASSERT_TRUE(app::ReadFidoConfig("fido/config", "brackwen", out, &error)) << error;
  const std::string m = "/var/spool/fido/msgbase/";
  // The areas of the include stand before LINUX.GENERAL, at the place of the include line.
  // R50.SYSOP and LOCAL.NOTES are squish through the defaults set before it, while NETMAIL2 stays
  // msg because netmail takes no defaults. LINUX.GENERAL is msg because the defaults were turned
  // off by then. AutoAreaCreateDefaults in the links file has no effect.
  EXPECT_EQ(Shown(out), (std::vector<std::string>{
                            "N|NETMAIL|squish|" + m + "netmail|fido/config:22",
                            "L|BAD|squish|" + m + "bad|fido/config:23",
                            "L|DUPES|squish|" + m + "dupes|fido/config:24",
                            "L|SYSOP.LOCAL|jam|" + m + "sysop|fido/config:25",
                            "E|R50.SYSOP|squish|" + m + "r50sysop|fido/areas:3",
                            "E|SU.GENERAL|jam|" + m + "sugeneral|fido/areas:4",
                            "E|NET.ANNOUNCE|pass||fido/areas:5",
                            "E|BIG.FILES|pass||fido/areas:6",
                            "E|LOCAL.TEST|msg|" + m + "localtest|fido/areas:7",
                            "L|LOCAL.NOTES|squish|" + m + "notes|fido/areas:8",
                            "N|NETMAIL2|msg|" + m + "netmail2|fido/areas:9",
                            "E|LINUX.GENERAL|msg|" + m + "linux|fido/config:34",
                        }));
  // The many keywords that the reader has no use for, such as Pack, Link and Robot, must not give
  // a single warning.
  EXPECT_EQ(out.warnings, std::vector<std::string>{});
  EXPECT_EQ(out.logFileDir, "/var/spool/fido/log");
  // The branch for module brackwen was taken; with another module name this would be /dev/null.
  EXPECT_EQ(out.echoTossLog, "/var/spool/fido/log/echotoss.log");
}

}  // namespace
