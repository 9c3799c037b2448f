/*
 * dlopen_host: a host program that loads libpwprotect from the path it is
 * given, as a PAM module's host or a plugin host does, rather than through
 * the loader's search path. Tests copy it (setuid, setgid, with a file
 * capability) and the library beside a helper of their choosing, so the
 * library runs from that folder whatever the build tree is.
 *
 *   dlopen_host /abs/libpwprotect.so.1 protect   < line   > hex
 *   dlopen_host /abs/libpwprotect.so.1 unprotect < hex    > text
 *
 * Exit 0 on success, 1 when the library cannot be loaded or input or output
 * fails, 2 when the library refuses: one line "CODE_NAME: message" on
 * standard error.
 */
#define _GNU_SOURCE

#include <dlfcn.h>
#include <pwprotect/pwprotect.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef pwp_code (*open_fn)(pwp_context **, unsigned int, pwp_error *);
typedef void (*close_fn)(pwp_context *);
typedef pwp_code (*protect_text_fn)(pwp_context *, const char *, size_t, char **, pwp_error *);
typedef pwp_code (*unprotect_text_fn)(pwp_context *, const char *, char **, pwp_error *);
typedef void (*free_fn)(void *);
typedef const char *(*code_name_fn)(pwp_code);

/* Fills *function (a function pointer of size bytes) with the symbol
 * name, as POSIX allows; ends the program when it is missing. */
static void symbol(void *library, const char *name, void *function, size_t size) {
  void *found = dlsym(library, name);
  if (found == NULL || size != sizeof found) {
    fprintf(stderr, "dlopen_host: %s: %s\n", name, dlerror());
    exit(1);
  }
  memcpy(function, &found, size);
}

int main(int argc, char **argv) {
  if (argc != 3 || (strcmp(argv[2], "protect") != 0 && strcmp(argv[2], "unprotect") != 0)) {
    fprintf(stderr, "usage: dlopen_host LIBRARY protect|unprotect\n");
    return 1;
  }
  void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "dlopen_host: %s\n", dlerror());
    return 1;
  }
  open_fn open_context;
  symbol(library, "pwp_open", &open_context, sizeof open_context);
  close_fn close_context;
  symbol(library, "pwp_close", &close_context, sizeof close_context);
  protect_text_fn protect_text;
  symbol(library, "pwp_protect_text", &protect_text, sizeof protect_text);
  unprotect_text_fn unprotect_text;
  symbol(library, "pwp_unprotect_text", &unprotect_text, sizeof unprotect_text);
  free_fn free_result;
  symbol(library, "pwp_free", &free_result, sizeof free_result);
  code_name_fn code_name;
  symbol(library, "pwp_code_name", &code_name, sizeof code_name);

  char input[4096];
  size_t size = fread(input, 1, sizeof input - 1, stdin);
  if (ferror(stdin)) return 1;
  input[size] = '\0';
  if (size > 0 && input[size - 1] == '\n') input[--size] = '\0';

  pwp_error error;
  pwp_context *context = NULL;
  pwp_code code = open_context(&context, 0, &error);
  char *result = NULL;
  if (code == PWP_OK) {
    code = strcmp(argv[2], "protect") == 0 ? protect_text(context, input, size, &result, &error)
                                           : unprotect_text(context, input, &result, &error);
  }
  memset(input, 0, sizeof input);
  int status = 0;
  if (code != PWP_OK) {
    fprintf(stderr, "%s: %s\n", code_name(code), error.message);
    status = 2;
  } else if (fputs(result, stdout) == EOF || fflush(stdout) != 0) {
    status = 1;
  }
  free_result(result);
  close_context(context);
  return status;
}
