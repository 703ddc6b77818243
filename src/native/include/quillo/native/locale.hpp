#pragma once
// A UTF-8 locale for the current thread only.
//
// libarchive converts entry names through the thread's C locale; under the "C" locale (a server
// started with LC_ALL=C) it fails or crashes on non-ASCII names. The process-wide locale must
// not change under the host, so archive threads switch their own locale with uselocale(3) for
// the time they work.

#include <locale.h>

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

}  // namespace quillo::native
