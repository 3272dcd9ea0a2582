// msgbase areas: every area of a configuration, the fidoconfig file or a
// squish.cfg, read by the filter's own readers, so that what it lists is what
// the filter would choose among.
#include <string>
#include <vector>

#include "app/app.h"
#include "app/fidoconfig.h"
#include "platform/platform.h"
#include "tool/msgbase_internal.h"

namespace msgbase {
namespace {

struct AreaRow {
  std::string tag;
  const char* kind;
  const char* storage;
  std::string path;
};

const char* KindName(app::FidoArea::Kind kind) {
  switch (kind) {
    case app::FidoArea::Kind::Net: return "net";
    case app::FidoArea::Kind::Local: return "local";
    case app::FidoArea::Kind::Echo: break;
  }
  return "echo";
}

const char* StorageName(app::FidoArea::Storage storage) {
  switch (storage) {
    case app::FidoArea::Storage::Squish: return "squish";
    case app::FidoArea::Storage::Jam: return "jam";
    case app::FidoArea::Storage::Passthrough: return "passthrough";
    case app::FidoArea::Storage::Msg: break;
  }
  return "msg";
}

const char* KindName(app::SquishCfgArea::Kind kind) {
  switch (kind) {
    case app::SquishCfgArea::Kind::Net: return "net";
    case app::SquishCfgArea::Kind::Local: return "local";
    case app::SquishCfgArea::Kind::Echo: break;
  }
  return "echo";
}

// A squish.cfg passthrough area keeps its path (the filter scans it with /P+);
// the row says passthrough all the same, as the line does.
const char* StorageName(const app::SquishCfgArea& a) {
  if (a.passthrough) return "passthrough";
  return a.squish ? "squish" : "msg";
}

}  // namespace

int CmdAreas(const Invocation& inv, Output& out) {
  const auto squishCfg = inv.values.find("--squish-cfg");
  const auto fidoconfig = inv.values.find("--fidoconfig");
  if (squishCfg != inv.values.end() && fidoconfig != inv.values.end())
    throw UsageError{"areas: --fidoconfig and --squish-cfg cannot be given together"};
  std::vector<AreaRow> rows;
  std::string error;
  if (squishCfg != inv.values.end()) {
    std::vector<app::SquishCfgArea> areas;
    if (!app::ListSquishConfigAreas(squishCfg->second, areas, &error)) {
      ErrorLine(error);
      return kExitFailed;
    }
    for (const app::SquishCfgArea& a : areas)
      rows.push_back({a.tag, KindName(a.kind), StorageName(a), a.path});
  } else {
    const std::string path = fidoconfig == inv.values.end() || fidoconfig->second.empty()
                                 ? app::LocateFidoConfig()
                                 : fidoconfig->second;
    app::FidoConfig cfg;
    const bool read = app::LoadFidoConfig(path, cfg, &error);
    // The reader's lines, as the filter writes them.
    for (const std::string& warning : cfg.warnings)
      platform::CurrentEnv().WriteStderr(warning + "\n");
    if (!read) {
      ErrorLine(error);
      return kExitFailed;
    }
    for (const app::FidoArea& a : cfg.areas)
      rows.push_back({a.tag, KindName(a.kind), StorageName(a.storage), a.path});
  }

  if (inv.json) {
    out.Write("[");
    for (size_t i = 0; i < rows.size(); ++i) {
      const AreaRow& r = rows[i];
      out.Write(i == 0 ? "\n" : ",\n");
      out.Write("{\"tag\":" + JsonString(r.tag) + ",\"kind\":\"" + r.kind + "\",\"storage\":\"" +
                r.storage + "\",\"path\":" + JsonString(r.path) + "}");
    }
    out.Write(rows.empty() ? "]\n" : "\n]\n");
    return kExitOk;
  }
  for (const AreaRow& r : rows) {
    out.Write(PlainField(r.tag) + "\t" + r.kind + "\t" + r.storage + "\t" + PlainField(r.path) +
              "\n");
  }
  return kExitOk;
}

}  // namespace msgbase
