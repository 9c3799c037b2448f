#pragma once
// What the library's benchmarks share: a failed call stops the run with the
// library's line, and a context opened that way.

#include <pwprotect/pwprotect.h>

#include <stdexcept>
#include <string>

inline void Check(pwp_code code, const pwp_error& error, const char* what) {
  if (code != PWP_OK) throw std::runtime_error(std::string(what) + ": " + error.message);
}

inline pwp_context* Open() {
  pwp_context* context = nullptr;
  pwp_error error{};
  Check(pwp_open(&context, 0, &error), error, "pwp_open");
  return context;
}
