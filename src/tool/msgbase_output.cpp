// msgbase: the plain and JSON forms of a message, as list and show write them.
#include <cstdio>

#include "tool/msgbase_internal.h"

namespace msgbase {
namespace {

std::string Hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

std::string FromText(const MsgView& v) {
  return v.wholeNames ? v.wholeFrom : std::string(FieldText(v.mi.szFrom, sizeof v.mi.szFrom));
}
std::string ToText(const MsgView& v) {
  return v.wholeNames ? v.wholeTo : std::string(FieldText(v.mi.szTo, sizeof v.mi.szTo));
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
          {"from", FromText(v), false},
          {"to", ToText(v), false},
          {"subject", std::string(FieldText(v.mi.szSubject, sizeof v.mi.szSubject)), false},
          {"attr", json ? std::to_string(v.mi.dwAttrib) : Hex32(v.mi.dwAttrib), true},
          {"orig", AddrText(v.mi.naOrig), false},
          {"dest", AddrText(v.mi.naDest), false},
          {"written", IsoTime(v.mi.stWritten), false},
          {"arrived", IsoTime(v.mi.stArrived), false}};
}

}  // namespace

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

std::string PlainListLine(const MsgView& v) {
  return std::to_string(v.number) + "\t" + std::to_string(v.uid) + "\t" +
         PlainField(FromText(v)) + "\t" + PlainField(ToText(v)) + "\t" +
         PlainField(FieldText(v.mi.szSubject, sizeof v.mi.szSubject)) + "\n";
}

void WritePlainMessage(const MsgView& v, Output& out) {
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

}  // namespace msgbase
