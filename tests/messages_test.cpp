/*
 * Checks the German texts for I/O errors and the report built around them. A code is first turned
 * into a meaning, by one function for program codes and another for system errors, and IoMessage
 * then picks the text from that meaning.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "messages.h"
#include "platform.h"

TEST(IoMessages, ProgramCodes) {
  struct Case {
    int code;
    const char* message;
  } cases[] = {
      {100, "Versuch hinter dem Dateiende zu lesen"},
      {101, "Zu wenig Speicherplatz"},
      {106, "Ungültige numerische Eingabe"},
      {104, "E/A-Fehler 104"},
      {105, "E/A-Fehler 105"},
  };
  // The code goes in twice: its meaning selects the text, and the number itself completes the
  // general form, as in "E/A-Fehler 104".
  for (const auto& c : cases)
    EXPECT_EQ(IoMessage(MeaningOfProgramCode(c.code), c.code), c.message) << c.code;
}

TEST(IoMessages, SystemCodesAreReadByMeaning) {
  struct Case {
    int code;
    const char* message;
  } cases[] = {
      {ENOENT, "Datei nicht gefunden"},
      {ENAMETOOLONG, "Ungültiger Dateiname"},
      {EMFILE, "Zu viele geöffnete Dateien"},
      {ENFILE, "Zu viele geöffnete Dateien"},
      {EACCES, "Dateizugriff verweigert"},
      {EPERM, "Dateizugriff verweigert"},
      {EPIPE, "E/A-Fehler 32"},
      {ENOSPC, "E/A-Fehler 28"},
      {EISDIR, "E/A-Fehler 21"},
      // errno values that share a number with a program code keep no meaning
      {100, "E/A-Fehler 100"},
      {101, "E/A-Fehler 101"},
      {106, "E/A-Fehler 106"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IoMessage(MeaningOfSystemError(c.code), c.code), c.message) << c.code;
}

TEST(IoMessages, ReportHasTheFixedForm) {
  // The number is padded to 16 upper-case hex digits, so 0x12AB becomes 00000000000012AB, and the
  // message gains its full stop.
  EXPECT_EQ(FormatIoReport("EInOutError", "pwprotect", 0x12AB, "E/A-Fehler 105"),
            "Exception EInOutError in Modul pwprotect bei 00000000000012AB.\r\n"
            "E/A-Fehler 105.\r\n\r\n");
  // A message that already ends with a full stop gets no second one.
  EXPECT_EQ(FormatIoReport("EInOutError", "p", 0, "Schluss."),
            "Exception EInOutError in Modul p bei 0000000000000000.\r\nSchluss.\r\n\r\n");
}
