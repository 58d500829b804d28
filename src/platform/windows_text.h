// Text between the run's UTF-8 and Windows' UTF-16. Used by the Windows
// files of src/platform alone.
#ifndef NATJOIN_PLATFORM_WINDOWS_TEXT_H_
#define NATJOIN_PLATFORM_WINDOWS_TEXT_H_

#include <string>

namespace natjoin {

// `text` (UTF-16) in UTF-8. An unpaired surrogate becomes U+FFFD.
std::string to_utf8(const wchar_t* text);

// `text` (UTF-8) in UTF-16, in `out`. False when it is not valid UTF-8 (no
// file has such a name, so the open it was for fails).
bool to_utf16(const char* text, std::wstring& out);

}  // namespace natjoin

#endif  // NATJOIN_PLATFORM_WINDOWS_TEXT_H_
