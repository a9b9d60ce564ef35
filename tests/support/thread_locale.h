#pragma once
// A named locale on the calling thread only, for the life of the object, as
// uselocale sets it: what <cctype>, printf and strtod on that thread follow,
// while the process's locale and every other thread stay as they are. A
// locale that is not installed leaves the thread as it was (`installed()` is
// false), for the test to skip.
#include <locale.h>
#include <clocale>
#include <string>

namespace tavolin::testing {

class ThreadLocale {
 public:
  explicit ThreadLocale(const std::string& name) : locale_(::newlocale(LC_ALL_MASK, name.c_str(), nullptr)) {
    if (locale_ != nullptr) previous_ = ::uselocale(locale_);
  }
  ~ThreadLocale() {
    if (locale_ == nullptr) return;
    ::uselocale(previous_);
    ::freelocale(locale_);
  }
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;

  bool installed() const { return locale_ != nullptr; }

  // Whether `name` can be made (newlocale succeeds), without using it.
  static bool available(const std::string& name) {
    locale_t probe = ::newlocale(LC_ALL_MASK, name.c_str(), nullptr);
    if (probe == nullptr) return false;
    ::freelocale(probe);
    return true;
  }

 private:
  locale_t locale_;
  locale_t previous_ = nullptr;
};

}  // namespace tavolin::testing
