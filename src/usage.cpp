/*
 * Sends the usage text to standard output when help was asked for, to standard error otherwise; a
 * failed standard output write gives status 1.
 */
#include "usage.h"

#include "platform.h"
#include "report.h"

int ShowUsage(Usage usage, std::string_view argument) {
  return ShowUsageText(UsageText(usage), argument);
}

int ShowUsageText(const std::string& text, std::string_view argument) {
  if (argument == "-h" || argument == "--help") {
    const auto out = OpenStandardOutput();
    // UTF-8 text passes unchanged; another form takes the report encoding.
    const std::string encoded =
        out->Form() == TextForm::kUtf8 ? std::string(text) : ToReportEncoding(text);
    const auto status =
        out->Write({reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()});
    if (status.ok()) return 0;
    DiscardFailedOutput();
    return 1;
  }
  WriteStandardError(ToReportEncoding(text));
  return 2;
}
