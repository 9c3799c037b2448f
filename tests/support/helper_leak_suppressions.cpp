// LeakSanitizer's suppressions built into pwprotect-unseal in the sanitize
// build. The library starts the helper with an environment of its own (the
// TPM settings only), so the ASAN_OPTIONS=detect_leaks=0 the tests give the
// programs for the same case never reaches it: libtss2-tcti-swtpm leaks its
// copy of the configuration when its set-up fails, as when the TPM does not
// answer. Only that library's leak is passed over.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:Tss2_Tcti_Swtpm_Init\nleak:libtss2-tcti-swtpm.so\n";
}
