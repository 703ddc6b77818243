#include "quillo/native/locale.hpp"

#include <initializer_list>

namespace quillo::native {

ScopedUtf8Locale::ScopedUtf8Locale() {
  // C.UTF-8 is built into glibc 2.35 and newer; the others are tried for older systems.
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "en_US.utf8"}) {
    locale_ = newlocale(LC_CTYPE_MASK, name, (locale_t)0);
    if (locale_ != (locale_t)0) break;
  }
  if (locale_ != (locale_t)0) previous_ = uselocale(locale_);
}

ScopedUtf8Locale::~ScopedUtf8Locale() {
  if (locale_ != (locale_t)0) {
    uselocale(previous_);
    freelocale(locale_);
  }
}

}  // namespace quillo::native
