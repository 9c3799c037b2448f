/* The public header alone, as a C99 or C++17 program of a user sees it:
 * compiled with every warning an error (tests/CMakeLists.txt), so a C++
 * construct, a missing prototype or a non-standard extension in it fails. */
#include <pwprotect/pwprotect.h>

int main(void) {
  pwp_error error;
  pwp_context *context = NULL;
  unsigned char *blob = NULL;
  size_t blob_size = 0;
  pwp_code code = PWP_OK;
  error.code = PWP_OK;
  error.system_error = 0;
  error.message[0] = '\0';
  if (PWP_VERSION_NUMBER != 0x010000) return 1;
  (void)pwp_version();
  (void)pwp_version_string();
  code = pwp_open(&context, 0, &error);
  if (code == PWP_OK) {
    code = pwp_protect(context, "x", 1, NULL, 0, "psw", PWP_UI_FORBIDDEN, &blob, &blob_size,
                       &error);
    pwp_free(blob);
    pwp_close(context);
  }
  return pwp_code_name(code)[0] == 'P' ? 0 : 1;
}
