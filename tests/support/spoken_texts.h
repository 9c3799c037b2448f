#pragma once
// A few texts in the language the process speaks: refusal lines made from
// facts (with and without details, a mode, an error number), a plain id and
// a text with a count for 0, 1 and 2. The spoken_texts program prints them
// as the programs speak (gettext); the tests linked with the library's set
// make them in their own process, from the catalogs compiled in, and
// compare.

#include <cerrno>
#include <string>

#include "message_lookup.h"
#include "messages.h"

inline std::string SpokenTexts() {
  using F = ServiceFailure;
  using D = DetailKind;
  std::string text;
  text += RefusalLine("p", ServiceError{F::kEmptyData, 0, {}});
  text += RefusalLine("p", ServiceError{F::kNotOpened, 0, D::kSignatureMismatch});
  text += RefusalLine("p", ServiceError{F::kNoResource, EMFILE, Detail(D::kPath, "x")});
  text += RefusalLine(
      "p", ServiceError{F::kUnsafeStore, 0, Detail(D::kOpenToOthers, "/s/Preferred", {}, 0644)});
  text += BadHexLine("p");
  text += Text("No keys.") + "\n";
  for (const int n : {0, 1, 2})
    text += Plural("%s key sealed; new keys will be sealed.",
                   "%s keys sealed; new keys will be sealed.", n) +
            "\n";
  return text;
}
