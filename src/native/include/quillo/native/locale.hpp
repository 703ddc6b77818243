#pragma once
// A UTF-8 locale for the current thread only.
//
// libarchive converts entry names through the thread's C locale; under the "C" locale (a server
// started with LC_ALL=C) it fails or crashes on non-ASCII names. The process-wide locale must
// not change under the host, so archive threads switch their own locale with uselocale(3) for
// the time they work.

#include <locale.h>

#include <string>
#include <utility>
#include <vector>

namespace quillo::native {

class ScopedUtf8Locale {
 public:
  ScopedUtf8Locale();
  ~ScopedUtf8Locale();
  ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
  ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;
  // Whether a UTF-8 locale could be found and is in effect on this thread.
  bool active() const noexcept { return locale_ != (locale_t)0; }

 private:
  locale_t locale_ = (locale_t)0;
  locale_t previous_ = (locale_t)0;
};

// The environment entries that give a child process a UTF-8 character type: none when the
// current environment (LC_ALL, else LC_CTYPE, else LANG) already names a UTF-8 locale that is
// installed; otherwise a UTF-8 locale under LC_ALL when LC_ALL is set (it would win over
// anything else) or under LC_CTYPE. Empty when no UTF-8 locale is installed. Reads the
// environment: call it where the environment cannot change meanwhile.
std::vector<std::pair<std::string, std::string>> utf8_child_locale();

}  // namespace quillo::native
