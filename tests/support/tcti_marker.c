/*
 * tcti_marker: a module a TCTI setting can name by its path. Loading it is
 * all it does: its constructor leaves the file "ran" in the module's own
 * folder, naming the ids of the process that loaded it. Tests name it
 * where a module must never be loaded and look for that file.
 */
#define _GNU_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void mark(void) __attribute__((constructor));

/* An object of the module's own, whose address names the module. */
static const char anchor;

static void mark(void) {
  Dl_info self;
  if (dladdr(&anchor, &self) == 0 || self.dli_fname == NULL) return;
  char path[4096];
  const char *slash = strrchr(self.dli_fname, '/');
  const size_t folder = slash == NULL ? 0 : (size_t)(slash - self.dli_fname) + 1;
  if (folder + sizeof "ran" > sizeof path) return;
  memcpy(path, self.dli_fname, folder);
  memcpy(path + folder, "ran", sizeof "ran");
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[96];
  const int n = snprintf(line, sizeof line, "euid=%u egid=%u ruid=%u\n", (unsigned)geteuid(),
                         (unsigned)getegid(), (unsigned)getuid());
  if (n > 0) (void)!write(fd, line, (size_t)n);
  close(fd);
}
