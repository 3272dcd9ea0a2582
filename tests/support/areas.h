// Areas of any kind written and read through the library's public interface,
// for tests that compare messages across kinds: what a message is, as every
// kind gives it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "msgapi/msgapi.h"

namespace testsupport {

struct PlainMsg {
  std::string from = "Ann";
  std::string to = "All";
  std::string subject = "Hi";
  NODEADDR orig{2, 5020, 1, 0};
  NODEADDR dest{2, 5020, 2, 0};
  uint32_t attrib = 0;
  std::string ctrl;  // SOH-introduced lines, no NUL
  std::string text = "Text\r";
};

// The message as every kind reads it back: names, subject, addresses, the
// control lines (up to a NUL) and the text.
std::string ContentKey(const PlainMsg& m);

// Each of these starts the library and stops it again: call them while it is
// not started. A *.MSG area's directory is made when missing.
// Writes msgs as new messages of the area at path (made when missing); "" or why not.
std::string PostAll(const std::string& path, uint16_t type, const std::vector<PlainMsg>& msgs);
// Every message that reads back, in number order; nullopt when the area does
// not open. With locked, the area is opened for a change and read under its
// lock, as the filter reads it (the library then mends what a crash left
// half-way); else it is opened read-only and nothing is changed.
std::optional<std::vector<PlainMsg>> ReadAll(const std::string& path, uint16_t type,
                                             bool locked = false);
// The library's check of the stored form: one text per fault; "cannot check"
// with why when it could not look.
std::vector<std::string> CheckArea(const std::string& path, uint16_t type);

}  // namespace testsupport
