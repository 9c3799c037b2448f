// A process that makes one call of the named secrets, for the tests that
// need several processes, a kill in the middle of a call, or another user:
//   secrets_driver store LABEL SECRET [NAME VALUE]...
//   secrets_driver lookup [NAME VALUE]...    writes the secret
//   secrets_driver clear [NAME VALUE]...     writes how many went
//   secrets_driver search [NAME VALUE]...    a line "LABEL" per record, then
//                                            "unreadable N"
// Exit status: 0 done, 3 not found, 2 another refusal (its code's name and
// its line on stderr), 64 a bad command line. With SECRETS_DRIVER_GATE set
// to a path, the call waits until that path exists, so that many drivers
// started one after the other make their calls at once; with
// SECRETS_DRIVER_REPEAT=N a store is made N times.

#include <pwprotect/pwprotect.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int Refused(const pwp_error& error) {
  std::fprintf(stderr, "%s: %s\n", pwp_code_name(error.code), error.message);
  return error.code == PWP_ERR_SECRET_NOT_FOUND ? 3 : 2;
}

int PrintLabel(const pwp_secret_info* info, void*) {
  std::printf("%s\n", info->label);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const char* verb = argv[1];
  const bool store = std::strcmp(verb, "store") == 0;
  const int first = store ? 4 : 2;
  if (argc < first || (argc - first) % 2 != 0) return 64;
  std::vector<pwp_attribute> attributes;
  for (int i = first; i < argc; i += 2) attributes.push_back({argv[i], argv[i + 1]});

  pwp_context* context = nullptr;
  pwp_error error{};
  if (pwp_open(&context, 0, &error) != PWP_OK) return Refused(error);
  if (const char* gate = std::getenv("SECRETS_DRIVER_GATE")) {
    while (access(gate, F_OK) != 0) usleep(200);
  }
  int status = 0;
  if (store) {
    const char* repeat = std::getenv("SECRETS_DRIVER_REPEAT");
    for (int i = repeat != nullptr ? std::atoi(repeat) : 1; i > 0 && status == 0; --i) {
      if (pwp_secret_store(context, attributes.data(), attributes.size(), argv[2], argv[3],
                           std::strlen(argv[3]), 0, &error) != PWP_OK)
        status = Refused(error);
    }
  } else if (std::strcmp(verb, "lookup") == 0) {
    unsigned char* secret = nullptr;
    std::size_t size = 0;
    if (pwp_secret_lookup(context, attributes.data(), attributes.size(), 0, nullptr, nullptr,
                          &secret, &size, &error) != PWP_OK) {
      status = Refused(error);
    } else {
      std::fwrite(secret, 1, size, stdout);
      pwp_free(secret);
    }
  } else if (std::strcmp(verb, "clear") == 0) {
    std::size_t cleared = 0;
    if (pwp_secret_clear(context, attributes.data(), attributes.size(), 0, &cleared, &error) !=
        PWP_OK)
      status = Refused(error);
    else
      std::printf("%zu\n", cleared);
  } else if (std::strcmp(verb, "search") == 0) {
    std::size_t unreadable = 0;
    if (pwp_secret_search(context, attributes.data(), attributes.size(), 0, PrintLabel, nullptr,
                          &unreadable, &error) != PWP_OK)
      status = Refused(error);
    else
      std::printf("unreadable %zu\n", unreadable);
  } else {
    status = 64;
  }
  pwp_close(context);
  return status;
}
