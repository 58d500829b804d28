// UTF-8 and UTF-16 through the system's own converters.
#include "platform/windows_text.h"

#include <windows.h>

namespace natjoin {

std::string to_utf8(const wchar_t* text) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // With length -1 the count includes the terminating null, so 1 means empty text and 0 a failed
  // call; both give an empty string.
  if (bytes <= 1) return std::string();
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], bytes, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(bytes) - 1);
  return out;
}

bool to_utf16(const char* text, std::wstring& out) {
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  // Empty text counts 1 unit and succeeds; on failure `out` keeps its old contents.
  if (units <= 0) return false;
  out.assign(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, &out[0], units);
  // Drops the converted terminator: "ab" counts 3 units and leaves 2.
  out.resize(static_cast<std::size_t>(units) - 1);
  return true;
}

}  // namespace natjoin
