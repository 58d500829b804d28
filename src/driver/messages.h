// The messages natjoin prints and the exit statuses it returns, for the
// join and for the check mode alike.
#ifndef NATJOIN_DRIVER_MESSAGES_H_
#define NATJOIN_DRIVER_MESSAGES_H_

namespace natjoin {

inline constexpr char kUsageMessage[] = "HIBA Nem adott meg eleg parametert.";
inline constexpr char kInputMessage[] = "Hiba az input fileban";
inline constexpr char kOutputMessage[] = "Hiba az output fileban";
inline constexpr char kMemoryMessage[] = "Hiba: nincs eleg memoria";

enum exit_status {
  kSuccess = 0,
  // The input or the output cannot be used (or the input changed meanwhile).
  kFileError = 1,
  kUsageError = 2,
  kMemoryError = 3,
  // natjoin --check found something to say about the document.
  kDiagnosticsFound = 4,
};

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_MESSAGES_H_
