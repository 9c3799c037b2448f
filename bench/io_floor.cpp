// The floor for a long line: the same I/O as pwprotect and nothing else.
// It reads the first line with 128-byte reads, then writes as many bytes as
// pwprotect's hex would take for it (ASCII line, 224-byte blob header and
// sign around the padded UTF-16 image), with 128-byte writes.

#include <unistd.h>

#include <cstddef>
#include <cstring>

int main() {
  char buffer[128];
  std::size_t length = 0;
  for (bool done = false; !done;) {
    const ssize_t n = read(0, buffer, sizeof buffer);
    if (n <= 0) break;
    const void* lf = std::memchr(buffer, '\n', static_cast<std::size_t>(n));
    length += lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - buffer)
                 : static_cast<std::size_t>(n);
    done = lf != nullptr;
  }
  const std::size_t padded = (2 * length / 16 + 1) * 16;
  std::size_t left = 2 * (224 + padded);
  std::memset(buffer, 'A', sizeof buffer);
  while (left > 0) {
    const std::size_t n = left < sizeof buffer ? left : sizeof buffer;
    if (write(1, buffer, n) != static_cast<ssize_t>(n)) return 1;
    left -= n;
  }
  return 0;
}
