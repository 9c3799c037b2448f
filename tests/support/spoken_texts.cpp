// Prints SpokenTexts() in UTF-8 as the programs speak them: gettext, the
// language chosen from the environment at the first text. Built beside the
// programs, so it finds their catalogs.
#include "spoken_texts.h"

#include <unistd.h>

#include <string>

int main() {
  const std::string text = SpokenTexts();
  return write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                             : 1;
}
