#include "quillo/native/locale.hpp"

#include <langinfo.h>
#include <stdlib.h>

#include <cstring>

namespace quillo::native {
namespace {

// The UTF-8 locales tried, in order: C.UTF-8 is built into glibc 2.35 and newer; the others are
// tried for older systems.
constexpr const char* kUtf8Locales[] = {"C.UTF-8", "C.utf8", "en_US.UTF-8", "en_US.utf8"};

}  // namespace

ScopedUtf8Locale::ScopedUtf8Locale() {
  for (const char* name : kUtf8Locales) {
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

namespace {

// Whether the locale `name` is installed and its character set is UTF-8.
bool is_utf8_locale(const char* name) {
  locale_t locale = newlocale(LC_CTYPE_MASK, name, (locale_t)0);
  if (locale == (locale_t)0) return false;
  const bool utf8 = std::strcmp(nl_langinfo_l(CODESET, locale), "UTF-8") == 0;
  freelocale(locale);
  return utf8;
}

const char* set_value(const char* key) {
  const char* value = ::getenv(key);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> utf8_child_locale() {
  const char* all = set_value("LC_ALL");
  const char* effective = all;
  if (effective == nullptr) effective = set_value("LC_CTYPE");
  if (effective == nullptr) effective = set_value("LANG");
  if (effective != nullptr && is_utf8_locale(effective)) return {};
  for (const char* name : kUtf8Locales) {
    if (is_utf8_locale(name)) return {{all != nullptr ? "LC_ALL" : "LC_CTYPE", name}};
  }
  return {};
}

}  // namespace quillo::native
