// msgbase, run as a program: every command on both kinds of area, the usage
// and error paths, and check on bases damaged byte by byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tool/msgbase.h"
#include "platform/platform.h"
#include "support/fault_env.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testsupport::PatchU16;
using testsupport::PatchU32;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Filled by RunTool and RunToolPiped; the piped form leaves maxRssKb at 0. A tool killed by a
// signal gets 128 plus the signal number as its code, 139 for signal 11, so a crash cannot pass
// for an expected 0, 1 or 2.
struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
  long maxRssKb = 0;  // the child's peak resident memory
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Runs the built tool with the arguments and the text on standard input. With
// capMemory the tool gets 1 GB of address space (not under AddressSanitizer,
// which reserves far more), so that a huge allocation fails at once.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& input = "",
                bool capMemory = false) {
  // Standard input and the captured output live in a directory of their own. Otherwise they would
  // show up in the snapshots that tests take of the area's directory.
  TempDir io;
  const std::string in = io / "in", out = io / "out", err = io / "err";
  WriteFile(in, input);
  const pid_t pid = fork();
  if (pid == 0) {
    // The files are opened in the child and moved onto descriptors 0, 1 and 2, which stay open
    // across the exec. The test program's own output is untouched.
    const int fdIn = open(in.c_str(), O_RDONLY);
    const int fdOut = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int fdErr = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fdIn, 0);
    dup2(fdOut, 1);
    dup2(fdErr, 2);
    if (capMemory && !kAddressSanitizer) {
      // 1L << 30 is 1073741824 bytes, set as both the soft and the hard limit. It is set after the
      // fork, so it binds the tool and not the test program.
      const rlimit cap{1L << 30, 1L << 30};
      setrlimit(RLIMIT_AS, &cap);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(MSGBASE_BIN));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(MSGBASE_BIN, argv.data());
    // Reached only when the exec failed. _exit leaves without running the test program's exit
    // handlers or flushing its copied output buffers a second time.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 returns the resource use of this one child. A total over all children would carry the
  // peak of an earlier run into this result.
  wait4(pid, &status, 0, &usage);
  ToolRun r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  r.maxRssKb = usage.ru_maxrss;
  return r;
}

// The same, through a pipe: standard input that cannot be positioned.
ToolRun RunToolPiped(const std::vector<std::string>& args, const std::string& input) {
  TempDir io;
  const std::string out = io / "out", err = io / "err";
  // pipeFd[0] is the reading end and pipeFd[1] the writing end. If no pipe can be made, the
  // default result with code -1 is returned, which fails an expected exit code.
  int pipeFd[2];
  if (pipe(pipeFd) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // The child must give up its copy of the writing end. While any copy is open, a read from the
    // pipe waits for more instead of reporting the end of input.
    close(pipeFd[1]);
    dup2(pipeFd[0], 0);
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(MSGBASE_BIN));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(MSGBASE_BIN, argv.data());
    _exit(127);
  }
  close(pipeFd[0]);
  size_t done = 0;
  // write may take only a part of the bytes, so the loop goes on from where the last call stopped.
  // It ends early on an error, and the checks on the tool's output then show what was lost.
  while (done < input.size()) {
    const ssize_t n = write(pipeFd[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Closing the writing end gives the tool its end of input. It has to happen before the wait, or
  // the tool would wait for input while the test waits for the tool.
  close(pipeFd[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  ToolRun r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// An empty needle is found in any text, so a table row whose expected part is empty makes no
// demand on the output.
bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// The files of a directory (name -> bytes), to show that nothing changed.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  // The key is the full path, so a file added, removed or renamed makes two snapshots differ as
  // surely as changed bytes. The map sorts its keys, which makes the comparison independent of the
  // order in which the directory is read. Directories themselves are not recorded.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().string()] = ReadFile(e.path().string());
  return files;
}

// ---------------------------------------------------------------------------
// Usage.

TEST(MsgbaseUsage, HelpGoesToStdoutBadUsageToStderrWithCode2) {
  // Asked-for help is a success: the usage text goes to standard output with code 0. The same text
  // after a mistake goes to standard error with code 2, as the table below expects.
  for (const char* help : {"help", "--help"}) {
    const ToolRun r = RunTool({help});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, msgbase::UsageText());
    EXPECT_EQ(r.err, "");
  }
  TempDir dir;
  // This area is not created at any point; the last check of the test relies on that to show that
  // a refused command made nothing.
  const std::string area = "msg:" + (dir / "a");
  // Over-long values are one past their limit: 36 characters for a name of 35, 72 for a subject of
  // 71, 1000001 for a maximum of 1000000. The highest message number depends on the kind of area,
  // 65535 for *.MSG and 4294967292 for Squish and JAM. The lowest is 1, but 0 for hwm, where it is
  // a valid mark.
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } bad[] = {
      {{}, "no command given"},
      {{"frobnicate", area}, "unknown command \"frobnicate\""},
      {{"list"}, "list: no AREA given"},
      {{"list", area, "--xml"}, "unknown option --xml for list"},
      {{"show", area}, "show: wrong number of arguments"},
      {{"show", area, "1", "2"}, "show: wrong number of arguments"},
      {{"show", area, "x"}, "\"x\" is not a message number (1 to 65535)"},
      {{"kill", area, "0"}, "\"0\" is not a message number (1 to 65535)"},
      // A *.MSG number is 16 bits wide: 65537 would name message 1.
      {{"kill", area, "65537"}, "\"65537\" is not a message number (1 to 65535)"},
      // The three highest numbers are relative ones to the library: the one
      // after the current message would be shown, or replaced, instead.
      {{"show", "squish:" + (dir / "b"), "4294967293"},
       "\"4294967293\" is not a message number (1 to 4294967292)"},
      {{"post", "squish:" + (dir / "b"), "--from", "A", "--to", "B", "--replace", "4294967295"},
       "\"4294967295\" is not a message number (1 to 4294967292)"},
      {{"hwm", "squish:" + (dir / "b"), "4294967294"},
       "\"4294967294\" is not a message number (0 to 4294967292)"},
      // JAM numbers are 32 bits wide, as Squish UIDs.
      {{"kill", "jam:" + (dir / "j"), "4294967293"},
       "\"4294967293\" is not a message number (1 to 4294967292)"},
      {{"post", area, "--to", "B"}, "post needs --from and --to"},
      {{"post", area, "--from", std::string(36, 'x'), "--to", "B"},
       "--from takes at most 35 characters"},
      {{"post", area, "--from", "A", "--to", "B", "--subject", std::string(72, 's')},
       "--subject takes at most 71 characters"},
      {{"post", area, "--from", "A", "--to", "B", "--attr", "0xZZ"},
       "--attr takes a decimal or 0x-prefixed number"},
      {{"post", area, "--from", "A", "--to", "B", "--orig", "here"},
       "--orig takes an address zone:net/node.point"},
      {{"post", area, "--from", "A", "--to", "B", "--ctrl", "a\x01" "b"},
       "--ctrl takes one non-empty line without SOH, CR or LF"},
      {{"post", area, "--from"}, "--from needs a value"},
      {{"limits", "squish:" + (dir / "b"), "--protect", "65536"},
       "--protect takes a number from 0 to 65535"},
      {{"info", area, "--home-zone", "x"}, "--home-zone needs a number from 0 to 65535"},
      // A value that looks like an option means the option's own value is missing.
      {{"post", area, "--from", "--to", "--to", "B"}, "--from needs a value"},
      {{"post", area, "--from", "A", "--to", "B", "--subject", "--home-zone", "3"},
       "--subject needs a value"},
      // After "--" every word is a plain one, --home-zone too.
      {{"list", "--", "--home-zone", "3"}, "list: wrong number of arguments"},
      {{"post", area, "--from", "A", "--to", "B", "--orig", "70000:65536/1.99999"},
       "--orig takes an address zone:net/node.point, each part from 0 to 65535"},
      {{"post", area, "--from", "A", "--to", "B", "--dest", "1:2/3.65536"},
       "--dest takes an address zone:net/node.point, each part from 0 to 65535"},
      {{"limits", "squish:" + (dir / "b"), "--max", "1000001"},
       "--max takes a number from 0 to 1000000"},
  };
  // Standard error is compared whole, the reason and then the usage text, so a second message or a
  // missing usage text fails the case.
  for (const auto& c : bad) {
    const ToolRun r = RunTool(c.args);
    EXPECT_EQ(r.code, 2) << c.reason;
    EXPECT_EQ(r.out, "") << c.reason;
    EXPECT_EQ(r.err, "msgbase: " + std::string(c.reason) + "\n" + msgbase::UsageText())
        << c.reason;
  }
  EXPECT_FALSE(fs::exists(dir / "a")) << "a usage error touched the area";
}

TEST(MsgbaseUsage, FailuresNameTheLibraryCodeWithExit1) {
  TempDir dir;
  // The message names the area with its kind and the library's code. Exit code 1 sets a failure in
  // the work apart from the 2 of a wrong command line.
  const ToolRun missing = RunTool({"list", "msg:" + (dir / "none")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "msgbase: cannot open msg:" + (dir / "none") + ": AE_MISSING\n");
  const ToolRun base = RunTool({"info", "squish:" + (dir / "none")});
  EXPECT_EQ(base.code, 1);
  EXPECT_TRUE(Contains(base.err, ": AE_MISSING\n")) << base.err;
  // A damaged header refuses the open.
  WriteFile(dir / "bad.sqd", std::string(256, '\0'));
  // The data file has the length of a base header but holds only zeros, so it is the contents and
  // not the size that refuse the open. The path is given bare, and the squish: in the expected
  // message shows that bad.sqd decided the kind.
  WriteFile(dir / "bad.sqi", "");
  const ToolRun bad = RunTool({"list", dir / "bad"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "msgbase: cannot open squish:" + (dir / "bad") + ": AE_READ\n");
}

// ---------------------------------------------------------------------------
// *.MSG areas.

std::vector<std::string> Post(const std::string& area, const std::string& from,
                              const std::string& to, const std::string& subject) {
  // Builds the arguments only; the message text is the second parameter of RunTool. The area
  // stands at index 1, straight after the command, as in the other argument lists here.
  return {"post", area, "--from", from, "--to", to, "--subject", subject};
}

// Takes one area through its life. The three posts cover input from a file, input from a pipe, and
// the options for attributes, addresses and control lines; the kill of message 2 then shows what
// happens to the numbers around it.
TEST(MsgbaseMsgDir, CreatePostListShowKill) {
  TempDir dir;
  const std::string area = "msg:" + (dir / "net");
  ASSERT_EQ(RunTool({"create", area}).code, 0);
  EXPECT_TRUE(fs::is_directory(dir / "net"));
  ASSERT_EQ(RunTool({"create", area}).code, 0) << "an existing directory is used as it is";

  ToolRun p = RunTool(Post(area, "Joe User", "Sysop", "first"), "Hello\rWorld\r");
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "1\n");
  // A pipe has no length to ask for and cannot be rewound, so post has to read until the end of
  // input. The number printed must be the next one all the same.
  p = RunToolPiped(Post(area, "Ann", "Joe User", "second"), "piped text\r");
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "2\n");
  // The destination is given without a point and is shown as .0. Each --ctrl makes one control
  // line, and they come back in the order given.
  p = RunTool({"post", area, "--from", "Bob", "--to", "All", "--attr", "0x101", "--orig",
               "2:250/10.3", "--dest", "2:250/20", "--ctrl", "MSGID: 2:250/10.3 1", "--ctrl",
               "PID: t"},
              "x");
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "3\n");

  ToolRun l = RunTool({"list", dir / "net"});  // a bare path without .sqd: *.MSG
  EXPECT_EQ(l.code, 0) << l.err;
  EXPECT_EQ(l.out,
            "1\t1\tJoe User\tSysop\tfirst\n"
            "2\t2\tAnn\tJoe User\tsecond\n"
            "3\t3\tBob\tAll\t\n");

  const ToolRun s = RunTool({"show", area, "3"});
  EXPECT_EQ(s.code, 0) << s.err;
  // Written and arrived are the time of posting: checked for form only.
  const std::string& o = s.out;
  // Everything before "written: " is fixed and compared exactly. The two time stamps after it
  // depend on the clock.
  EXPECT_EQ(o.substr(0, o.find("written: ")),
            "number: 3\nuid: 3\nfrom: Bob\nto: All\nsubject: \nattr: 0x00000101\n"
            "orig: 2:250/10.3\ndest: 2:250/20.0\n");
  EXPECT_TRUE(Contains(o, "\nctrl: MSGID: 2:250/10.3 1\nctrl: PID: t\ntext-length: 1\n\nx\n")) << o;
  // 9 is the length of "written: " and 19 that of YYYY-MM-DDTHH:MM:SS. Positions 4, 10 and 16 are
  // then the first dash, the T and the second colon.
  const size_t w = o.find("written: ") + 9;
  const std::string stamp = o.substr(w, 19);
  EXPECT_EQ(stamp.size(), 19u);
  EXPECT_EQ(stamp[4], '-');
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp[16], ':');

  // The length counts the stored bytes, 5 + 1 + 5 + 1 = 12. The plain form prints each carriage
  // return of the text as a line feed.
  const ToolRun s1 = RunTool({"show", area, "1"});
  EXPECT_TRUE(Contains(s1.out, "text-length: 12\n\nHello\nWorld\n")) << s1.out;

  // A kill removes the file 2.msg and renumbers nothing, so the list goes from 1 to 3. A later
  // show or kill of 2 fails with AE_MISSING instead of reaching a neighbour.
  ASSERT_EQ(RunTool({"kill", area, "2"}).code, 0);
  EXPECT_FALSE(fs::exists(dir.path() / "net" / "2.msg"));
  l = RunTool({"list", area});
  EXPECT_EQ(l.out, "1\t1\tJoe User\tSysop\tfirst\n3\t3\tBob\tAll\t\n");
  const ToolRun gone = RunTool({"show", area, "2"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.err, "msgbase: message 2: AE_MISSING\n");
  const ToolRun again = RunTool({"kill", area, "2"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "msgbase: cannot kill message 2: AE_MISSING\n");

  // After the kill the count and the highest number part ways: 2 messages, highest 3. A *.MSG area
  // reports 0 as its next UID.
  const ToolRun info = RunTool({"info", area});
  EXPECT_EQ(info.code, 0);
  EXPECT_EQ(info.out, "kind: msg\npath: " + (dir / "net") +
                          "\nmessages: 2\nhighest: 3\nhwm: 0\nnext-uid: 0\n");
  const ToolRun check = RunTool({"check", area});
  EXPECT_EQ(check.code, 0);
  EXPECT_EQ(check.out, "ok\n");
}

TEST(MsgbaseMsgDir, JsonKeepsEightBitBytesAndControlLines) {
  TempDir dir;
  const std::string area = "msg:" + (dir / "a");
  ASSERT_EQ(RunTool({"create", area}).code, 0);
  // The text has 15 bytes, the quotes, the carriage return, 0x8D and 0x01 counting one each. The
  // JSON form spells several of them longer, but text_length must still give 15. The literal is
  // split so that the e after a \x escape is not read as a hex digit.
  const std::string text = "Gr\xFC\xDF" "e \"q\"\r\x8D\x01" "end";
  ASSERT_EQ(RunTool({"post", area, "--from", "J\xF6rg", "--to", "All", "--subject", "caf\xE9",
                     "--ctrl", "MSGID: 1:2/3 4"},
                    text)
                .code,
            0);
  const ToolRun s = RunTool({"show", area, "1", "--json"});
  ASSERT_EQ(s.code, 0) << s.err;
  // Only the part before the time stamp can be compared as a fixed text. The part after both
  // stamps is looked up separately.
  const std::string head = "{\"number\":1,\"uid\":1,\"from\":\"J\xC3\xB6rg\",\"to\":\"All\","
                           "\"subject\":\"caf\xC3\xA9\",\"attr\":0,\"orig\":\"0:0/0.0\","
                           "\"dest\":\"0:0/0.0\",\"written\":\"";
  EXPECT_EQ(s.out.substr(0, head.size()), head) << s.out;
  EXPECT_TRUE(Contains(s.out, "\",\"ctrl\":[\"MSGID: 1:2/3 4\"],\"text_length\":15,"
                              "\"text\":\"Gr\xC3\xBC\xC3\x9F" "e \\\"q\\\"\\r\xC2\x8D\\u0001end\"}\n"))
      << s.out;
  // A list entry ends with text_length and leaves the text out. The array opens and closes on
  // lines of its own.
  const ToolRun l = RunTool({"list", area, "--json"});
  ASSERT_EQ(l.code, 0);
  EXPECT_EQ(l.out.substr(0, 2), "[\n");
  EXPECT_EQ(l.out.substr(l.out.size() - 4), "}\n]\n");
  EXPECT_TRUE(Contains(l.out, "\"text_length\":15}")) << l.out;
  EXPECT_FALSE(Contains(l.out, "\"text\"")) << "list carries no text";

  // An area without messages still prints a complete array as JSON and nothing at all in the plain
  // form.
  TempDir empty;
  ASSERT_EQ(RunTool({"create", "msg:" + (empty / "e")}).code, 0);
  EXPECT_EQ(RunTool({"list", "msg:" + (empty / "e"), "--json"}).out, "[]\n");
  EXPECT_EQ(RunTool({"list", "msg:" + (empty / "e")}).out, "");
}

TEST(MsgbaseMsgDir, HomeZoneReachesTheLibrary) {
  TempDir dir;
  const std::string area = "msg:" + (dir / "a");
  ASSERT_EQ(RunTool({"create", area}).code, 0);
  // Home zone 2: addresses in zone 2 need no INTL line, so zone 2 comes back
  // only when the reader is given home zone 2 as well.
  ASSERT_EQ(RunTool({"--home-zone", "2", "post", area, "--from", "A", "--to", "B", "--orig",
                     "2:250/10", "--dest", "2:250/20"},
                    "t")
                .code,
            0);
  // The file itself is searched, because show could not tell an absent INTL line from one it had
  // read.
  EXPECT_FALSE(Contains(ReadFile((dir.path() / "a" / "1.msg").string()), "INTL"));
  EXPECT_TRUE(Contains(RunTool({"show", area, "1", "--home-zone", "2"}).out,
                       "orig: 2:250/10.0\ndest: 2:250/20.0\n"));
  // Without the option the zone comes back as 0. This proves that the 2 in the check above came
  // from the reader's home zone and was not stored in the message.
  EXPECT_TRUE(Contains(RunTool({"show", area, "1"}).out, "orig: 0:250/10.0\ndest: 0:250/20.0\n"));
}

TEST(MsgbaseMsgDir, ReplaceKeepsTheNumber) {
  TempDir dir;
  const std::string area = "msg:" + (dir / "a");
  ASSERT_EQ(RunTool({"create", area}).code, 0);
  ASSERT_EQ(RunTool(Post(area, "A", "B", "one"), "1").code, 0);
  ASSERT_EQ(RunTool(Post(area, "A", "B", "two"), "2").code, 0);
  // No subject is given, and the list below shows it empty: a replacement takes nothing over from
  // the old message except its number.
  ToolRun r = RunTool({"post", area, "--from", "C", "--to", "D", "--replace", "1"}, "new");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(RunTool({"list", area}).out, "1\t1\tC\tD\t\n2\t2\tA\tB\ttwo\n");
  EXPECT_TRUE(Contains(RunTool({"show", area, "1"}).out, "\n\nnew\n"));
  // Message 7 does not exist, so there is nothing to replace. The command must fail before it
  // makes a file, and 7.msg is looked for to confirm it.
  r = RunTool({"post", area, "--from", "C", "--to", "D", "--replace", "7"}, "x");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "msgbase: message 7: AE_MISSING\n");
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "7.msg"));
}

TEST(MsgbaseMsgDir, HighWaterMarkIsStoredAsMessageOneButNeverOverAMessage) {
  TempDir dir;
  const std::string area = "msg:" + (dir / "a");
  ASSERT_EQ(RunTool({"create", area}).code, 0);
  // With no message 1 in the area the mark reads as 0, the same value as a mark stored as 0.
  EXPECT_EQ(RunTool({"hwm", area}).out, "0\n");
  ASSERT_EQ(RunTool({"hwm", area, "0"}).code, 0);  // writes the high-water message
  // The mark has taken number 1, so these two messages become 2 and 3, and a mark of 3 names the
  // last of them.
  ASSERT_EQ(RunTool(Post(area, "A", "B", "s"), "t").code, 0);
  ASSERT_EQ(RunTool(Post(area, "A", "B", "s"), "t").code, 0);
  ASSERT_EQ(RunTool({"hwm", area, "3"}).code, 0);
  EXPECT_EQ(RunTool({"hwm", area}).out, "3\n");
  // Message 1 is still the file that holds the mark, at its own size of 367 bytes; the posts did
  // not land in it.
  EXPECT_EQ(fs::file_size(dir.path() / "a" / "1.msg"), 367u);
  EXPECT_EQ(RunTool({"check", area}).out, "ok\n");

  // Whatever else is message 1 would be emptied by the close that stores the
  // mark: an ordinary message, or a file too short to be listed (damaged, or
  // still being written by another program).
  const struct {
    const char* name;
    // Puts something in the place of message 1. The second case writes 1.MSG in capitals while the
    // expected message says 1.msg, so the file has to be found whatever its letter case.
    std::function<void(const std::string& area, const fs::path& dir)> put;
    std::string why;
  } inTheWay[] = {
      {"ordinary message",
       [](const std::string& area, const fs::path&) {
         ASSERT_EQ(RunTool(Post(area, "A", "B", "keep me"), "precious").code, 0);
       },
       "message 1 of AREA is an ordinary message; storing the mark would overwrite it"},
      {"short file",
       [](const std::string&, const fs::path& d) {
         WriteFile((d / "1.MSG").string(), "half a header");
       },
       "file 1.msg of AREA is not a full message (damaged, or still being written); storing "
       "the mark would overwrite it"},
  };
  for (const auto& c : inTheWay) {
    TempDir other;
    const std::string area2 = "msg:" + (other / "b");
    ASSERT_EQ(RunTool({"create", area2}).code, 0);
    c.put(area2, other / "b");
    // Taken after the obstacle is in place, so the obstacle itself is among the bytes that must
    // stay the same.
    const auto before = Snapshot(other.path());
    const ToolRun r = RunTool({"hwm", area2, "1"});
    EXPECT_EQ(r.code, 1) << c.name;
    std::string why = c.why;
    // The table cannot know the temporary path, so its texts say AREA. These four letters are
    // exchanged here for the area of this run.
    why.replace(why.find("AREA"), 4, area2);
    EXPECT_EQ(r.err, "msgbase: " + why + "\n") << c.name;
    EXPECT_EQ(Snapshot(other.path()), before) << c.name;
  }
}

TEST(MsgbaseMsgDir, TwitsReportsWithoutDeleting) {
  TempDir dir;
  const std::string area = "msg:" + (dir / "a");
  ASSERT_EQ(RunTool({"create", area}).code, 0);
  ASSERT_EQ(RunTool(Post(area, "Joe User", "All", "1"), "t").code, 0);
  ASSERT_EQ(RunTool(Post(area, "Ann", "SYSOP", "2"), "t").code, 0);
  ASSERT_EQ(RunTool(Post(area, "Ann", "All", "3"), "t").code, 0);
  // Message 4 matches both rules, the sender through F and the receiver through T, and must be
  // reported once, as a From match. Names and rule letters are compared without regard to case.
  ASSERT_EQ(RunTool(Post(area, "joe user", "sysop", "4"), "t").code, 0);
  // Message 3 matches no rule. Its kill leaves a gap, which shows that the report gives message
  // numbers and not positions in the list.
  ASSERT_EQ(RunTool({"kill", area, "3"}).code, 0);
  WriteFile(dir / "twits.lst", "; twits\nF Joe User\nt sysop\n");
  const auto before = Snapshot(dir / "a");
  const ToolRun r = RunTool({"twits", area, dir / "twits.lst"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "1 From \"Joe User\"\n"
            "2 To \"SYSOP\"\n"
            "4 From \"joe user\"\n"
            "3 messages would be killed\n");
  EXPECT_EQ(Snapshot(dir / "a"), before);

  // One bad line refuses the whole list before any message is reported, hence the empty standard
  // output. The error quotes the line and its number and has no "msgbase: " prefix.
  WriteFile(dir / "bad.lst", "X Nobody\n");
  const ToolRun bad = RunTool({"twits", area, dir / "bad.lst"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "Invalid line (1) in \"" + (dir / "bad.lst") + "\"\nX Nobody\n");
  EXPECT_EQ(bad.out, "");
}

// Each message shows one way to match. The first has an address in its MSGID, which is used and
// shown with its domain although the header says 2:5020/10.0. The second has none there, so the
// header's 2:5020/10.3 counts. The third matches its subject in spite of "Re: " and the letter
// case. The fourth matches nothing. The fifth would match by sender and by subject and is reported
// once, by sender.
TEST(MsgbaseSquish, TwitsGivesAddressAndSubjectMatches) {
  TempDir dir;
  testsupport::SqBaseBuilder b;
  const struct {
    const char* from;
    const char* subject;
    NODEADDR orig;
    std::string ctrl;
  } msgs[] = {
      {"Ann", "Hi", {2, 5020, 10, 0}, "\x01MSGID: 2:5020/10.1@fidonet abcd"s},
      {"Bob", "Hi", {2, 5020, 10, 3}, "\x01MSGID: bob@example.com 1"s},
      {"Cy", "Re: Buy Now", {1, 1, 1, 0}, ""s},
      {"Dee", "Hi", {1, 1, 1, 0}, "\x01MSGID: 1:1/1 1"s},
      {"Pest", "Buy now", {1, 1, 1, 0}, ""s},
  };
  for (const auto& m : msgs) {
    testsupport::SqMsgSpec msg;
    msg.from = m.from;
    msg.to = "All";
    msg.subject = m.subject;
    msg.orig = m.orig;
    // Control information is stored with a closing NUL. A message without any keeps an empty
    // string, not a lone NUL.
    msg.ctrl = m.ctrl.empty() ? "" : m.ctrl + '\0';
    msg.text = "Text\r";
    b.Add(msg);
  }
  ASSERT_TRUE(b.Write(dir / "b"));
  WriteFile(dir / "t.lst", "F Pest\nA 2:5020/*\nS BUY NOW\n");
  const auto before = Snapshot(dir.path());
  const ToolRun r = RunTool({"twits", "squish:" + (dir / "b"), dir / "t.lst"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "1 Address \"2:5020/10.1@fidonet\"\n"
            "2 Address \"2:5020/10.3\"\n"
            "3 Subject \"Re: Buy Now\"\n"
            "5 From \"Pest\"\n"
            "4 messages would be killed\n");
  EXPECT_EQ(Snapshot(dir.path()), before);

  WriteFile(dir / "bad.lst", "S x\nA 2:5020/1@fidonet\n");
  const ToolRun bad = RunTool({"twits", "squish:" + (dir / "b"), dir / "bad.lst"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "Invalid line (2) in \"" + (dir / "bad.lst") + "\"\nA 2:5020/1@fidonet\n");
  EXPECT_EQ(bad.out, "");
}

TEST(MsgbaseMsgDir, LimitsIsForSquishOnly) {
  TempDir dir;
  ASSERT_EQ(RunTool({"create", "msg:" + (dir / "a")}).code, 0);
  // The arguments are well formed and only the kind of area is wrong, so this is exit code 1
  // without the usage text, not a usage error with 2.
  const ToolRun r = RunTool({"limits", "msg:" + (dir / "a")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "msgbase: limits: msg:" + (dir / "a") + " is not a Squish base\n");
}

TEST(MsgbaseMsgDir, CheckFindsShortFilesDuplicatesAndABadHighWaterMessage) {
  // Each case damages an area whose message 1 holds the mark and whose messages 2 and 3 are
  // ordinary. In the header, 36 is the offset of the To name, 72 of the subject and 186 of the
  // attributes. Values are stored low byte first: 0x776f6c4c is the bytes of "Llow", which turns
  // "High wadda' mark" into "Llow wadda' mark".
  const struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::vector<std::string> faults;
  } cases[] = {
      {"short file",
       [](const fs::path& d) { WriteFile((d / "5.msg").string(), std::string(100, 'x')); },
       {"file 5.msg: length: expected at least 190 (a full header), found 100: too short to be "
        "message 5, so a scan passes over it"}},
      {"two files, one number",
       [](const fs::path& d) {
         fs::copy_file(d / "2.msg", d / "002.msg");
       },
       {"file 2.msg: number: expected one file for message 2, found it and 002.msg"}},
      {"high-water To", [](const fs::path& d) { PatchU32((d / "1.msg").string(), 36, 0x41414141); },
       {"message 1 (high-water message): szTo: expected \"-=|\xFFZudadeDiru\xFF|=-\", found "
        "\"AAAA"}},
      {"high-water subject",
       [](const fs::path& d) { PatchU32((d / "1.msg").string(), 72, 0x776f6c4c); },
       {"message 1 (high-water message): szSubject: expected \"High wadda' mark\", found "
        "\"Llow wadda' mark\""}},
      {"high-water attributes",
       [](const fs::path& d) { PatchU16((d / "1.msg").string(), 186, 0x0001); },
       {"message 1 (high-water message): wAttrib: expected 0x010D, found 0x0001"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string area = "msg:" + (dir / "a");
    ASSERT_EQ(RunTool({"create", area}).code, 0);
    // The mark comes first so that it takes number 1. With the posts first, message 1 would be an
    // ordinary one and hwm would refuse to store over it.
    ASSERT_EQ(RunTool({"hwm", area, "2"}).code, 0);
    ASSERT_EQ(RunTool(Post(area, "A", "B", "s"), "t").code, 0);
    ASSERT_EQ(RunTool(Post(area, "A", "B", "s"), "t").code, 0);
    // Shows the area sound before the damage, so that the faults reported afterwards come from the
    // damage alone.
    ASSERT_EQ(RunTool({"check", area}).out, "ok\n") << c.name;
    c.damage(dir / "a");
    const auto before = Snapshot(dir.path());
    const ToolRun r = RunTool({"check", area});
    EXPECT_EQ(r.code, 1) << c.name;
    std::string want;
    // Each case lists a single fault, split over source lines at most, so the joined text is that
    // one fault. It is looked for as a part of the output because the To case gives only the
    // beginning of the damaged name.
    for (const std::string& f : c.faults) want += f;
    EXPECT_TRUE(Contains(r.out, want)) << c.name << "\n" << r.out;
    EXPECT_EQ(Snapshot(dir.path()), before) << c.name;
  }
  // The mark may stand above the highest number: kills lower it only when they
  // remove the marked message, so the library itself leaves such areas.
  const struct {
    const char* name;
    // The empty second word of each step stands for the area, which is known only once the
    // directory exists.
    std::vector<std::vector<std::string>> steps;  // after messages 2 and 3
  } marks[] = {
      {"mark set above the messages", {{"hwm", "", "9"}}},
      {"marked message and a lower one killed",
       {{"hwm", "", "3"}, {"kill", "", "2"}, {"kill", "", "3"}}},
  };
  for (const auto& c : marks) {
    TempDir dir;
    const std::string area = "msg:" + (dir / "a");
    ASSERT_EQ(RunTool({"create", area}).code, 0);
    ASSERT_EQ(RunTool({"hwm", area, "0"}).code, 0);
    ASSERT_EQ(RunTool(Post(area, "A", "B", "s"), "t").code, 0);
    ASSERT_EQ(RunTool(Post(area, "A", "B", "s"), "t").code, 0);
    // The step is copied, not referenced, because the table is const and the area has to be filled
    // in at index 1.
    for (std::vector<std::string> step : c.steps) {
      step[1] = area;
      ASSERT_EQ(RunTool(step).code, 0) << c.name << ": " << step[0];
    }
    const ToolRun r = RunTool({"check", area});
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, "ok\n") << c.name;
  }
  // An ordinary message 1 is no high-water message and no fault.
  TempDir plain;
  ASSERT_EQ(RunTool({"create", "msg:" + (plain / "p")}).code, 0);
  // The subject is that of a high-water message but the To name is not, so check must take it for
  // an ordinary message and not complain about its other fields.
  ASSERT_EQ(RunTool(Post("msg:" + (plain / "p"), "A", "B", "High wadda' mark"), "t").code, 0);
  EXPECT_EQ(RunTool({"check", "msg:" + (plain / "p")}).out, "ok\n");
  // An area that is not there is a failure with a message of its own, not an empty area that
  // passes as ok.
  const ToolRun none = RunTool({"check", "msg:" + (plain / "none")});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "msgbase: no directory \"" + (plain / "none") + "\": AE_MISSING\n");
}

// ---------------------------------------------------------------------------
// Squish bases (built byte by byte).

struct Layout {
  // The offsets are positions in the .sqd file as the builder reports them, so the damage cases
  // can aim at a frame without fixed numbers. m[0] is the frame of message 1 and f[0] the first
  // free frame.
  std::string base;
  std::vector<uint32_t> m;  // message frames 1..3
  std::vector<uint32_t> f;  // free frames 1..2
  // The length of the data file, which in the sound base equals foEof. One past it is the smallest
  // offset that must be refused.
  uint32_t eof = 0;
};

// Three messages (the second with control information and spare room, marked
// received) and two free frames between them.
Layout BuildSmallBase(const std::string& base) {
  // One spec serves all three messages, so a field keeps its value until it is set again. Message
  // 2 inherits sender, origin, date and text from message 1, and attributes, control information
  // and spare room have to be cleared again before message 3.
  testsupport::SqBaseBuilder b;
  testsupport::SqMsgSpec m;
  m.from = "Joe User";
  m.to = "Sysop";
  m.subject = "one";
  m.text = "Hello\r";
  m.orig.wZone = 2;
  m.orig.wNet = 250;
  m.orig.wNode = 10;
  // The date packs years since 1980, month and day, the time hours, minutes and seconds halved:
  // 14, 1, 5 and 13, 4, 3 stand for 1994-01-05 13:04:06.
  m.written.wDate = (14 << 9) | (1 << 5) | 5;
  m.written.wTime = (13 << 11) | (4 << 5) | 3;
  b.Add(m);
  b.AddFree(300);
  m.to = "All";
  m.subject = "two";
  m.attr = testsupport::kSqAttrReceived;
  // These are 16 bytes with the SOH and the NUL. Message 2 therefore needs 238 + 16 + 6 = 260
  // bytes, and with 40 to spare its frame has a capacity of 300. Messages 1 and 3 have 238 + 6 =
  // 244.
  m.ctrl = "\x01MSGID: 1:2/3 1\0"s;
  m.spare = 40;
  b.Add(m);
  b.AddFree(64);
  m.from = "Ann";
  m.to = "Joe User";
  m.subject = "three";
  m.attr = 0;
  m.ctrl.clear();
  m.spare = 0;
  b.Add(m);
  EXPECT_TRUE(b.Write(base));
  Layout l;
  l.base = base;
  l.m = b.messageFrames();
  l.f = b.freeFrames();
  // Measured on the written file and not computed, so it stays right if the messages above are
  // changed.
  l.eof = static_cast<uint32_t>(ReadFile(base + ".sqd").size());
  return l;
}

TEST(MsgbaseSquish, ListShowInfo) {
  TempDir dir;
  const Layout l = BuildSmallBase(dir / "b");
  const ToolRun list = RunTool({"list", l.base});  // a bare path with .sqd: Squish
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "1\t1\tJoe User\tSysop\tone\n2\t2\tJoe User\tAll\ttwo\n3\t3\tAnn\tJoe User\tthree\n");
  const ToolRun show = RunTool({"show", "squish:" + l.base, "2", "--json"});
  EXPECT_EQ(show.code, 0) << show.err;
  // Control lines lose their SOH and the closing NUL on the way out. The arrival stamp was not
  // set, and a stored 0 prints as month 0 and day 0 of 1980.
  EXPECT_EQ(show.out,
            "{\"number\":2,\"uid\":2,\"from\":\"Joe User\",\"to\":\"All\",\"subject\":\"two\","
            "\"attr\":4,\"orig\":\"2:250/10.0\",\"dest\":\"0:0/0.0\",\"written\":"
            "\"1994-01-05T13:04:06\",\"arrived\":\"1980-00-00T00:00:00\",\"ctrl\":[\"MSGID: "
            "1:2/3 1\"],\"text_length\":6,\"text\":\"Hello\\r\"}\n");
  const ToolRun info = RunTool({"info", l.base});
  EXPECT_EQ(info.code, 0) << info.err;
  // The free frames of 300 and 64 bytes give free-bytes 364, which counts capacities without the
  // 28-byte frame headers. The next UID is 4 because three messages took 1 to 3.
  EXPECT_EQ(info.out,
            "kind: squish\npath: " + l.base +
                "\nmessages: 3\nhighest: 3\nhwm: 0\nnext-uid: 4\n"
                "wBaseSize: 256\nwBaseRsvd: 0\ndwMsgCount: 3\ndwTopMsg: 3\ndwProtect: 0\n"
                "dwHwm: 0\ndwNextUid: 4\nachBase: \"\"\nfoFirst: " +
                std::to_string(l.m[0]) + "\nfoLast: " + std::to_string(l.m[2]) +
                "\nfoFreeHead: " + std::to_string(l.f[0]) + "\nfoFreeTail: " +
                std::to_string(l.f[1]) + "\nfoEof: " + std::to_string(l.eof) +
                "\ndwMsgLimit: 0\nwRetain: 0\nwFrameHdrSize: 28\nabBaseRsvd-nonzero-bytes: 0\n"
                "free-frames: 2\nfree-bytes: 364\nfree-chain: sound\n");
  EXPECT_EQ(RunTool({"check", l.base}).out, "ok\n");
}

TEST(MsgbaseSquish, KillHwmLimitsAndTwits) {
  TempDir dir;
  const Layout l = BuildSmallBase(dir / "b");
  const std::string area = "squish:" + l.base;

  // A B rule matches a name as sender or as receiver, in any letter case, so all three messages
  // are hit: the first two by From, the third by To.
  WriteFile(dir / "t.lst", "B joe user\n");
  const std::string sqd = ReadFile(l.base + ".sqd"), sqi = ReadFile(l.base + ".sqi");
  const ToolRun tw = RunTool({"twits", area, dir / "t.lst"});
  EXPECT_EQ(tw.code, 0) << tw.err;
  EXPECT_EQ(tw.out,
            "1 From \"Joe User\"\n2 From \"Joe User\"\n3 To \"Joe User\"\n"
            "3 messages would be killed\n");
  EXPECT_EQ(ReadFile(l.base + ".sqd"), sqd);
  EXPECT_EQ(ReadFile(l.base + ".sqi"), sqi);

  ASSERT_EQ(RunTool({"hwm", area, "2"}).code, 0);
  EXPECT_EQ(RunTool({"hwm", area}).out, "2\n");
  // There is no message 4 to mark. A *.MSG area, by contrast, accepts a mark above its highest
  // message.
  ToolRun r = RunTool({"hwm", area, "4"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "msgbase: cannot set the high-water mark: AE_MISSING\n");

  // Squish numbers are positions, so after this kill message 2 becomes number 1 and keeps UID 2.
  // The list prints the number first and the UID second.
  ASSERT_EQ(RunTool({"kill", area, "1"}).code, 0);
  EXPECT_EQ(RunTool({"list", area}).out, "1\t2\tJoe User\tAll\ttwo\n2\t3\tAnn\tJoe User\tthree\n");
  EXPECT_EQ(RunTool({"hwm", area}).out, "1\n") << "the mark is a UID: it follows message 2";
  EXPECT_EQ(RunTool({"check", area}).out, "ok\n");
  // Only two messages are left, so number 3 no longer exists although a message with UID 3 does.
  r = RunTool({"kill", area, "3"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "msgbase: cannot kill message 3: AE_MISSING\n");

  EXPECT_EQ(RunTool({"limits", area}).out, "max: 0\nprotect: 0\nretain: 0\n");
  ASSERT_EQ(RunTool({"limits", area, "--max", "50", "--retain", "7"}).code, 0);
  // Only the limit that is named changes; the maximum of 50 and the 7 to retain from the call
  // before must survive.
  ASSERT_EQ(RunTool({"limits", area, "--protect", "2"}).code, 0);
  EXPECT_EQ(RunTool({"limits", area}).out, "max: 50\nprotect: 2\nretain: 7\n");
  // The header stores the mark as UID 2, while hwm printed 1, the present number of that message.
  EXPECT_TRUE(Contains(RunTool({"info", area}).out, "dwProtect: 2\ndwHwm: 2\n"));
  EXPECT_EQ(RunTool({"check", area}).out, "ok\n");
}

TEST(MsgbaseUsage, BadValuesLeaveExistingAreasAlone) {
  TempDir dir;
  const std::string msgArea = "msg:" + (dir / "net");
  ASSERT_EQ(RunTool({"create", msgArea}).code, 0);
  ASSERT_EQ(RunTool({"post", msgArea, "--from", "A", "--to", "B"}, "kept\r").code, 0);
  const std::string sqArea = "squish:" + BuildSmallBase(dir / "b").base;
  // Both areas are in this one snapshot, so a command refused for one area cannot have written to
  // the other unnoticed.
  const auto before = Snapshot(dir.path());
  for (const std::string& area : {msgArea, sqArea}) {
    const std::vector<std::vector<std::string>> bad = {
        {"post", area, "--from", "--to", "--to", "B"},
        {"post", area, "--from", "A", "--to", "B", "--orig", "70000:65536/1.99999"},
        {"post", area, "--from", "A", "--to", "B", "--dest", "2:99999/1"},
        {"post", area, "--from", "A", "--to", "B", "--subject", "--home-zone", "3"},
        {"post", area, "--home-zone", "--from", "A", "--to", "B"},
        {"limits", sqArea, "--max", "4294967294"},
    };
    for (const auto& args : bad) {
      // Text is supplied on standard input too, so a command that got past its arguments would
      // have something to store, and the final comparison would show it.
      const ToolRun r = RunTool(args, "new text\r");
      EXPECT_EQ(r.code, 2) << args[1] << " " << args.back() << ": " << r.err;
    }
  }
  EXPECT_EQ(Snapshot(dir.path()), before);
}

TEST(MsgbaseSquish, CreateNeverReplacesABase) {
  TempDir dir;
  const std::string area = "squish:" + (dir / "new");
  ASSERT_EQ(RunTool({"create", area}).code, 0);
  // A new base is a 256-byte header without frames and an index without records, and check must
  // already accept it.
  EXPECT_EQ(fs::file_size(dir / "new.sqd"), 256u);
  EXPECT_EQ(fs::file_size(dir / "new.sqi"), 0u);
  EXPECT_EQ(RunTool({"check", area}).out, "ok\n");
  EXPECT_TRUE(Contains(RunTool({"info", area}).out, "messages: 0\n"));

  // The base is called B and one of the names tried below is b. Create has to see a base whose
  // name differs only in letter case.
  const Layout l = BuildSmallBase(dir / "B");
  // A name that begins with a dot is as much a base as any other.
  const Layout hidden = BuildSmallBase(dir / ".hidden");
  const auto before = Snapshot(dir.path());
  for (const std::string& name : {"squish:" + l.base, "squish:" + (dir / "b"), "squish:" + hidden.base}) {
    const ToolRun r = RunTool({"create", name});
    EXPECT_EQ(r.code, 1) << name;
    EXPECT_TRUE(Contains(r.err, "already exists; create never replaces a base")) << r.err;
  }
  EXPECT_EQ(Snapshot(dir.path()), before);
}

TEST(MsgbaseSquish, PostWritesNewAndReplacedMessages) {
  TempDir dir;
  const Layout l = BuildSmallBase(dir / "b");
  const std::string area = "squish:" + l.base;
  ToolRun r = RunTool({"post", area, "--from", "Me", "--to", "You", "--subject", "s", "--attr",
                       "4", "--ctrl", "MSGID: 1:2/3 9", "--ctrl", "PID: t"},
                      "posted\r");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "4\n");
  // The replaced message keeps number 2 and UID 2 and loses its old subject, because none is given
  // here.
  r = RunTool({"post", area, "--from", "Re", "--to", "Place", "--replace", "2"}, "again");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "2\n");
  EXPECT_EQ(RunTool({"list", area}).out,
            "1\t1\tJoe User\tSysop\tone\n2\t2\tRe\tPlace\t\n3\t3\tAnn\tJoe User\tthree\n"
            "4\t4\tMe\tYou\ts\n");
  const ToolRun s = RunTool({"show", area, "4"});
  EXPECT_TRUE(Contains(s.out, "attr: 0x00000004\n")) << s.out;
  EXPECT_TRUE(Contains(s.out, "ctrl: MSGID: 1:2/3 9\nctrl: PID: t\ntext-length: 7\n\nposted\n"))
      << s.out;
  // The control information is stored with its NUL, and the index agrees.
  const ToolRun c = RunTool({"check", area});
  EXPECT_EQ(c.out, "ok\n");
  // The result is read back with the test support's own reader. An error that the tool made alike
  // in writing and in reading would not show in its own output.
  testsupport::SqBaseReader reader(l.base);
  EXPECT_EQ(reader.CheckInvariants(), "");
  const auto m4 = reader.MessageByNumber(4);
  ASSERT_TRUE(m4.has_value());
  // The two control lines are stored in the order given, each opened by one SOH, with a single NUL
  // after the last.
  EXPECT_EQ(m4->ctrl, "\x01MSGID: 1:2/3 9\x01PID: t\0"s);
}

// Each kind of damage check promises to find, made byte by byte in a sound
// base: the fault lines that must appear.
TEST(MsgbaseSquish, CheckFindsEveryKindOfDamage) {
  using Patch = std::function<std::vector<std::string>(const Layout&)>;
  // A patch returns its expected fault lines itself, because most of them quote frame offsets that
  // are known only once the base is built. These short helpers give it the file names and the
  // number forms the lines use.
  auto sqd = [](const Layout& l) { return l.base + ".sqd"; };
  auto sqi = [](const Layout& l) { return l.base + ".sqi"; };
  auto s = [](uint32_t v) { return std::to_string(v); };
  auto hex = [](uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return std::string(b);
  };
  // In the data file's header 4 is dwMsgCount, 8 dwTopMsg, 20 dwNextUid, 104 and 108 the ends of
  // the message chain, 112 and 116 those of the free chain, and 120 foEof. Within a frame header 4
  // is the next link, 8 the back link, 12 the capacity, 16 the message size, 20 the control size
  // and 24 the kind. An index record has 12 bytes: frame, UID and hash.
  const struct {
    const char* name;
    Patch patch;
  } cases[] = {
      {"dwTopMsg differs",
       [&](const Layout& l) {
         // Only the second of the two counts is changed. The fault is stated against dwMsgCount,
         // which still says 3 and agrees with the chain.
         PatchU32(sqd(l), 8, 4);
         return std::vector<std::string>{"base header: dwTopMsg: expected 3 (dwMsgCount), found 4"};
       }},
      {"wBaseSize too small",
       [&](const Layout& l) {
         // 255 is the first value below the allowed range, and 1024 in the next case the first one
         // above it.
         PatchU16(sqd(l), 0, 255);
         return std::vector<std::string>{"base header: wBaseSize: expected 256..1023, found 255"};
       }},
      {"wBaseSize too large",
       [&](const Layout& l) {
         PatchU16(sqd(l), 0, 1024);
         return std::vector<std::string>{"base header: wBaseSize: expected 256..1023, found 1024"};
       }},
      {"count above the next UID",
       [&](const Layout& l) {
         // With the next UID at 1 the count may be at most 1 + 1 = 2, but it is 3. The first index
         // record breaks a second rule, since its UID 1 is not below 1.
         PatchU32(sqd(l), 20, 1);
         return std::vector<std::string>{
             "base header: dwMsgCount: expected at most 2 (dwNextUid + 1), found 3",
             "index record 1: dwUid: expected below 1 (dwNextUid), found 1"};
       }},
      {"count above a million",
       [&](const Layout& l) {
         // Both counts are raised together and the next UID is lifted well above them, so neither
         // the comparison of the two nor the UID rule adds a fault. The length expected of the
         // index is 12 * 1000001 = 12000012 bytes.
         PatchU32(sqd(l), 4, 1000001);
         PatchU32(sqd(l), 8, 1000001);
         PatchU32(sqd(l), 20, 2000000);
         return std::vector<std::string>{
             "base header: dwMsgCount: expected at most 1000000, found 1000001",
             "message chain: length: expected 1000001 (dwMsgCount), found 3",
             "index file: length: expected at least 12000012 (1000001 records), found 36"};
       }},
      {"chain end beyond foEof",
       [&](const Layout& l) {
         // One byte past foEof is enough: the ends of the chains are held against foEof before it
         // matters what stands there.
         PatchU32(sqd(l), 116, l.eof + 1);
         return std::vector<std::string>{"base header: foFreeTail: expected at most foEof " +
                                         s(l.eof) + ", found " + s(l.eof + 1)};
       }},
      {"foEof zero",
       [&](const Layout& l) {
         // An foEof of 0 gets a fault of its own instead of being taken as the limit for the
         // offsets.
         PatchU32(sqd(l), 120, 0);
         return std::vector<std::string>{"base header: foEof: expected non-zero, found 0"};
       }},
      {"foEof beyond the file",
       [&](const Layout& l) {
         // Here the header claims 100 bytes more than the file has, so the claim is held against
         // the file's real length.
         PatchU32(sqd(l), 120, l.eof + 100);
         return std::vector<std::string>{"base header: foEof: expected at most " + s(l.eof) +
                                         " (the data file's length), found " + s(l.eof + 100)};
       }},
      {"frame header size",
       [&](const Layout& l) {
         PatchU16(sqd(l), 130, 20);
         return std::vector<std::string>{"base header: wFrameHdrSize: expected at least 28, found 20"};
       }},
      {"message chain cut short",
       [&](const Layout& l) {
         // Ending the chain after message 2 leaves frame 3 sound but unreachable. One changed link
         // therefore shows up four times: at the tail in the header, in the count, as a frame on
         // neither chain, and in the index record that still names it.
         PatchU32(sqd(l), l.m[1] + 4, 0);
         return std::vector<std::string>{
             "base header: foLast: expected " + s(l.m[1]) +
                 " (the message chain's last frame), found " + s(l.m[2]),
             "message chain: length: expected 3 (dwMsgCount), found 2",
             "frame " + s(l.m[2]) + ": on neither chain (wKind 0, dwCapacity 244)",
             "index record 3: foFrame: expected a frame of message 3, but the message chain has 2 "
             "frames; found " + s(l.m[2])};
       }},
      {"back link wrong",
       [&](const Layout& l) {
         // The forward links are intact, so the walk reaches all three frames. The back link is
         // compared with the frame the walk came from, which is message 2.
         PatchU32(sqd(l), l.m[2] + 8, l.m[0]);
         return std::vector<std::string>{"frame " + s(l.m[2]) + ": foPrevFrame: expected " +
                                         s(l.m[1]) + ", found " + s(l.m[0])};
       }},
      {"message chain cycle",
       [&](const Layout& l) {
         // The last frame points back to the first. The walk has to remember the frames it has
         // seen, or it would go round without end; the fault names the frame's place on the chain.
         PatchU32(sqd(l), l.m[2] + 4, l.m[0]);
         return std::vector<std::string>{"frame " + s(l.m[2]) +
                                         ": foNextFrame: expected a frame not yet on a chain, found " +
                                         s(l.m[0]) + " (frame 1 of the message chain)"};
       }},
      {"link outside the frame area",
       [&](const Layout& l) {
         // 100 lies inside the 256-byte base header, where no frame can start. The next case gives
         // the chain's head such an offset.
         PatchU32(sqd(l), l.m[0] + 4, 100);
         return std::vector<std::string>{"frame " + s(l.m[0]) +
                                         ": foNextFrame: expected a frame offset in 256.." +
                                         s(l.eof - 1) + ", found 100"};
       }},
      {"head outside the frame area",
       [&](const Layout& l) {
         PatchU32(sqd(l), 104, 200);
         return std::vector<std::string>{
             "base header: foFirst: expected a frame offset in 256.." + s(l.eof - 1) +
             ", found 200"};
       }},
      {"link into the middle of a frame",
       [&](const Layout& l) {
         PatchU32(sqd(l), l.m[0] + 4, l.m[1] + 10);
         // Bytes 10..13 of a frame header: the high half of foPrevFrame (0)
         // and the low half of dwCapacity (300).
         return std::vector<std::string>{"frame " + s(l.m[1] + 10) +
                                         ": dwSignature: expected 0xAFAE4453, found 0x012C0000 "
                                         "(message chain broken here)"};
       }},
      {"link to the last bytes of the file",
       [&](const Layout& l) {
         // The offset is within the allowed range but leaves 10 bytes for a header of 28. The
         // length has to be tested before the header is read.
         PatchU32(sqd(l), l.m[1] + 4, l.eof - 10);
         return std::vector<std::string>{"frame " + s(l.eof - 10) +
                                         ": header: expected 28 bytes, found 10 before the end of "
                                         "the data file"};
       }},
      {"signature",
       [&](const Layout& l) {
         // Without a signature the links in this frame cannot be believed, so the walk stops here
         // and says that the chain is broken.
         PatchU32(sqd(l), l.m[1], 0);
         return std::vector<std::string>{"frame " + s(l.m[1]) +
                                         ": dwSignature: expected 0xAFAE4453, found 0x00000000 "
                                         "(message chain broken here)"};
       }},
      {"free kind on the message chain",
       [&](const Layout& l) {
         // Kind 0 belongs on the message chain and 1 on the free chain. The next two cases put a
         // kind that is neither, 2, on the message chain and kind 0 on the free chain.
         PatchU16(sqd(l), l.m[1] + 24, 1);
         return std::vector<std::string>{"frame " + s(l.m[1]) +
                                         ": wKind: expected 0 (FK_MSG) on the message chain, found 1"};
       }},
      {"unknown kind",
       [&](const Layout& l) {
         PatchU16(sqd(l), l.m[1] + 24, 2);
         return std::vector<std::string>{"frame " + s(l.m[1]) +
                                         ": wKind: expected 0 (FK_MSG) on the message chain, found 2"};
       }},
      {"message kind on the free chain",
       [&](const Layout& l) {
         PatchU16(sqd(l), l.f[0] + 24, 0);
         return std::vector<std::string>{"frame " + s(l.f[0]) +
                                         ": wKind: expected 1 (FK_FREE) on the free chain, found 0"};
       }},
      {"free chain back link",
       [&](const Layout& l) {
         // 0 is the right back link for the first frame of a chain only; this is the second free
         // frame.
         PatchU32(sqd(l), l.f[1] + 8, 0);
         return std::vector<std::string>{"frame " + s(l.f[1]) + ": foPrevFrame: expected " +
                                         s(l.f[0]) + ", found 0"};
       }},
      {"free frame on no chain",
       [&](const Layout& l) {
         // The head skips the first free frame, and the back link of the second is set to match.
         // The chain is then sound in itself, so the frame left out is the fault to be found.
         PatchU32(sqd(l), 112, l.f[1]);
         PatchU32(sqd(l), l.f[1] + 8, 0);
         return std::vector<std::string>{"frame " + s(l.f[0]) +
                                         ": on neither chain (wKind 1, dwCapacity 300)"};
       }},
      {"frame on both chains",
       [&](const Layout& l) {
         // The last free frame leads into the message chain. The seen frames are remembered across
         // both chains, so the fault can say where the shared frame was met before.
         PatchU32(sqd(l), l.f[1] + 4, l.m[2]);
         return std::vector<std::string>{"frame " + s(l.f[1]) +
                                         ": foNextFrame: expected a frame not yet on a chain, found " +
                                         s(l.m[2]) + " (frame 3 of the message chain)"};
       }},
      {"foLast not the last frame",
       [&](const Layout& l) {
         // The link fields of the frames are untouched, so only the header's idea of the last
         // frame is wrong. The case after this one does the same to the free chain.
         PatchU32(sqd(l), 108, l.m[1]);
         return std::vector<std::string>{"base header: foLast: expected " + s(l.m[2]) +
                                         " (the message chain's last frame), found " + s(l.m[1])};
       }},
      {"foFreeTail not the last frame",
       [&](const Layout& l) {
         PatchU32(sqd(l), 116, l.f[0]);
         return std::vector<std::string>{"base header: foFreeTail: expected " + s(l.f[1]) +
                                         " (the free chain's last frame), found " + s(l.f[0])};
       }},
      {"empty chain with a tail",
       [&](const Layout& l) {
         // With a head of 0 the free chain counts as empty. Its tail must then be 0 too, and both
         // free frames are reported as being on neither chain.
         PatchU32(sqd(l), 112, 0);
         return std::vector<std::string>{
             "base header: foFreeTail: expected 0 (the free chain is empty), found " + s(l.f[1]),
             "frame " + s(l.f[0]) + ": on neither chain (wKind 1, dwCapacity 300)",
             "frame " + s(l.f[1]) + ": on neither chain (wKind 1, dwCapacity 64)"};
       }},
      {"frames overlapping",
       [&](const Layout& l) {
         // The capacity of message 1 grows by 28 bytes, so the frame reaches across the header of
         // the free frame that follows it. The fault is given at the later frame, whose start
         // comes too early.
         PatchU32(sqd(l), l.m[0] + 12, 244 + 28);
         return std::vector<std::string>{"frame " + s(l.f[0]) + ": start: expected at least " +
                                         s(l.m[0] + 28 + 272) + " (the end of frame " + s(l.m[0]) +
                                         "), found " + s(l.f[0])};
       }},
      {"frame beyond foEof",
       [&](const Layout& l) {
         // The last frame has 244 bytes up to the end of the file, so 245 puts its end one byte
         // past foEof.
         PatchU32(sqd(l), l.m[2] + 12, 245);
         return std::vector<std::string>{"frame " + s(l.m[2]) + ": end: expected at most " +
                                         s(l.eof) + " (foEof), found " + s(l.eof + 1)};
       }},
      {"size above capacity",
       [&](const Layout& l) {
         PatchU32(sqd(l), l.m[0] + 16, 245);
         return std::vector<std::string>{"frame " + s(l.m[0]) +
                                         ": dwMsgSize: expected at most 244 (dwCapacity), found 245"};
       }},
      {"size below header and control information",
       [&](const Layout& l) {
         // 240 would do for the 238 bytes that come first, but this message has 16 bytes of
         // control information as well, which makes 254 the least size.
         PatchU32(sqd(l), l.m[1] + 16, 240);
         return std::vector<std::string>{"frame " + s(l.m[1]) +
                                         ": dwMsgSize: expected at least 254 (238 + dwCtrlSize), "
                                         "found 240"};
       }},
      {"bytes on no frame",
       [&](const Layout& l) {
         // Zeros are appended and foEof is moved behind them, which makes them part of the area
         // that the frames have to cover. The range in the fault names its first and last byte.
         std::string bytes = ReadFile(sqd(l));
         bytes.append(100, '\0');
         WriteFile(sqd(l), bytes);
         PatchU32(sqd(l), 120, l.eof + 100);
         return std::vector<std::string>{"bytes " + s(l.eof) + ".." + s(l.eof + 99) +
                                         ": expected to lie in a frame of a chain, found on none"};
       }},
      {"index names another frame",
       [&](const Layout& l) {
         // Record 2 starts at byte 12 with its frame offset. The frame it names is sound but
         // belongs to message 1.
         PatchU32(sqi(l), 12, l.m[0]);
         return std::vector<std::string>{"index record 2: foFrame: expected " + s(l.m[1]) +
                                         " (frame of message 2), found " + s(l.m[0])};
       }},
      {"UIDs not rising",
       [&](const Layout& l) {
         // Byte 28 is the UID of record 3, 2 * 12 + 4. The value 2 repeats the UID before it and
         // also disagrees with the 3 stored in the message's frame, so two faults appear.
         PatchU32(sqi(l), 28, 2);
         return std::vector<std::string>{
             "index record 3: dwUid: expected above 2 (the record before), found 2",
             "message 3 (frame " + s(l.m[2]) + "): stored UID: expected 2 (index record), found 3"};
       }},
      {"UID zero",
       [&](const Layout& l) {
         // Byte 4 is the UID of record 1, the only one without a record before it to compare with;
         // its lower bound is 0.
         PatchU32(sqi(l), 4, 0);
         return std::vector<std::string>{
             "index record 1: dwUid: expected above 0 (UIDs start at 1), found 0"};
       }},
      {"UID not below the next UID",
       [&](const Layout& l) {
         // The count rule still holds, since 3 messages are allowed with a next UID of 3. Only the
         // UID 3 in the last record is not below it.
         PatchU32(sqd(l), 20, 3);
         return std::vector<std::string>{"index record 3: dwUid: expected below 3 (dwNextUid), found 3"};
       }},
      {"stored UID differs",
       [&](const Layout& l) {
         // The UID is stored 214 bytes into the message's own header, which follows the 28 bytes
         // of the frame header.
         PatchU32(sqd(l), l.m[1] + 28 + 214, 9);
         return std::vector<std::string>{"message 2 (frame " + s(l.m[1]) +
                                         "): stored UID: expected 2 (index record), found 9"};
       }},
      {"hash differs",
       [&](const Layout& l) {
         // The hash is computed afresh from the stored To name and compared with bytes 8 to 11 of
         // the record.
         PatchU32(sqi(l), 8, 0x1234);
         return std::vector<std::string>{
             "index record 1: dwHash: expected " + hex(testsupport::SqIndexHash("Sysop", 0)) +
             " (the stored To name), found 0x00001234"};
       }},
      {"received bit not in the hash",
       [&](const Layout& l) {
         // The message's attributes are its first field, right after the frame header. The
         // received bit is part of the index hash, so setting it here alone makes the old hash
         // wrong; kSqAttrFrameUid is written with it so that the received bit is the one meant to
         // differ.
         PatchU32(sqd(l), l.m[0] + 28,
                  testsupport::kSqAttrReceived | testsupport::kSqAttrFrameUid);
         return std::vector<std::string>{
             "index record 1: dwHash: expected " +
             hex(testsupport::SqIndexHash("Sysop", testsupport::kSqAttrReceived)) +
             " (the stored To name and ATTR_RECEIVED), found " +
             hex(testsupport::SqIndexHash("Sysop", 0))};
       }},
      {"index too short",
       [&](const Layout& l) {
         // 24 bytes hold two records of 12, and the count of 3 needs 36.
         WriteFile(sqi(l), ReadFile(sqi(l)).substr(0, 24));
         return std::vector<std::string>{
             "index file: length: expected at least 36 (3 records), found 24"};
       }},
      {"index missing",
       [&](const Layout& l) {
         fs::remove(sqi(l));
         return std::vector<std::string>{"index file: expected \"" + sqi(l) + "\", found none"};
       }},
      {"data file shorter than its header",
       [&](const Layout& l) {
         // 100 bytes end inside the base header, so check can do no more than state the length it
         // found.
         WriteFile(sqd(l), ReadFile(sqd(l)).substr(0, 100));
         return std::vector<std::string>{
             "base header: length: expected 256 bytes, found 100 (the whole data file)"};
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const Layout l = BuildSmallBase(dir / "b");
    // Each case starts from a base that check accepts, so what it reports later is the work of the
    // patch.
    ASSERT_EQ(RunTool({"check", l.base}).out, "ok\n");
    const std::vector<std::string> want = c.patch(l);
    const auto before = Snapshot(dir.path());
    const ToolRun r = RunTool({"check", "squish:" + l.base});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err, "msgbase: damaged: run msgbase repair " + l.base + "\n") << c.name;
    // The listed lines must appear, and others may as well, since one damaged field often breaks
    // several rules. The added newline makes the match reach to the end of a fault line.
    for (const std::string& w : want)
      EXPECT_TRUE(Contains(r.out, w + "\n")) << c.name << ": missing\n  " << w << "\nin\n" << r.out;
    EXPECT_EQ(Snapshot(dir.path()), before) << c.name << ": check changed a file";
  }
}

// A damaged frame claims sizes near 4 GB: list and show report what the
// library reports, without making buffers of the claimed size.
TEST(MsgbaseSquish, DamagedFrameSizesMakeNoHugeBuffers) {
  const struct {
    const char* name;
    uint32_t field;  // offset in the frame header of message 1
    uint32_t value;
    std::vector<std::string> args;  // after the command's AREA
    int code;
    std::string out;  // a part of standard output
    std::string err;
  } cases[] = {
      {"control size beyond the file, list", 20, 0xFFFFFFF0u, {"list"}, 1,
       "2\t2\tJoe User\tAll\ttwo\n3\t3\tAnn\tJoe User\tthree\n",
       "msgbase: message 1: AE_READ\n"},
      {"control size beyond the file, list --json", 20, 0xFFFFFFF0u, {"list", "--json"}, 1,
       "[\n{\"number\":2,", "msgbase: message 1: AE_READ\n"},
      {"control size beyond the file, show", 20, 0xFFFFFFF0u, {"show", "1"}, 1, "",
       "msgbase: message 1: AE_READ\n"},
      // 16 - 238 wraps around: the library reads no text from such a frame.
      {"message size below the header, show", 16, 16, {"show", "1"}, 0,
       "text-length: 4294967074\n\n", ""},
      {"message size below the header, show --json", 16, 16, {"show", "1", "--json"}, 0,
       "\"text_length\":4294967074,\"text\":\"\"}\n", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const Layout l = BuildSmallBase(dir / "b");
    // Offset 16 in the frame header is the message size and 20 the control size. The capacity and
    // the file's length stay true, so only the claimed size is beyond reason.
    PatchU32(l.base + ".sqd", l.m[0] + c.field, c.value);
    std::vector<std::string> args = c.args;
    // The area goes in at index 1, which turns {"show", "1"} into show, area, 1.
    args.insert(args.begin() + 1, "squish:" + l.base);
    // The memory cap makes an allocation near 4 GB fail at once, so the tool could not give the
    // expected answer after trying one.
    const ToolRun r = RunTool(args, "", true);
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
    EXPECT_TRUE(Contains(r.out, c.out)) << c.name << "\n" << r.out;
    EXPECT_EQ(r.err, c.err) << c.name;
    // 256 MB is far below the sizes claimed. This check also works under AddressSanitizer, where
    // the address space is not capped.
    EXPECT_LT(r.maxRssKb, 256L * 1024) << c.name;
  }
}

TEST(MsgbaseSquish, CheckAcceptsAMessageBeingRewritten) {
  TempDir dir;
  const Layout l = BuildSmallBase(dir / "b");
  // A rewrite in progress: the frame is busy and its index record names no
  // frame and no hash yet.
  PatchU16(l.base + ".sqd", l.m[1] + 24, testsupport::kSqKindBusy);
  PatchU32(l.base + ".sqi", 12, 0);
  PatchU32(l.base + ".sqi", 20, 0xFFFFFFFFu);
  const ToolRun r = RunTool({"check", l.base});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "ok\n");
}

TEST(MsgbaseSquish, CheckWaitsForTheLockAndGivesUp) {
  TempDir dir;
  const Layout l = BuildSmallBase(dir / "b");
  // The test holds the lock itself, on the first byte of the data file, and runs the tool as
  // another process. The lock is therefore a foreign one to the tool.
  std::unique_ptr<platform::File> f =
      platform::PosixEnv().Open(l.base + ".sqd", platform::Access::ReadWrite);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->LockRange(0, 1));
  const ToolRun r = RunTool({"check", l.base});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "msgbase: base \"" + l.base + "\" is locked by another program: AE_INUSE\n");
  EXPECT_EQ(r.out, "");
  // With the lock released the same command succeeds although the file is still open here: it was
  // the lock that kept it out, not the open file.
  f->UnlockRange(0, 1);
  EXPECT_EQ(RunTool({"check", l.base}).out, "ok\n");
}

// Every byte of both files, changed in several ways, in-process so that the
// sanitizers see every path: check returns (no crash, no endless walk), never
// changes a file, and finds every change to a frame's signature, links or kind
// and to any index byte.
// The faults the library's check finds in a Squish base (or why it could not look).
std::vector<std::string> LibraryFaults(const std::string& base) {
  std::vector<std::string> faults;
  // The lambda captures nothing, so it can be passed as a plain function pointer; the vector
  // travels through the untyped argument instead. Each text is copied into a string, so nothing
  // depends on how long the library keeps it.
  AreaCheck(base.c_str(), AREA_SQUISH,
            [](const char* text, void* pv) { static_cast<std::vector<std::string>*>(pv)->push_back(text); },
            &faults);
  return faults;
}

// Runs the check on one damaged byte at a time. For each variant it must return and leave the file
// alone; where mustFault says so, it must also report something.
TEST(MsgbaseSquish, CheckSurvivesEveryByteDamaged) {
  TempDir dir;
  const Layout l = BuildSmallBase(dir / "b");
  const std::string sqdBytes = ReadFile(l.base + ".sqd");
  const std::string sqiBytes = ReadFile(l.base + ".sqi");
  std::vector<uint32_t> frames = l.m;
  frames.insert(frames.end(), l.f.begin(), l.f.end());
  // Tells whether a change at this byte has to be found. In the index that holds for each byte. In
  // the data file it holds for bytes 0 to 11 of a frame header, the signature and both links, and
  // for 24 and 25, the kind. Byte 12 of a frame gives false: a changed capacity or size may still
  // be plausible, as may a changed text.
  auto mustFault = [&](bool dataFile, size_t at) {
    if (!dataFile) return true;
    for (uint32_t fo : frames) {
      if (at >= fo && at < fo + 26) return at - fo < 12 || at - fo >= 24;
    }
    return false;
  };
  // The three masks flip the lowest bit, the highest bit and all bits. None is zero, so each
  // variant really differs from the original.
  const uint8_t kXor[] = {0x01, 0x80, 0xFF};
  for (int file = 0; file < 2; ++file) {
    const bool dataFile = file == 0;
    const std::string& original = dataFile ? sqdBytes : sqiBytes;
    const std::string path = l.base + (dataFile ? ".sqd" : ".sqi");
    for (size_t at = 0; at < original.size(); ++at) {
      for (uint8_t x : kXor) {
        // Each round starts from the original bytes, so damage does not pile up from one round to
        // the next.
        std::string damaged = original;
        damaged[at] = static_cast<char>(damaged[at] ^ x);
        WriteFile(path, damaged);
        const std::vector<std::string> faults = LibraryFaults(l.base);
        ASSERT_EQ(ReadFile(path), damaged) << "check changed " << path;
        if (mustFault(dataFile, at)) {
          EXPECT_FALSE(faults.empty())
              << (dataFile ? "sqd" : "sqi") << " byte " << at << " ^ " << int(x);
        }
      }
    }
    // The file is put back before the other one is damaged. Left as it was, the last damage to the
    // data file would give faults in each round of the index and hide what the check misses there.
    WriteFile(path, original);
  }
  // Cuts the data file to lengths from 0 up in steps of 7, while the index stays whole. Each
  // length is short of the sound one, so a fault is due each time.
  for (size_t len = 0; len < sqdBytes.size(); len += 7) {
    WriteFile(l.base + ".sqd", sqdBytes.substr(0, len));
    EXPECT_FALSE(LibraryFaults(l.base).empty()) << "length " << len;
  }
}

}  // namespace

namespace {

// repair on the states that a crash or a failed write leaves: a dry run
// changes no byte and says what it would do; the repair makes check pass with
// every message kept; a sound base is left byte for byte.
TEST(MsgbaseSquish, RepairMendsWhatACrashLeaves) {
  struct Case {
    const char* name;
    std::function<void(const Layout&)> damage;
    std::string dryRun;  // expected output of repair --dry-run
  };
  // The numbers in a dry run follow from the damage. An index of 12 bytes is one record, so two of
  // three are rewritten. A free chain that runs back to its head needs one link changed. The sound
  // base needs nothing, and is the case where the bytes themselves are compared after the repair.
  const Case cases[] = {
      {"sound", [](const Layout&) {},
       "messages: 3 before, 3 after\nindex records would be rewritten: 0\n"
       "message frames would be relinked: 0\nframes would be freed: 0\n"
       "free frames would be relinked: 0\nheader fields would be changed: 0\n"},
      {"the old order's stale index: the chain and count lowered, the index not",
       [](const Layout& l) {
         // Message 1 unlinked and put on the free chain's tail, as removals
         // were once written; its index record left in front.
         const std::string sqd = l.base + ".sqd";
         // Both counts drop to 2 and the chain starts at message 2. The old first frame becomes
         // the free chain's new tail: linked from the former tail, sizes 0, kind 1. The data file
         // is then sound in itself, and only the index is out of step.
         PatchU32(sqd, 4, 2);
         PatchU32(sqd, 8, 2);
         PatchU32(sqd, 104, l.m[1]);
         PatchU32(sqd, l.m[1] + 8, 0);
         PatchU32(sqd, l.f[1] + 4, l.m[0]);
         PatchU32(sqd, l.m[0] + 4, 0);
         PatchU32(sqd, l.m[0] + 8, l.f[1]);
         PatchU32(sqd, l.m[0] + 16, 0);
         PatchU32(sqd, l.m[0] + 20, 0);
         PatchU16(sqd, l.m[0] + 24, 1);
         PatchU32(sqd, 116, l.m[0]);
       },
       // Two records move down and the one left past the count is cut.
       "messages: 2 before, 2 after\nindex records would be rewritten: 3\n"
       "message frames would be relinked: 0\nframes would be freed: 0\n"
       "free frames would be relinked: 0\nheader fields would be changed: 0\n"},
      {"a UID out of order, stored in the frame and in the index",
       [](const Layout& l) {
         // Message 2 gets UID 1 in its frame and in index record 2. The two copies agree, so
         // comparing them finds nothing; what is broken is the rule that UIDs rise from one
         // message to the next.
         PatchU32(l.base + ".sqd", l.m[1] + 28 + 214, 1);
         PatchU32(l.base + ".sqi", 12 + 4, 1);
       },
       "messages: 3 before, 3 after\nindex records would be rewritten: 2\n"
       "message frames would be relinked: 0\nframes would be freed: 0\n"
       "free frames would be relinked: 0\nheader fields would be changed: 0\n"},
      {"a free chain whose tail links back to its head",
       [](const Layout& l) { PatchU32(l.base + ".sqd", l.f[1] + 4, l.f[0]); },
       "messages: 3 before, 3 after\nindex records would be rewritten: 0\n"
       "message frames would be relinked: 0\nframes would be freed: 0\n"
       "free frames would be relinked: 1\nheader fields would be changed: 0\n"},
      {"an index shorter than the count",
       [](const Layout& l) { WriteFile(l.base + ".sqi", ReadFile(l.base + ".sqi").substr(0, 12)); },
       "messages: 3 before, 3 after\nindex records would be rewritten: 2\n"
       "message frames would be relinked: 0\nframes would be freed: 0\n"
       "free frames would be relinked: 0\nheader fields would be changed: 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Layout l = BuildSmallBase(dir / "base");
    c.damage(l);
    // Taken after the damage: the dry run has to leave the damaged bytes as they are.
    const std::string sqd = ReadFile(l.base + ".sqd"), sqi = ReadFile(l.base + ".sqi");
    const ToolRun dry = RunTool({"repair", "squish:" + l.base, "--dry-run"});
    EXPECT_EQ(dry.code, 0) << dry.err;
    EXPECT_EQ(dry.out, c.dryRun);
    EXPECT_EQ(ReadFile(l.base + ".sqd"), sqd);
    EXPECT_EQ(ReadFile(l.base + ".sqi"), sqi);
    const ToolRun fix = RunTool({"repair", "squish:" + l.base});
    EXPECT_EQ(fix.code, 0) << fix.out << fix.err;
    // The repair ends by reporting ok, and a separate run of check has to come to the same result.
    EXPECT_NE(fix.out.find("ok\n"), std::string::npos) << fix.out;
    EXPECT_EQ(RunTool({"check", "squish:" + l.base}).out, "ok\n");
    const ToolRun again = RunTool({"repair", "squish:" + l.base, "--dry-run"});
    // The first line gives the message counts, which differ between the cases, so the comparison
    // starts after it. The remaining lines must all be 0, or the repair would not settle.
    EXPECT_EQ(again.out.substr(again.out.find('\n') + 1),
              "index records would be rewritten: 0\nmessage frames would be relinked: 0\n"
              "frames would be freed: 0\nfree frames would be relinked: 0\n"
              "header fields would be changed: 0\n")
        << "a mended base needs nothing more";
    const testsupport::SqBaseReader r(l.base);
    EXPECT_EQ(r.CheckInvariants(), "");
    // For the sound base the repair must leave the very bytes it found, not a rewritten base that
    // is merely equivalent.
    if (std::string(c.name) == "sound") {
      EXPECT_EQ(r.sqd(), sqd);
      EXPECT_EQ(r.sqi(), sqi);
    }
  }
}

TEST(MsgbaseSquish, CheckNamesTheWayOut) {
  TempDir dir;
  const Layout l = BuildSmallBase(dir / "base");
  // 12 bytes are one of the three index records, a damage that repair can mend.
  WriteFile(l.base + ".sqi", ReadFile(l.base + ".sqi").substr(0, 12));
  const ToolRun r = RunTool({"check", "squish:" + l.base});
  EXPECT_EQ(r.code, 1);
  // The advice is looked for in standard output, among the fault lines. The advice on standard
  // error has a different wording and is tested elsewhere.
  EXPECT_NE(r.out.find("run msgbase repair " + l.base + "\n"), std::string::npos) << r.out;
}

TEST(MsgbaseMsgDir, RepairNamesDamagedFilesAndChangesNothing) {
  TempDir dir;
  const std::string area = dir / "mail";
  fs::create_directory(area);
  WriteFile(area + "/1.msg", std::string(10, 'x'));
  const ToolRun r = RunTool({"repair", "msg:" + area});
  EXPECT_EQ(r.code, 1);
  // rfind with position 0 matches only at the very start of the output. Ten bytes are less than
  // the 190 of a full header, and repair names such a file and skips it, hence exit code 1.
  EXPECT_EQ(r.out.rfind("skipped: file 1.msg: length: expected at least 190", 0), 0u) << r.out;
  EXPECT_EQ(ReadFile(area + "/1.msg"), std::string(10, 'x'));
}

}  // namespace

// ---------------------------------------------------------------------------
// What the commands may write.

namespace {

// Damage that the library mends when a base is opened for a change.
struct Damage {
  // The name labels a case in the failure messages, and apply works on a freshly built small base.
  const char* name;
  std::function<void(const Layout&)> apply;
};

const Damage kIndexCutShort{"index cut short", [](const Layout& l) {
                              // 24 bytes keep the records of messages 1 and 2. The third can be
                              // made again from the frames, which are untouched.
                              WriteFile(l.base + ".sqi", ReadFile(l.base + ".sqi").substr(0, 24));
                            }};

// The commands that only read: the area's bytes stay as they are, what can be
// read is printed, and damage met is named with the way out (exit 1).
TEST(MsgbaseSquish, ReadOnlyCommandsNeverWriteAndNameDamage) {
  // Each damage hits message 1 or message 3, in its frame or its index record. Message 2 stays
  // whole, so each command still has something it can be asked to print.
  const Damage damages[] = {
      {"sound", [](const Layout&) {}},
      kIndexCutShort,
      {"last frame's kind unknown", [](const Layout& l) { PatchU16(l.base + ".sqd", l.m[2] + 24, 7); }},
      {"first frame's signature zeroed",
       [](const Layout& l) { PatchU32(l.base + ".sqd", l.m[0], 0); }},
  };
  const struct {
    std::vector<std::string> args;  // after the command's AREA
    std::string out;                // a part of standard output: message 2 is sound
  } commands[] = {
      {{"list"}, "2\t2\tJoe User\tAll\ttwo\n"},
      {{"show", "2"}, "subject: two\n"},
      {{"info"}, "kind: squish\n"},
      {{"twits", "TWITS"}, "2 From \"Joe User\"\n"},
      {{"check"}, ""},
      {{"hwm"}, "0\n"},
      {{"limits"}, "max: 0\n"},
  };
  for (const Damage& d : damages) {
    TempDir dir;
    const Layout l = BuildSmallBase(dir / "b");
    WriteFile(dir / "t.lst", "F Joe User\n");
    d.apply(l);
    const std::string sqd = ReadFile(l.base + ".sqd"), sqi = ReadFile(l.base + ".sqi");
    // Decides what is expected below: code 0 and an empty standard error for the sound base, code
    // 1 and the way out for the damaged ones.
    const bool sound = std::string(d.name) == "sound";
    for (const auto& c : commands) {
      std::vector<std::string> args = c.args;
      args.insert(args.begin() + 1, "squish:" + l.base);
      if (args.back() == "TWITS") args.back() = dir / "t.lst";
      const std::string what = std::string(d.name) + ": " + c.args[0];
      const ToolRun r = RunTool(args);
      EXPECT_EQ(r.code, sound ? 0 : 1) << what << "\n" << r.err;
      EXPECT_TRUE(Contains(r.out, c.out)) << what << "\n" << r.out;
      const std::string line = "msgbase: damaged: run msgbase repair " + l.base + "\n";
      if (sound) {
        EXPECT_EQ(r.err, "") << what;
      } else {
        // Only the end of standard error is compared, since a command may name single messages it
        // could not read before this last line. The length is tested first, or the subtraction
        // would wrap around for a short text.
        EXPECT_TRUE(r.err.size() >= line.size() && r.err.substr(r.err.size() - line.size()) == line)
            << what << "\n" << r.err;
      }
      EXPECT_EQ(ReadFile(l.base + ".sqd"), sqd) << what << ": the data file changed";
      EXPECT_EQ(ReadFile(l.base + ".sqi"), sqi) << what << ": the index changed";
    }
  }
}

// The commands that change a base mend it first, and say so as the filter does.
TEST(MsgbaseSquish, ChangesAnnounceTheMendFirst) {
  // The small base has 3 messages, so the mended base holds 4 after the post, 2 after the kill,
  // and still 3 after the two changes to the header.
  const struct {
    std::vector<std::string> args;  // after the command's AREA
    uint32_t msgsAfter;             // the count the change leaves
  } commands[] = {
      {{"post", "--from", "A", "--to", "B"}, 4},
      {{"kill", "1"}, 2},
      {{"hwm", "1"}, 3},
      {{"limits", "--max", "9"}, 3},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.args[0]);
    TempDir dir;
    const Layout l = BuildSmallBase(dir / "b");
    kIndexCutShort.apply(l);
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, "squish:" + l.base);
    const ToolRun r = RunTool(args, "text\r");
    EXPECT_EQ(r.code, 0) << r.err;
    // The whole of standard error is this one announcement. It counts 3 messages even for kill and
    // post, which shows that the mending was done before the change.
    EXPECT_EQ(r.err, "Rebuilt the index of \"" + l.base + "\": 3 messages\n");
    EXPECT_EQ(RunTool({"check", "squish:" + l.base}).out, "ok\n");
    // The count is read straight from the header with the test's own reader, not asked of the tool
    // that wrote it.
    EXPECT_EQ(testsupport::SqBaseReader(l.base).Header().dwMsgCount, c.msgsAfter);
    // Mended once: the next change has nothing to say.
    EXPECT_EQ(RunTool(args, "text\r").err, "");
  }
}

// The tool in process, with a text for post on its standard input.
class PostInputEnv : public testsupport::FaultEnv {
 public:
  // Stands in for real standard input, since the command runs inside the test program here.
  // Returning true tells the caller that the text was read.
  bool ReadStdin(std::string& out) override {
    out = "text\r";
    return true;
  }
};

// A write of the mending that fails (a full disk) is the change's own failure,
// not a lock another program holds.
TEST(MsgbaseSquish, AFailedWriteOfTheMendIsTheChangesFailure) {
  // Each text names the operation the user asked for. The failure happens in the mending before
  // it, but must still be reported under the command's own name.
  const struct {
    std::vector<std::string> args;  // after the command's AREA
    const char* failed;
  } commands[] = {
      {{"post", "--from", "A", "--to", "B"}, "cannot write the message"},
      {{"kill", "1"}, "cannot kill message 1"},
      {{"hwm", "1"}, "cannot set the high-water mark"},
      {{"limits", "--max", "9"}, "cannot set the limits"},
  };
  // The failing writes are tried on the index and on the data file, each with all four commands,
  // and the expected message is the same for both.
  for (const char* file : {".sqi", ".sqd"}) {
    for (const auto& c : commands) {
      SCOPED_TRACE(std::string(file) + " " + c.args[0]);
      TempDir dir;
      const Layout l = BuildSmallBase(dir / "b");
      kIndexCutShort.apply(l);
      std::vector<std::string> args = c.args;
      args.insert(args.begin() + 1, "squish:" + l.base);
      PostInputEnv env;
      env.CaptureOutput(true);
      // The base is built and damaged before this point, so the fault does not touch the
      // preparation. The scope object is declared after env and so is destroyed before it.
      testsupport::ScopedEnv use(env);
      env.Add({.op = testsupport::FaultOp::Write, .suffix = file, .times = -1});
      // Runs the command in this process, because an environment installed here would not reach a
      // child started with exec.
      EXPECT_EQ(msgbase::Run(args), msgbase::kExitFailed);
      // Only the failure is reported. The announcement of a rebuilt index must not appear, since
      // the rebuild did not succeed.
      EXPECT_EQ(env.Stderr(), "msgbase: " + std::string(c.failed) + ": AE_WRITE\n");
      EXPECT_EQ(env.Stdout(), "");
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// JAM bases.

namespace {

// The local time now as show prints it, for bounding a posted message's dates.
std::string LocalIsoNow(int offsetSeconds) {
  // The offset widens the bounds a little on either side of an action. All fields are zero-padded
  // and run from year to second, so comparing two such texts as strings compares the times.
  const time_t t = time(nullptr) + offsetSeconds;
  tm lt{};
  localtime_r(&t, &lt);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
                lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  return buf;
}

// The value of a "name: value" line of plain output, or "" when there is none.
std::string LineValue(const std::string& out, const std::string& name) {
  // A newline is put in front of the output so that the first line is found like the others, and
  // the name must start a line. For a last line without a newline the length comes out huge, and
  // substr stops at the end of the text.
  const std::string all = "\n" + out, key = "\n" + name + ": ";
  const size_t at = all.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return all.substr(from, all.find('\n', from) - from);
}

// Puts a little-endian number together from its highest byte down: the bytes 01 02 00 00 give
// 0x201, or 513. Reading past the end throws through at().
uint32_t U32At(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes.at(at + i));
  return v;
}

TEST(MsgbaseArea, BarePathsNameTheKindTheirFilesShow) {
  // A .sqd file decides for Squish before a .jhr file decides for JAM, and the other JAM files
  // alone decide nothing. What is left falls to *.MSG. A prefix overrides whatever files are
  // there.
  const struct {
    const char* name;
    std::vector<const char*> files;  // made in the directory, empty
    const char* arg;                 // the area as given, under the directory
    msgbase::AreaKind kind;
  } cases[] = {
      {"header file", {"b.jhr"}, "b", msgbase::AreaKind::Jam},
      {"header file in upper case", {"B.JHR", "B.JDT", "B.JDX"}, "b", msgbase::AreaKind::Jam},
      {"name in upper case", {"echo.jhr"}, "ECHO", msgbase::AreaKind::Jam},
      {"only the other JAM files", {"b.jdt", "b.jdx"}, "b", msgbase::AreaKind::MsgDir},
      {"Squish data file before a JAM header", {"b.sqd", "b.jhr"}, "b", msgbase::AreaKind::Squish},
      {"nothing", {}, "b", msgbase::AreaKind::MsgDir},
      {"jam: prefix without files", {}, "jam:b", msgbase::AreaKind::Jam},
      {"jam: prefix over a Squish base", {"b.sqd"}, "jam:b", msgbase::AreaKind::Jam},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The files are empty, so only their names can decide the kind.
    for (const char* f : c.files) WriteFile(dir / f, "");
    std::string arg = c.arg;
    const bool prefixed = arg.compare(0, 4, "jam:") == 0;
    // The directory has to go behind the prefix: jam:b becomes jam: followed by the full path of
    // b.
    arg = prefixed ? "jam:" + (dir / arg.substr(4)) : dir / arg;
    const msgbase::AreaSpec a = msgbase::ResolveArea(arg);
    EXPECT_EQ(a.kind, c.kind) << c.name;
    // The path comes back as given, without the prefix and without taking over the letter case of
    // the files found.
    EXPECT_EQ(a.path, prefixed ? arg.substr(4) : arg) << c.name;
  }
}

// The commands that do not apply to a JAM base say so before touching it.
TEST(MsgbaseJam, HwmAndLimitsDoNotApply) {
  TempDir dir;
  const std::string base = dir / "j";
  // The file is no valid JAM header. An answer about the kind of area, and not about a damaged
  // base, shows that the refusal comes before the base is opened. The file also makes the bare
  // path count as JAM.
  WriteFile(base + ".jhr", std::string(1024, 'x'));  // no base need be there
  const auto before = Snapshot(dir.path());
  const std::string noHwm = "msgbase: hwm: jam:" + base + " is a JAM base, which has no high-water mark\n";
  const std::string noLimits = "msgbase: limits: jam:" + base + " is not a Squish base\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"hwm", "jam:" + base}, noHwm},
      {{"hwm", "jam:" + base, "3"}, noHwm},
      {{"hwm", base}, noHwm},
      {{"limits", "jam:" + base}, noLimits},
      {{"limits", base, "--max", "5"}, noLimits},
  };
  for (const auto& c : cases) {
    const ToolRun r = RunTool(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(Snapshot(dir.path()), before);
}

TEST(MsgbaseJam, CreateNeverReplacesABase) {
  // Any one of the four files is enough to refuse the create, in either letter case: b.JDX stands
  // for the upper-case form.
  for (const char* present : {"b.jhr", "b.jdt", "b.JDX", "b.jlr"}) {
    TempDir dir;
    WriteFile(dir / present, "keep");
    const ToolRun r = RunTool({"create", "jam:" + (dir / "b")});
    EXPECT_EQ(r.code, 1) << present;
    EXPECT_EQ(r.err, "msgbase: area \"" + (dir / "b") +
                         "\" already exists; create never replaces a base\n")
        << present;
    // The directory must hold that one file with its old contents and nothing else, so a refused
    // create has not made the other files either.
    EXPECT_EQ(Snapshot(dir.path()), (std::map<std::string, std::string>{{dir / present, "keep"}}))
        << present;
  }
}

// One base through every command, each step's output exact: what post wrote
// comes back field by field, kills keep every other number, and the commands
// that read change no byte.
TEST(MsgbaseJam, EveryCommandOnOneBase) {
  TempDir dir;
  const std::string base = dir / "echo";
  const std::string area = "jam:" + base;
  // The clock is read before and after the create, with two seconds added on each side. The
  // creation date shown by info must lie between the two.
  const std::string beforeCreate = LocalIsoNow(-2);
  const ToolRun made = RunTool({"create", area});
  const std::string afterCreate = LocalIsoNow(2);
  ASSERT_EQ(made.code, 0) << made.err;
  // Bytes 8 to 11 of the header file hold ModCounter. Its first value is kept so that the later
  // growth can be measured.
  const uint32_t modCounterMade = U32At(ReadFile(base + ".jhr"), 8);
  // A new base has a 1024-byte header and three empty files, and check must already accept it.
  EXPECT_EQ(fs::file_size(base + ".jhr"), 1024u);
  for (const char* ext : {".jdt", ".jdx", ".jlr"}) EXPECT_EQ(fs::file_size(base + ext), 0u) << ext;
  EXPECT_EQ(RunTool({"check", area}).out, "ok\n");
  EXPECT_EQ(RunTool({"list", area}).out, "");

  // The body carries an origin line, a SEEN-BY line and a control line in its midst. All of it has
  // to come back byte for byte and in this order, which the JSON form shows without loss.
  const std::string text =
      "Hello all,\rsecond line\r--- brk\r * Origin: here (2:250/10.3)\r"
      "SEEN-BY: 250/10 20\r\x01PATH: 250/10\r";
  const std::string before = LocalIsoNow(-2);
  ToolRun r = RunTool({"post", area, "--from", "Some User", "--to", "All", "--subject", "Hello",
                       "--orig", "2:250/10.3", "--dest", "2:250/20.1", "--attr", "0x101",
                       "--ctrl", "MSGID: 2:250/10.3 5f3a0001", "--ctrl", "PID: Brk 1.05",
                       "--ctrl", "CHRS: LATIN-1 2"},
                      text);
  const std::string after = LocalIsoNow(2);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  r = RunTool(Post(area, "Another Name", "Sysop", "Buy now"), "Noise\r");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "2\n");
  r = RunTool(Post(area, "Ann", "Another Name", "Re: Buy now"), "No\r");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "3\n");

  const ToolRun show = RunTool({"show", area, "1"});
  ASSERT_EQ(show.code, 0) << show.err;
  EXPECT_EQ(show.out.substr(0, show.out.find("written: ")),
            "number: 1\nuid: 1\nfrom: Some User\nto: All\nsubject: Hello\nattr: 0x00000101\n"
            "orig: 2:250/10.3\ndest: 2:250/20.1\n");
  const std::string written = LineValue(show.out, "written");
  EXPECT_GE(written, before);
  EXPECT_LE(written, after);
  // Post stamps both dates alike, so the second is compared with the first and needs no bounds of
  // its own.
  EXPECT_EQ(LineValue(show.out, "arrived"), written);
  EXPECT_TRUE(Contains(show.out, "\nctrl: MSGID: 2:250/10.3 5f3a0001\nctrl: PID: Brk 1.05\n"
                                 "ctrl: CHRS: LATIN-1 2\ntext-length: " +
                                     std::to_string(text.size()) + "\n\n"))
      << show.out;
  const ToolRun json = RunTool({"show", area, "1", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_TRUE(Contains(json.out, "\"text\":" + msgbase::JsonString(text) + "}\n")) << json.out;

  // The list is written before the snapshot, so it belongs to the files that must stay unchanged.
  WriteFile(dir / "t.lst", "F Another Name\nT sysop\n");
  const auto untouched = Snapshot(dir.path());
  // Some rows use the jam: prefix and some the bare path, which must reach the same base. In the
  // twit list the F rule hits the sender of message 2; message 3 has that name only as its
  // receiver and is left out.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } reads[] = {
      {{"list", area},
       "1\t1\tSome User\tAll\tHello\n2\t2\tAnother Name\tSysop\tBuy now\n"
       "3\t3\tAnn\tAnother Name\tRe: Buy now\n"},
      {{"list", base}, "1\t1\tSome User\tAll\tHello\n2\t2\tAnother Name\tSysop\tBuy now\n"
                       "3\t3\tAnn\tAnother Name\tRe: Buy now\n"},
      {{"twits", area, dir / "t.lst"}, "2 From \"Another Name\"\n1 messages would be killed\n"},
      {{"check", base}, "ok\n"},
  };
  for (const auto& c : reads) {
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.code, 0) << c.args[0] << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.args[0];
    EXPECT_EQ(run.err, "") << c.args[0];
  }
  EXPECT_EQ(Snapshot(dir.path()), untouched) << "a command that reads changed a file";

  // A kill takes the number out of the list; the others keep theirs, and a
  // new message takes the next number, not the free one.
  r = RunTool({"kill", area, "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(RunTool({"list", area}).out,
            "1\t1\tSome User\tAll\tHello\n3\t3\tAnn\tAnother Name\tRe: Buy now\n");
  // The number is known but its message is gone, so the code is AE_DELETED. Number 9 further down
  // was not given out yet, and gets AE_MISSING.
  r = RunTool({"show", area, "2"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "msgbase: message 2: AE_DELETED\n");
  r = RunTool({"kill", area, "2"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "msgbase: cannot kill message 2: AE_DELETED\n");
  r = RunTool({"kill", area, "9"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "msgbase: cannot kill message 9: AE_MISSING\n");
  r = RunTool(Post(area, "Joe", "All", "four"), "4\r");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "4\n");
  // The replacement keeps number 3 although a message 4 has been posted since.
  r = RunTool(
      {"post", area, "--from", "Ed", "--to", "Al", "--subject", "new three", "--replace", "3"},
      "replaced\r");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "3\n");
  // A killed message cannot be replaced; its number is not brought back to life.
  r = RunTool({"post", area, "--from", "Ed", "--to", "Al", "--replace", "2"}, "x");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "msgbase: message 2: AE_DELETED\n");
  EXPECT_EQ(RunTool({"list", area}).out,
            "1\t1\tSome User\tAll\tHello\n3\t3\tEd\tAl\tnew three\n4\t4\tJoe\tAll\tfour\n");
  EXPECT_TRUE(Contains(RunTool({"show", area, "3"}).out, "text-length: 9\n\nreplaced\n"));
  EXPECT_TRUE(Contains(RunTool({"show", area, "1", "--json"}).out, msgbase::JsonString(text)))
      << "a replacement changed another message";
  // Message 2 is deleted, and the replacement of 3 names other people, so no message left matches
  // either rule.
  EXPECT_EQ(RunTool({"twits", area, dir / "t.lst"}).out, "0 messages would be killed\n");

  // info shows the fixed header as stored.
  const ToolRun info = RunTool({"info", area});
  ASSERT_EQ(info.code, 0) << info.err;
  const std::string jhr = ReadFile(base + ".jhr"), jdx = ReadFile(base + ".jdx");
  // Counts the index records whose two halves are both 0xFFFFFFFF, that is, numbers without a
  // header. It is read from the file so that the test does not lay down how a kill leaves its
  // record.
  uint32_t noHeader = 0;
  for (size_t at = 0; at + 8 <= jdx.size(); at += 8)
    noHeader += U32At(jdx, at) == 0xFFFFFFFFu && U32At(jdx, at + 4) == 0xFFFFFFFFu;
  // The line has the form "SECONDS (date)". The number is compared with the file, while the date
  // is taken from the output itself, as the local time cannot be read from the file, and is then
  // tested against its bounds.
  const std::string created = LineValue(info.out, "DateCreated");
  EXPECT_EQ(info.out,
            "kind: jam\npath: " + base + "\nmessages: 3\nhighest: 4\nDateCreated: " +
                std::to_string(U32At(jhr, 4)) + created.substr(created.find(' ')) +
                "\nModCounter: " + std::to_string(U32At(jhr, 8)) +
                "\nActiveMsgs: 3\nPasswordCRC: 0xFFFFFFFF\nBaseMsgNum: 1\n"
                "reserved-nonzero-bytes: 0\nindex-records: 4\nindex-records-without-header: " +
                std::to_string(noHeader) + "\nlastread-records: 0\njhr-bytes: " +
                std::to_string(jhr.size()) + "\njdt-bytes: " +
                std::to_string(fs::file_size(base + ".jdt")) +
                "\njdx-bytes: 32\njlr-bytes: 0\njlr: present\n");
  // The date as the local time of the create: "SECONDS (YYYY-MM-DDTHH:MM:SS)".
  const std::string createdIso = created.substr(created.find('(') + 1, 19);
  EXPECT_GE(createdIso, beforeCreate) << created;
  EXPECT_LE(createdIso, afterCreate) << created;
  // Three posts, a kill, a fourth post and a replacement make six changes. The commands that
  // failed in between need not count, so the growth has to be at least 6.
  EXPECT_GE(U32At(jhr, 8) - modCounterMade, 6u) << "six changes since the create";
  // Bytes 12 to 15 hold ActiveMsgs: four messages posted and one killed leave 3.
  EXPECT_EQ(U32At(jhr, 12), 3u);

  r = RunTool({"repair", area, "--dry-run"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "messages: 3 before, 3 after\nindex records would be rewritten: 0\n"
                   "message headers would be rewritten: 0\n"
                   "header fields would be changed: 0\n");
  r = RunTool({"repair", area});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "messages: 3 before, 3 after\nindex records rewritten: 0\n"
                   "message headers rewritten: 0\nheader fields changed: 0\nok\n");
  EXPECT_EQ(RunTool({"check", area}).out, "ok\n");

  // Some tossers never make the lastread file.
  fs::remove(base + ".jlr");
  const ToolRun noJlr = RunTool({"info", area});
  EXPECT_EQ(noJlr.code, 0) << noJlr.err;
  EXPECT_TRUE(Contains(noJlr.out, "\nlastread-records: 0\n")) << noJlr.out;
  EXPECT_TRUE(Contains(noJlr.out, "\njlr-bytes: 0\njlr: missing\n")) << noJlr.out;
  EXPECT_EQ(RunTool({"list", area}).out,
            "1\t1\tSome User\tAll\tHello\n3\t3\tEd\tAl\tnew three\n4\t4\tJoe\tAll\tfour\n");
}

// A JAM base written byte by byte, as another program leaves one: the format's
// records, little-endian, with upper-case extensions as DOS makes them.
struct JamFixture {
  // One number of the base to be written. NoHeader takes up an index record and nothing else, so
  // the texts of such an entry are not used.
  uint32_t number;
  std::string from, to, subject, text;
  enum { Live, Deleted, NoHeader } state = Live;
};

// A CRC-32 with the reflected polynomial 0xEDB88320 that starts from all ones and is not inverted
// at the end, so it is the complement of the common CRC-32. Only the letters A to Z are lowered
// first. An empty name gives 0xFFFFFFFF, the same value as no checksum.
uint32_t JamCrcLower(std::string_view s) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char ch : s) {
    const uint8_t c = static_cast<uint8_t>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
  }
  return crc;
}

// Writes the low byte first by shifting, so the result does not depend on the machine: 0x01020304
// becomes 04 03 02 01.
void PutLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutLe16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

// Builds the three files in memory and writes them at the end. The position of each header and
// text is the length of its buffer at that moment, so a record must be noted before the bytes it
// points to are appended.
void WriteJamBase(const std::string& base, uint32_t baseMsgNum,
                  const std::vector<JamFixture>& msgs) {
  constexpr uint32_t kNone = 0xFFFFFFFFu, kTypeEcho = 0x01000000u, kDeleted = 0x80000000u;
  std::string jhr, jdt, jdx;
  // The count of live messages stands in the fixed header, ahead of the messages themselves, and
  // therefore has to be taken first.
  uint32_t active = 0;
  for (const JamFixture& m : msgs) active += m.state == JamFixture::Live;
  // The signature has four bytes, the last a NUL that the literal alone would not supply. With
  // five numbers of four bytes that makes 24, and the 1000 zeros below fill the header up to 1024.
  jhr += "JAM"s + '\0';
  PutLe32(jhr, 1700000000);  // DateCreated
  PutLe32(jhr, 7);           // ModCounter
  PutLe32(jhr, active);
  PutLe32(jhr, kNone);       // PasswordCRC
  PutLe32(jhr, baseMsgNum);
  jhr.append(1000, '\0');
  for (const JamFixture& m : msgs) {
    // The record is written with both halves empty, not left out. An index record belongs to a
    // number by its position, so a gap would shift all later messages down by one.
    if (m.state == JamFixture::NoHeader) {
      PutLe32(jdx, kNone);
      PutLe32(jdx, kNone);
      continue;
    }
    // The fields of variable length: sender, receiver, subject and origin address. Each is an id
    // in two halves, the length of the data and the data. They are gathered first because the
    // message header has to state their total length.
    std::string sub;
    for (const auto& [id, data] : {std::pair<uint16_t, std::string>{2, m.from}, {3, m.to},
                                   {6, m.subject}, {0, "2:250/10"}}) {
      PutLe16(sub, id);
      PutLe16(sub, 0);
      PutLe32(sub, static_cast<uint32_t>(data.size()));
      sub += data;
    }
    // A deleted message loses its name checksum in the index but keeps its header's position,
    // which sets it apart from a number without a header.
    PutLe32(jdx, m.state == JamFixture::Deleted ? kNone : JamCrcLower(m.to));
    PutLe32(jdx, static_cast<uint32_t>(jhr.size()));
    jhr += "JAM"s + '\0';
    PutLe16(jhr, 1);  // Revision
    PutLe16(jhr, 0);
    // Must be exactly the number of bytes appended after the fixed part of the header.
    PutLe32(jhr, static_cast<uint32_t>(sub.size()));
    PutLe32(jhr, 0);      // TimesRead
    PutLe32(jhr, kNone);  // MSGIDcrc
    PutLe32(jhr, kNone);  // REPLYcrc
    for (int i = 0; i < 3; ++i) PutLe32(jhr, 0);  // ReplyTo, Reply1st, ReplyNext
    PutLe32(jhr, 1700000000);  // DateWritten
    PutLe32(jhr, 0);           // DateReceived
    PutLe32(jhr, 1700000000);  // DateProcessed
    PutLe32(jhr, m.number);
    // The deleted state is written a second time here, as the highest bit of the attributes, in
    // agreement with the index record.
    PutLe32(jhr, kTypeEcho | (m.state == JamFixture::Deleted ? kDeleted : 0));
    PutLe32(jhr, 0);  // Attribute2
    // The text's position is taken while the text file still ends before it; the text is appended
    // once the header is complete.
    PutLe32(jhr, static_cast<uint32_t>(jdt.size()));
    PutLe32(jhr, static_cast<uint32_t>(m.text.size()));
    PutLe32(jhr, kNone);  // PasswordCRC
    PutLe32(jhr, 0);      // Cost
    jhr += sub;
    jdt += m.text;
  }
  WriteFile(base + ".JHR", jhr);
  WriteFile(base + ".JDT", jdt);
  WriteFile(base + ".JDX", jdx);
}

// A base that another program made: numbers far above 1 (a packed base), a
// deleted message, a number whose record names no header, no lastread file,
// and a name longer than the 35 characters a MSGINFO field holds.
TEST(MsgbaseJam, ABaseAnotherProgramMade) {
  TempDir dir;
  const std::string base = dir / "far";
  const std::string longName = "Bartholomew Fitzgerald-Montgomery III";  // 37 characters
  // 4000000000 does not fit in a signed 32-bit number, so a signed step anywhere between the index
  // and the output would show as a negative number.
  const uint32_t first = 4000000000u;
  WriteJamBase(base, first,
               {{first, longName, "All", "long", "one\r"},
                {first + 1, "Gone User", "All", "deleted", "two\r", JamFixture::Deleted},
                {first + 2, "", "", "", "", JamFixture::NoHeader},
                {first + 3, "Ann", longName, "Re: long", "four\r"}});
  const auto made = Snapshot(dir.path());
  const std::string n0 = std::to_string(first), n3 = std::to_string(first + 3);
  // Two of the four numbers are live. The deleted one and the one without a header are passed over
  // without a message, and the code stays 0.
  const ToolRun list = RunTool({"list", base});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, n0 + "\t" + n0 + "\t" + longName + "\tAll\tlong\n" + n3 + "\t" + n3 +
                          "\tAnn\t" + longName + "\tRe: long\n");
  const ToolRun show = RunTool({"show", "jam:" + base, n3, "--json"});
  EXPECT_EQ(show.code, 0) << show.err;
  EXPECT_TRUE(Contains(show.out,
                       "\"from\":\"Ann\",\"to\":\"" + longName + "\",\"subject\":\"Re: long\""))
      << show.out;
  EXPECT_TRUE(Contains(show.out, "\"text_length\":5,\"text\":\"four\\r\"}\n")) << show.out;
  const ToolRun info = RunTool({"info", base});
  EXPECT_EQ(info.code, 0) << info.err;
  EXPECT_EQ(info.out.substr(0, info.out.find("DateCreated: ")),
            "kind: jam\npath: " + base + "\nmessages: 2\nhighest: " + n3 + "\n");
  // The deleted message still has its header, so only one record counts as having none. ModCounter
  // is still the 7 of the fixture.
  EXPECT_TRUE(Contains(info.out, "\nModCounter: 7\nActiveMsgs: 2\nPasswordCRC: 0xFFFFFFFF\n"
                                 "BaseMsgNum: " + n0 + "\nreserved-nonzero-bytes: 0\n"
                                 "index-records: 4\nindex-records-without-header: 1\n"
                                 "lastread-records: 0\n"))
      << info.out;
  EXPECT_TRUE(Contains(info.out, "\njlr-bytes: 0\njlr: missing\n")) << info.out;
  EXPECT_EQ(RunTool({"check", base}).out, "ok\n");

  // The long name is a twit only when written whole.
  const struct {
    std::string list;
    std::string out;
  } twits[] = {
      {"B " + longName + "\n",
       n0 + " From \"" + longName + "\"\n" + n3 + " To \"" + longName +
           "\"\n2 messages would be killed\n"},
      {"B " + longName.substr(0, 35) + "\n", "0 messages would be killed\n"},
      {"F gone user\n", "0 messages would be killed\n"},
  };
  for (const auto& t : twits) {
    WriteFile(dir / "t.lst", t.list);
    const ToolRun r = RunTool({"twits", base, dir / "t.lst"});
    EXPECT_EQ(r.code, 0) << t.list << r.err;
    EXPECT_EQ(r.out, t.out) << t.list;
    // Removed again so that the directory can be compared with the snapshot taken before the lists
    // were written.
    fs::remove(dir / "t.lst");
  }
  EXPECT_EQ(Snapshot(dir.path()), made) << "a command that reads changed a file";
}

// An index record that names the wrong place: check names the fault and the
// way out, a command that reads shows what it can and says the base is
// damaged, both changing nothing; repair finds the header again.
TEST(MsgbaseJam, DamageIsNamedAndRepairMendsIt) {
  TempDir dir;
  const std::string base = dir / "d";
  WriteJamBase(base, 1,
               {{1, "A", "B", "one", "1\r"},
                {2, "C", "D", "two", "2\r"},
                {3, "E", "F", "three", "3\r"}});
  // Message 2's header offset, into message 1's header; ActiveMsgs still
  // counts it, as the repair will again.
  PatchU32(base + ".JDX", 8 + 4, 1030);
  const auto damaged = Snapshot(dir.path());
  const std::string wayOut = "msgbase: damaged: run msgbase repair " + base + "\n";

  const ToolRun check = RunTool({"check", base});
  EXPECT_EQ(check.code, 1);
  const std::string last = "the base needs mending: run msgbase repair " + base + "\n";
  ASSERT_GT(check.out.size(), last.size()) << "no fault line";
  EXPECT_EQ(check.out.substr(check.out.size() - last.size()), last) << check.out;
  // The record of message 2 is called number 1: JAM index records are counted from 0 here, whereas
  // the faults of a Squish base count from 1.
  EXPECT_EQ(check.out.rfind("index record 1 ", 0), 0u) << check.out;
  EXPECT_EQ(check.err, wayOut);

  // The unreadable message is reported and the list goes on to message 3. The exit code is 1 even
  // though two messages were printed.
  const ToolRun list = RunTool({"list", base});
  EXPECT_EQ(list.code, 1);
  EXPECT_EQ(list.out, "1\t1\tA\tB\tone\n3\t3\tE\tF\tthree\n");
  EXPECT_EQ(list.err, "msgbase: message 2: AE_READ\n" + wayOut);

  const ToolRun dry = RunTool({"repair", base, "--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  // Only two messages can be reached before the repair, and three after it, since the lost header
  // is still in the file. One record needs changing and no header field, because ActiveMsgs
  // already says 3.
  EXPECT_EQ(dry.out, "messages: 2 before, 3 after\nindex records would be rewritten: 1\n"
                     "message headers would be rewritten: 0\n"
                     "header fields would be changed: 0\n");
  EXPECT_EQ(Snapshot(dir.path()), damaged) << "check, list or a dry run changed a file";

  const ToolRun fix = RunTool({"repair", base});
  EXPECT_EQ(fix.code, 0) << fix.err;
  EXPECT_EQ(fix.out, "messages: 2 before, 3 after\nindex records rewritten: 1\n"
                     "message headers rewritten: 0\nheader fields changed: 0\nok\n");
  // Message 2 is back under its own number with all its fields, not added at the end.
  EXPECT_EQ(RunTool({"list", base}).out, "1\t1\tA\tB\tone\n2\t2\tC\tD\ttwo\n3\t3\tE\tF\tthree\n");
  EXPECT_EQ(RunTool({"check", base}).out, "ok\n");
}

// Another program's lock on the header file's first byte keeps the tool out,
// as it keeps out every program that writes the base.
TEST(MsgbaseJam, ALockHeldElsewhereKeepsTheToolOut) {
  TempDir dir;
  const std::string base = dir / "l";
  WriteJamBase(base, 1, {{1, "A", "B", "one", "1\r"}});
  // The lock is taken on the first byte of the .JHR file under the upper-case name the fixture
  // wrote; the tool has to find the same file from the bare path.
  std::unique_ptr<platform::File> f =
      platform::PosixEnv().Open(base + ".JHR", platform::Access::ReadWrite);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->LockRange(0, 1));
  const auto before = Snapshot(dir.path());
  const ToolRun r = RunTool({"kill", base, "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "msgbase: cannot lock jam:" + base + ": AE_INUSE\n");
  EXPECT_EQ(Snapshot(dir.path()), before);
  f->UnlockRange(0, 1);
  // The same command goes through once the lock is gone, and the list is then empty, so the first
  // attempt had been stopped by the lock alone.
  EXPECT_EQ(RunTool({"kill", base, "1"}).code, 0);
  EXPECT_EQ(RunTool({"list", base}).out, "");
}

// A bare path reaches a JAM base in either letter case of its files.
TEST(MsgbaseJam, BarePathInEitherCase) {
  for (const bool upper : {false, true}) {
    SCOPED_TRACE(upper ? "upper-case extensions" : "lower-case extensions");
    TempDir dir;
    const std::string base = dir / "chat";
    ASSERT_EQ(RunTool({"create", "jam:" + base}).code, 0);
    ASSERT_EQ(RunTool(Post("jam:" + base, "A", "B", "s"), "t\r").code, 0);
    if (upper)
      for (const char* ext : {"jhr", "jdt", "jdx", "jlr"}) {
        std::string up = ext;
        // Shifts each letter from the lower-case to the upper-case range. That is right only for
        // the letters a to z, which is all these extensions contain.
        for (char& c : up) c = static_cast<char>(c - 'a' + 'A');
        fs::rename(base + "." + ext, base + "." + up);
      }
    ToolRun r = RunTool({"list", base});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "1\t1\tA\tB\ts\n");
    // The new message must be number 2. A tool that missed the renamed files and started another
    // set would print 1.
    r = RunTool(Post(base, "C", "D", "t"), "u\r");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "2\n");
    EXPECT_TRUE(Contains(RunTool({"info", base}).out, "kind: jam\n"));
  }
}

}  // namespace

namespace {

// show's lines but the number and UID, which a copy does not keep.
std::string ShownButNumbers(const std::string& shown) {
  // The number and the UID are the first two lines, so the text from "from: " on is what a copy
  // must reproduce. If the output has no such line, substr throws and the test fails.
  return shown.substr(shown.find("from: "));
}

TEST(MsgbaseCopy, BringsAMessageBackIntoEveryKind) {
  TempDir dir;
  const std::string saved = "jam:" + (dir / "saved");
  ASSERT_EQ(RunTool({"create", saved}).code, 0);
  // Addresses, attributes, two control lines, a SEEN-BY line and a PATH line give the copy
  // something to lose in each of the three formats.
  ToolRun p = RunTool({"post", saved, "--from", "Pest", "--to", "All", "--subject", "Buy",
                       "--orig", "2:5020/1.2", "--dest", "2:5020/3", "--attr", "0x100", "--ctrl",
                       "MSGID: 2:5020/1.2 abcd", "--ctrl", "PID: t"},
                      "Hello\rSEEN-BY: 5020/1\r\x01PATH: 5020/1\r");
  ASSERT_EQ(p.code, 0) << p.err;
  const ToolRun original = RunTool({"show", saved, "1"});
  ASSERT_EQ(original.code, 0) << original.err;
  for (const std::string& dest : {"squish:" + (dir / "echo"), "msg:" + (dir / "net"),
                                  "jam:" + (dir / "chat")}) {
    SCOPED_TRACE(dest);
    // Made when missing; the copy's number is printed, and it reads back as the original.
    const ToolRun c = RunTool({"copy", saved, "1", dest});
    ASSERT_EQ(c.code, 0) << c.err;
    EXPECT_EQ(c.out, "1\n");
    const ToolRun s = RunTool({"show", dest, "1"});
    // The comparison covers the dates as well: a copy carries the original's time stamps and not
    // the time of copying.
    EXPECT_EQ(ShownButNumbers(s.out), ShownButNumbers(original.out));
    // A second copy of the same message is added as number 2; it neither replaces the first nor is
    // refused.
    const ToolRun again = RunTool({"copy", saved, "1", dest});
    EXPECT_EQ(again.out, "2\n");
    EXPECT_EQ(RunTool({"check", dest}).out, "ok\n");
  }
  const ToolRun none = RunTool({"copy", saved, "7", "squish:" + (dir / "echo")});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "msgbase: cannot copy message 7: AE_MISSING\n");
  // Copy makes a missing area but not the directories above it, so this fails at the open and not
  // at the message.
  const ToolRun nowhere = RunTool({"copy", saved, "1", "squish:" + (dir / "no/such/dir")});
  EXPECT_EQ(nowhere.code, 1);
  EXPECT_EQ(nowhere.err, "msgbase: cannot open squish:" + (dir / "no/such/dir") + ": AE_MISSING\n");
  // Without a destination the command line itself is wrong, which gives 2 where the two failures
  // above give 1.
  EXPECT_EQ(RunTool({"copy", saved, "1"}).code, 2);
}

}  // namespace
