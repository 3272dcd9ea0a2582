// msgbase: the entry point. Run parses the command line, hands the invocation
// to its command, and turns a usage error into its reason and the usage text.
#include "app/version.h"
#include "tool/msgbase_internal.h"
#include "platform/platform.h"

namespace msgbase {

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
    if (name == "copy") return CmdCopy(inv, out);
    if (name == "hwm") return CmdHwm(inv, out);
    if (name == "limits") return CmdLimits(inv, out);
    if (name == "twits") return CmdTwits(inv, out);
    if (name == "repair") return CmdRepair(inv, out);
    if (name == "areas") return CmdAreas(inv, out);
    return CmdCheck(inv, out);
  } catch (const UsageError& e) {
    out.Flush();
    ErrorLine(e.reason);
    env.WriteStderr(UsageText());
    return kExitUsage;
  }
}

}  // namespace msgbase
