/* Protects the first line of stdin and prints the hex, as pwprotect does;
 * with "-d", opens hex from stdin and prints the text, as pwunprotect does. */
#include <pwprotect/pwprotect.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  static char line[65536];
  size_t size = fread(line, 1, sizeof line - 1, stdin);
  line[size] = '\0';
  int unprotect = argc > 1 && strcmp(argv[1], "-d") == 0;
  if (!unprotect) {
    size = strcspn(line, "\r\n");
  }

  pwp_error error;
  pwp_context *context = NULL;
  if (pwp_open(&context, 0, &error) != PWP_OK) {
    fprintf(stderr, "pwp_example: %s\n", error.message);
    return 2;
  }
  char *out = NULL;
  pwp_code code = unprotect ? pwp_unprotect_text(context, line, &out, &error)
                            : pwp_protect_text(context, line, size, &out, &error);
  memset(line, 0, sizeof line);
  if (code != PWP_OK) {
    fprintf(stderr, "pwp_example: %s\n", error.message);
    pwp_close(context);
    return 2;
  }
  fputs(out, stdout);
  pwp_free(out);
  pwp_close(context);
  return 0;
}
