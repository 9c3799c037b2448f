/*
 * pwp_example: protect a line as pwprotect does, or open one as pwunprotect
 * does, through libpwprotect.
 *
 *   printf 'hunter2\n' | pwp_example > secret.hex
 *   pwp_example -d < secret.hex
 *
 * Without arguments it reads the first line of standard input and writes
 * the blob as uppercase hex; with -d it reads hex and writes the text. Like
 * the programs it writes no line end, and exits 0 on success, 1 when input
 * or output fails, 2 when the library refuses (one line on standard error).
 *
 * Build: cc pwp_example.c $(pkg-config --cflags --libs pwprotect)
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pwprotect/pwprotect.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Clears memory that held the secret; the volatile pointer keeps the
 * compiler from dropping the stores before free. */
static void wipe(void *memory, size_t size) {
  volatile unsigned char *p = (volatile unsigned char *)memory;
  while (size-- > 0) *p++ = 0;
}

/* The first line of standard input without its line end (LF or CR LF), in
 * a buffer of *size + 1 bytes that the caller wipes and frees. Every buffer
 * given up on the way is wiped first, so no copy of the line stays in freed
 * memory. NULL when reading fails. */
static char *read_line(size_t *size) {
  size_t capacity = 128, length = 0;
  char *line = malloc(capacity);
  int c;
  if (line == NULL) return NULL;
  while ((c = getchar()) != EOF && c != '\n') {
    if (length + 1 == capacity) {
      char *larger = malloc(capacity * 2);
      if (larger == NULL) {
        wipe(line, length);
        free(line);
        return NULL;
      }
      memcpy(larger, line, length);
      wipe(line, length);
      free(line);
      line = larger;
      capacity *= 2;
    }
    line[length++] = (char)c;
  }
  if (ferror(stdin)) {
    wipe(line, length);
    free(line);
    return NULL;
  }
  if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
  line[length] = '\0';
  *size = length;
  return line;
}

static int refused(const pwp_error *error) {
  fprintf(stderr, "pwp_example: %s\n", error->message);
  return 2;
}

static int io_failed(const char *what) {
  fprintf(stderr, "pwp_example: %s: %s\n", what, strerror(errno));
  return 1;
}

/* Writes size bytes to standard output and flushes them; 0 or the exit
 * status of a failure. */
static int write_out(const char *bytes, size_t size) {
  if (fwrite(bytes, 1, size, stdout) != size || fflush(stdout) != 0)
    return io_failed("standard output");
  return 0;
}

int main(int argc, char **argv) {
  const int opening = argc == 2 && strcmp(argv[1], "-d") == 0;
  pwp_context *context = NULL;
  pwp_error error;
  char *line, *result = NULL;
  size_t size = 0;
  pwp_code code;
  int status;

  if (argc > 2 || (argc == 2 && !opening)) {
    fprintf(stderr, "usage: pwp_example [-d] < input\n");
    return 2;
  }
  line = read_line(&size);
  if (line == NULL) return io_failed("standard input");

  code = pwp_open(&context, 0, &error);
  if (code == PWP_OK) {
    if (opening)
      code = pwp_unprotect_text(context, line, &result, &error);
    else
      code = pwp_protect_text(context, line, size, &result, &error);
    pwp_close(context);
  }
  wipe(line, size);
  free(line);
  if (code != PWP_OK) return refused(&error);

  status = write_out(result, strlen(result));
  pwp_free(result); /* wipes the text before freeing it */
  return status;
}
