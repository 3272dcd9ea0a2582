// The sample setup of `make demo`, written through the message-base library's
// own operations, and a listing of what its areas hold.
//
//   make_demo create DIR   makes DIR afresh: squish.cfg, twits.lst, the areas
//   make_demo list DIR     shows every message of the areas: number, From, To
//
// The areas are one table; an area of another kind is one more entry (its type
// bits and its squish.cfg options), written by the same calls.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "msgapi/msgapi.h"
#include "platform/platform.h"
#include "msgapi/dates.h"

namespace {

struct DemoMsg {
  const char* from;
  const char* to;
  const char* subject;
  const char* text;
};

struct DemoArea {
  const char* keyword;   // squish.cfg keyword
  const char* tag;
  const char* dir;       // relative to the sample directory
  const char* options;   // after the path in squish.cfg ("-$" for a Squish base)
  uint16_t type;         // type bits for AreaOpen
  MSGNUM highWater;      // 0: no high-water mark set
  std::vector<DemoMsg> msgs;
};

const std::vector<DemoArea>& Areas() {
  static const std::vector<DemoArea> kAreas = {
      {"EchoArea", "DEMO.CHAT", "chat", "", AREA_MSGDIR | AREA_ECHO, 6,
       {
           {"Alice Arbor", "All", "Welcome", "Welcome to the chat echo.\r"},
           {"Pest Person", "All", "BUY NOW", "Nothing you want.\r"},
           {"Bob Birch", "Alice Arbor", "Re: Welcome", "Thanks, glad to be here.\r"},
           {"Carol Cedar", "All", "Meeting", "Next meeting on Friday.\r"},
           {"Bob Birch", "Nuisance", "Stop it", "Please stop posting that.\r"},
           {"Alice Arbor", "Bob Birch", "Re: Meeting", "Friday suits me.\r"},
           {"Spammer Sam", "Spammer Sam", "Note to self", "Remember to spam.\r"},
       }},
      {"ECHOAREA", "DEMO.GENERAL", "general", "", AREA_MSGDIR, 0,
       {
           {"Dave Dogwood", "All", "Hello", "Hello from the general area.\r"},
           {"spammer sam", "All", "Offer", "A limited offer.\r"},
           {"Erin Elm", "Dave Dogwood", "Re: Hello", "Hello to you too.\r"},
           {"Frank Fir", "NUISANCE", "Complaint", "About the noise.\r"},
           {"Erin Elm", "All", "Bye", "Off for the holidays.\r"},
       }},
      // A Squish base: numbers are positions, so the three twit messages in a
      // row are all reported as kills of the same number.
      {"ECHOAREA", "DEMO.LOUNGE", "lounge", "-$", AREA_SQUISH | AREA_ECHO, 2,
       {
           {"Gina Ginkgo", "All", "Coffee", "Who brought the coffee?\r"},
           {"Hank Hazel", "Gina Ginkgo", "Re: Coffee", "I did.\r"},
           {"Pest Person", "All", "Cheap coffee", "Buy my coffee.\r"},
           {"Spammer Sam", "All", "Cheaper coffee", "Buy mine instead.\r"},
           {"Ivy Ilex", "nuisance", "Quiet please", "Some of us are reading.\r"},
           {"Gina Ginkgo", "Hank Hazel", "Re: Re: Coffee", "Thank you!\r"},
       }},
  };
  return kAreas;
}

const char kTwits[] =
    "; Twits of the demo: a kind letter (F From, T To, B both), then the name.\r\n"
    "F Pest Person\r\n"
    "T Nuisance      ; whatever case the header uses\r\n"
    "B Spammer Sam\r\n";

// The sender of the *.MSG high-water message.
const char kHighWaterName[] = "-=|\xFFZudadeDiru\xFF|=-";

bool WriteTextFile(const std::string& path, const std::string& text) {
  std::unique_ptr<platform::File> f = platform::CurrentEnv().Create(path);
  return f && f->Write(text.data(), text.size()) == static_cast<int64_t>(text.size());
}

void Fail(const std::string& what) {
  platform::Env& env = platform::CurrentEnv();
  env.WriteStderr("make_demo: " + what + "\n");
  env.Exit(1);
}

void CopyField(char* field, size_t size, const char* text) {
  std::strncpy(field, text, size - 1);
  field[size - 1] = '\0';
}

void WriteArea(const std::string& root, const DemoArea& area) {
  const std::string path = root + "/" + area.dir;
  HAREA ha = AreaOpen(path.c_str(), AOPEN_NEW, area.type);
  if (ha == nullptr) Fail("cannot create area " + path + " (" + ApiErrName(apiErr) + ")");
  unsigned serial = 0;
  for (const DemoMsg& m : area.msgs) {
    HMSG hmsg = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
    if (hmsg == nullptr) Fail("cannot create a message in " + path);
    MSGINFO mi;
    mi.dwAttrib = ATTR_LOCAL;
    CopyField(mi.szFrom, sizeof mi.szFrom, m.from);
    CopyField(mi.szTo, sizeof mi.szTo, m.to);
    CopyField(mi.szSubject, sizeof mi.szSubject, m.subject);
    mi.naOrig = {1, 234, 5, 0};
    mi.naDest = {1, 234, 5, 0};
    api::StampNow(&mi.stWritten);
    mi.stArrived = mi.stWritten;
    char ctrl[64];
    std::snprintf(ctrl, sizeof ctrl, "\x01MSGID: 1:234/5 %08x", 0x5eed0000u + ++serial);
    const uint32_t cbText = static_cast<uint32_t>(std::strlen(m.text));
    const uint32_t cbCtrl = static_cast<uint32_t>(std::strlen(ctrl) + 1);
    if (ha->pOps->MsgWrite(hmsg, 0, &mi, reinterpret_cast<const uint8_t*>(m.text), cbText, cbText,
                           cbCtrl, reinterpret_cast<const uint8_t*>(ctrl)) != 0) {
      Fail("cannot write a message in " + path + " (" + ApiErrName(apiErr) + ")");
    }
    ha->pOps->MsgClose(hmsg);
  }
  if (area.highWater != 0) ha->pOps->HwmSet(ha, area.highWater);
  if (ha->pOps->AreaClose(ha) != 0) Fail("cannot close area " + path);
}

void Create(const std::string& root) {
  platform::Env& env = platform::CurrentEnv();
  env.MakeDirectory(root);
  // Paths relative to the sample directory: the filter is run from there.
  std::string cfg = "; squish.cfg of the demo: only these lines matter to the filter.\r\n";
  cfg += "LOGFILE squish.log\r\n";
  for (const DemoArea& a : Areas()) {
    cfg += std::string(a.keyword) + " " + a.tag + " " + a.dir;
    if (*a.options) cfg += std::string(" ") + a.options;
    cfg += "\r\n";
  }
  if (!WriteTextFile(root + "/squish.cfg", cfg) || !WriteTextFile(root + "/twits.lst", kTwits)) {
    Fail("cannot write the text files in " + root);
  }
  for (const DemoArea& a : Areas()) WriteArea(root, a);
}

void List(const std::string& root) {
  platform::Env& env = platform::CurrentEnv();
  for (const DemoArea& a : Areas()) {
    const std::string path = root + "/" + a.dir;
    HAREA ha = AreaOpen(path.c_str(), AOPEN_MUSTEXIST, a.type);
    if (ha == nullptr) {
      env.WriteStdout(std::string(a.tag) + ": cannot open (" + ApiErrName(apiErr) + ")\n");
      continue;
    }
    char line[160];
    std::snprintf(line, sizeof line, "%s (%s): %lu messages, high-water mark %lu\n", a.tag, a.dir,
                  static_cast<unsigned long>(ha->dwMsgTotal),
                  static_cast<unsigned long>(ha->pOps->HwmGet(ha)));
    env.WriteStdout(line);
    for (MSGNUM n = 1; n <= ha->dwMsgHighest; ++n) {
      HMSG hmsg = ha->pOps->MsgOpen(ha, OPEN_READ, n);
      if (hmsg == nullptr) continue;
      MSGINFO mi;
      if (ha->pOps->MsgRead(hmsg, &mi, 0, 0, nullptr, 0, nullptr) == 0xFFFFFFFFu) {
        // not readable: nothing to show
      } else if (std::strcmp(mi.szFrom, kHighWaterName) == 0) {
        std::snprintf(line, sizeof line, "  #%-3lu (the high-water message, mark %lu)\n",
                      static_cast<unsigned long>(n), static_cast<unsigned long>(mi.dwReplyTo));
        env.WriteStdout(line);
      } else {
        std::snprintf(line, sizeof line, "  #%-3lu From: %-20.35s To: %.35s\n",
                      static_cast<unsigned long>(n), mi.szFrom, mi.szTo);
        env.WriteStdout(line);
      }
      ha->pOps->MsgClose(hmsg);
    }
    ha->pOps->AreaClose(ha);
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::Env& env = platform::CurrentEnv();
  if (argc != 3 || (std::strcmp(argv[1], "create") != 0 && std::strcmp(argv[1], "list") != 0)) {
    env.WriteStderr("usage: make_demo create|list DIR\n");
    env.Exit(2);
  }
  APISETUP setup{};
  setup.wApiVersion = 1;
  setup.wHomeZone = 1;
  ApiInit(&setup);
  if (std::strcmp(argv[1], "create") == 0) Create(argv[2]);
  else List(argv[2]);
  ApiTerm();
  env.Exit(0);
}
