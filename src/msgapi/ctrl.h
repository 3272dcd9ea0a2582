// Control information: conversion between the stored form of a *.MSG body
// (lines ended by CR at the start of the body) and the caller's control buffer
// (NUL-terminated, each line introduced by SOH). Every buffer returned comes
// from the allocation hook (api::Alloc) and is released by the caller with
// api::Free. An allocation that fails makes the operation yield nothing
// (nullptr, apiErr untouched). None of these needs a hold.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "msgapi/msgapi.h"

namespace ctrl {

inline constexpr char SOH = 0x01;

// New control buffer from the stored bytes, or nullptr. *pcb is lowered by the
// bytes the control lines took; *ppText (if given) receives where the text begins.
char* CtrlFromStored(const uint8_t* pStored, uint32_t* pcb, const uint8_t** ppText);
// New NUL-terminated stored form of a control buffer, or nullptr.
char* CtrlToStored(const char* pCtrl);
// New copy of the named line without its SOH, or nullptr.
char* CtrlGetLine(const char* pCtrl, const char* szName);
// The value of the first line of ctrl whose text begins with name and a
// colon: what follows the colon and the blanks after it, up to the line's end
// (the next SOH, or ctrl's end or first NUL). Lines begin at an SOH; bytes
// before the first one are no line. False when no line has the name.
bool CtrlValueOf(std::string_view ctrl, std::string_view name, std::string_view* value);
// Copies value into the caller's buffer as MsgCtrlValue gives it: cut to
// cbValue - 1 bytes and NUL-terminated (nothing when cbValue is 0); *pcbWhole,
// when given, the whole length. Returns 1.
inline int16_t CtrlValueCopy(std::string_view value, char* pszValue, uint32_t cbValue,
                             uint32_t* pcbWhole) {
  if (cbValue != 0) {
    const size_t n = value.size() < cbValue - 1 ? value.size() : cbValue - 1;
    std::memcpy(pszValue, value.data(), n);
    pszValue[n] = '\0';
  }
  if (pcbWhole != nullptr) *pcbWhole = static_cast<uint32_t>(value.size());
  return 1;
}
// Removes, in place, every line whose text begins with szName.
void CtrlDeleteLines(char* pCtrl, const char* szName);
// Takes zones and points from INTL, FMPT and TOPT lines into the addresses and
// removes the lines it used.
void CtrlAbsorbAddresses(char* pCtrl, NODEADDR* pOrig, NODEADDR* pDest);

}  // namespace ctrl
