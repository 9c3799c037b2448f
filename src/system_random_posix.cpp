/*
 * Loops over getrandom until the span is full, since one call may deliver only part.
 */
#include <sys/random.h>

#include <cerrno>

#include "system_random.h"

int FillRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // Interrupted before any byte was copied, so the same request is repeated.
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}
