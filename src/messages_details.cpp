// The details of refusals: what the file, the setting, the TPM or the output
// at fault is and what is wrong with it, worded from the facts the platform
// half hands up (failure.h). A detail is a list of facts; each is worded
// with the text of those before it, so that a later fact can say why
// ("(no permission)"), what chose the place or in which file the others
// were found. The values (paths, names, targets, a TCTI) are escaped where
// they are shown; numbers stand as digits, modes in octal, TPM codes in hex.
// How the detail then joins its cause is the rule of messages.cpp.

#include "messages_details.h"

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "message_lookup.h"

namespace {

// Filled takes string views. A string made inside its braces lives until the whole expression
// ends, by which time Filled has returned a string of its own.
std::string Number(long long n) { return std::to_string(n); }

// Why a folder cannot be made or opened.
std::string Reason(int code) {
  // Both codes get the same words; a code without words of its own keeps its number, so EIO on
  // Linux reads "system error 5".
  if (code == EACCES || code == EPERM) return Text("no permission");
  if (code == EROFS) return Text("read-only file system");
  if (code == ENOENT) return Text("missing");
  return Filled("system error %s", {Number(code)});
}

// A part, with the text of the parts before it.
std::string Worded(const DetailPart& p, const std::string& before) {
  using K = DetailKind;
  // Values are escaped here, before they enter a pattern. The text in before went through this
  // step when its own part was worded, so it is filled in as it stands.
  const std::string path = Escaped(p.path);
  const std::string value = Escaped(p.value);
  // What the two numbers mean depends on the kind: a uid, a mode, a size, a line, seconds or a
  // device number. Each case below decides how they are shown.
  const std::string number = Number(p.number);
  const std::string limit = Number(p.limit);
  switch (p.kind) {
    // A kind that doesn't use before drops what was worded so far, so it has to come first in the
    // list. The parts kPath "/a" and kCannotOpen "/b" give "/b cannot be opened", without "/a".
    case K::kPath: return path;
    case K::kCannotCreate: return Filled("%s cannot be created", {path});
    case K::kCannotOpen: return Filled("%s cannot be opened", {path});
    case K::kCannotRead: return Filled("%s cannot be read", {path});
    case K::kCannotWrite: return Filled("%s cannot be written", {path});
    case K::kCannotSync: return Filled("%s cannot be written to the disk", {path});
    case K::kCannotLock: return Filled("%s cannot be locked", {path});
    case K::kCannotRemove: return Filled("%s cannot be removed", {path});
    case K::kCannotReplace: return Filled("%s cannot be replaced", {path});
    case K::kNoNewFile: return Filled("%s: no new file can be made", {path});
    case K::kMissing: return Filled("%s is missing", {path});
    case K::kOwnedByAnother:
      // An empty value means there is no user name to show, and the uid stands alone: "/k belongs
      // to another user (uid 1000)" instead of "(anna, uid 1000)".
      return p.value.empty() ? Filled("%s belongs to another user (uid %s)", {path, number})
                             : Filled("%s belongs to another user (%s, uid %s)",
                                      {path, value, number});
    case K::kLinkOwnedByAnother:
      return p.value.empty()
                 ? Filled("%s (a symbolic link) belongs to another user (uid %s)", {path, number})
                 : Filled("%s (a symbolic link) belongs to another user (%s, uid %s)",
                          {path, value, number});
    case K::kOpenToOthers:
      // OctalMode keeps the permission bits and cuts the file type off, so a mode of octal 100640
      // is shown as "0640".
      return Filled("%s is open to the group or others (mode %s)", {path, OctalMode(p.number)});
    case K::kWritableByOthers:
      return Filled("%s is writable by the group or others (mode %s)", {path, OctalMode(p.number)});
    case K::kUnexpectedSize: return Filled("%s does not have the expected size", {path});
    case K::kWrongSize:
      // The size found is in number and the size wanted in limit. FillIn fills by position, so a
      // translation has to keep this order of the three values.
      return Filled("%s holds %s bytes instead of %s", {path, number, limit});
    case K::kNotFolderOrLink:
      return Filled("%s is not a folder, or is a symbolic link", {path});
    case K::kSymlink: return Filled("%s is a symbolic link", {path});
    case K::kNotRegularFile: return Filled("%s is not a regular file", {path});
    case K::kNotFolder: return Filled("%s is not a folder", {path});
    case K::kTooManyLinks:
      return Filled("%s leads through more than %s symbolic links", {path, limit});
    case K::kNotAbsolute: return Filled("%s is not an absolute path", {path});
    case K::kSettingNotAbsolute:
      // Here path holds the name of the setting and value its content, as in "XDG_DATA_HOME=keys
      // is not an absolute path".
      return Filled("%s=%s is not an absolute path", {path, value});
    case K::kLinkToNothing:
      return Filled("%s is a symbolic link to nothing (%s)", {path, value});
    case K::kTooLarge:
      return Filled("%s is too large (%s bytes, at most %s)", {path, number, limit});
    case K::kDataTooLarge:
      return Filled("the data is too large for a blob (%s bytes, at most %s)", {number, limit});
    // This kind continues a sentence and needs a part before it; as the first part it would leave
    // the line starting with "; nothing is created in it".
    case K::kNothingMadeInside: return Filled("%s; nothing is created in it", {before});
    case K::kLeftByDotDot:
      return Filled(
          "%s is missing, and \u201C..\u201D leads back out of it; nothing is created there",
          {path});
    case K::kBelowProcLink:
      return Filled(
          "%s is missing, and nothing is created below the /proc link %s, which names something "
          "else in every process",
          {path, value});
    case K::kInDeletedFolder:
      return Filled("%s is missing: %s leads to a deleted folder, in which nothing is created",
                    {path, value});
    case K::kBecause:
      // The reason follows in brackets what failed: kCannotCreate "/x/keys" and then kBecause with
      // EACCES give "/x/keys cannot be created (no permission)".
      return Filled("%s (%s)", {before, Reason(static_cast<int>(p.number))});
    // The kinds that name where the place came from go after the failure and its reason. With
    // kFromHome "/x" the example above ends in ", place from HOME=/x".
    case K::kFromXdgDataHome:
      return Filled("%s, place from XDG_DATA_HOME=%s", {before, value});
    case K::kFromStateDirectory:
      return Filled("%s, place from STATE_DIRECTORY=%s", {before, value});
    case K::kFromHome: return Filled("%s, place from HOME=%s", {before, value});
    case K::kFromUserDatabase:
      return Filled("%s, place from the user database (home folder %s)", {before, value});
    case K::kFromCredentials:
      return Filled("%s, place from CREDENTIALS_DIRECTORY", {before});
    case K::kNoHome:
      return Filled(
          "neither XDG_DATA_HOME nor STATE_DIRECTORY nor HOME names an absolute folder, and the "
          "user database names no home folder for uid %s",
          {number});
    case K::kRandomSource: return Text("the random source");
    case K::kNamesMissingKey: return Filled("%s names a missing key %s", {path, value});
    case K::kNamesNoValidKey: return Filled("%s names no valid key", {path});
    case K::kNoPreferredKey:
      return Filled("%s names no preferred key (no line \u201Cpreferred\u201D)", {path});
    case K::kLacksKey: return Filled("%s does not hold the key %s", {path, value});
    case K::kInFile: return Filled("%s, %s", {path, before});
    case K::kImportTooLong: return Text("too long");
    case K::kLineUnended: return Filled("line %s does not end with a line break", {number});
    case K::kLineNotHeader:
      return Filled("line %s is not \u201Cpwprotect-keys 1\u201D", {number});
    case K::kLineNoValidGuid: return Filled("line %s names no valid GUID", {number});
    case K::kLineNotKey: return Filled("line %s is not a key line", {number});
    case K::kLineOutOfOrder: return Filled("line %s is not in GUID order", {number});
    case K::kLineMissing: return Filled("line %s is missing", {number});
    case K::kLineNamesNoKey: return Filled("line %s names no key of the export", {number});
    case K::kNotSealedKey: return Filled("%s is not a valid sealed key", {path});
    // Like kInFile, this puts its own text in front, so the TCTI is added after the facts it
    // applies to.
    case K::kOverTcti: return Filled("TCTI %s, %s", {value, before});
    case K::kCommand: return value;
    // The code is shown in hex, so 2466 reads "0x9A2"; the waiting times in the next cases are
    // decimal seconds taken from limit.
    case K::kNoAnswer: return Filled("%s without an answer (%s)", {value, HexCode(p.number)});
    case K::kConnectNoAnswer:
      return Filled("no answer to the connection after %s seconds", {limit});
    case K::kNoAnswerAfter:
      return Filled("%s without an answer after %s seconds", {value, limit});
    case K::kForeignObject: return Filled("%s, a foreign object at the handle", {value});
    case K::kNoConnection: return Filled("no connection (%s)", {HexCode(p.number)});
    case K::kLibrariesUnloadable:
      return Filled("the TPM libraries cannot be loaded (%s)", {value});
    case K::kLibraryMissing: return Filled("%s is missing; Debian packages %s", {path, value});
    case K::kSealedFileTooLarge:
      return Filled("%s, a file of at most %s bytes", {value, limit});
    case K::kForTpmConnection: return Text("for the connection to the TPM");
    case K::kForTpmTimeLimit: return Text("for the TPM's time limit");
    // ServiceError's cause in messages.cpp looks for this kind in the first part only. With EAGAIN
    // it then names a process instead of a thread as the missing resource, so nothing may be put
    // ahead of this part.
    case K::kForUnsealHelper: return Text("for the unseal helper");
    case K::kHelperCannotStart: return Filled("the unseal helper %s cannot be started", {path});
    case K::kHelperAnswerUnusable:
      return Filled("the unseal helper %s gave no valid answer", {path});
    // The helper's path comes first and the text so far follows the colon as the reason, so that
    // reason has to be worded by earlier parts.
    case K::kHelperNotRun: return Filled("the unseal helper %s is not run: %s", {path, before});
    case K::kNotStartedByLibrary:
      return Text(
          "this program is started by libpwprotect, with a sealed key file on stdin and the store "
          "folder on descriptor 3");
    case K::kSignatureMismatch: return Text("the signature does not match");
    case K::kPaddingMismatch: return Text("the padding does not match");
    // The output kinds are phrases with an article, because KeyCommandCause sets them into "not
    // written to %s". Later parts extend them: kOutFile and then kOfUser with "anna", 1000 and
    // mode 0640 give "a file of anna (uid 1000), mode 0640".
    case K::kOutFile: return Text("a file");
    case K::kOutUnnamedFile: return Text("a file without a name");
    case K::kOutNamedPipe: return Text("a named pipe");
    case K::kWithUnreadableAcl:
      return Filled("%s with an ACL that cannot be read (system error %s)", {before, number});
    case K::kWithUnknownAcl: return Filled("%s with an ACL of unknown form", {before});
    case K::kWithAclEntry: return Filled("%s with the ACL entry %s", {before, value});
    case K::kOfUser:
      // The number is the uid, and limit carries the mode here, not a bound.
      return p.value.empty()
                 ? Filled("%s of uid %s, mode %s", {before, number, OctalMode(p.limit)})
                 : Filled("%s of %s (uid %s), mode %s",
                          {before, value, number, OctalMode(p.limit)});
    case K::kOutPipeOf:
      return p.value.empty() ? Filled("a pipe of uid %s", {number})
                             : Filled("a pipe of %s (uid %s)", {value, number});
    case K::kOutNetworkSocket:
      return Filled("a network socket (address family %s) whose peer cannot be checked",
                    {number});
    case K::kOutJournal: return Filled("the system log at %s", {path});
    case K::kOutSocketNoPeer: return Text("a socket without a peer");
    case K::kOutSocketTo:
      return p.value.empty() ? Filled("a socket to a process of uid %s", {number})
                             : Filled("a socket to a process of %s (uid %s)", {value, number});
    case K::kOutUncheckable:
      return Filled("an output that cannot be checked (system error %s)", {number});
    // The two numbers form a pair around the colon, so 4 and 64 read "character device 4:64".
    case K::kOutCharDevice: return Filled("a device (character device %s:%s)", {number, limit});
    case K::kOutBlockDevice: return Filled("a device (block device %s:%s)", {number, limit});
    case K::kOutUnknown:
      // The type bits stay in, since the type is what was not recognised: a mode of octal 140755
      // is shown as all six digits.
      return Filled("an output of an unknown kind (mode %s)",
                    {OctalMode(p.number, true)});
    case K::kTctiRefusedSecure:
      return Filled(
          "PWPROTECT_TPM2_TCTI=%s names a TCTI module by its path or the cmd TCTI, which a "
          "set-user-ID, set-group-ID or privileged process does not load",
          {value});
  }
  // A kind without a case above adds nothing and leaves the text of the earlier parts as it was.
  return before;
}

}  // namespace

// The detail names files and the user's settings, which may hold any
// character: control characters are shown as escapes, so that the refusal
// stays one line and cannot move the terminal's cursor. Status shows its
// values the same way.
std::string Escaped(const std::string& text) {
  std::string shown;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, and a byte of 0x80 or more would then be negative and pass for a
    // control character below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
    // A C2 at the very end has 0 as its next byte, so it is no C1 pair and is copied like other
    // bytes.
    const bool c1 = c == 0xC2 && next >= 0x80 && next <= 0x9F;
    char escape[8];
    if (c1) {
      std::snprintf(escape, sizeof escape, "\\u%04X", next);
      ++i;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      // These three are below 0x20 too, so they are tested before the hex branch to get their
      // short form.
      std::snprintf(escape, sizeof escape, "\\%c", c == '\n' ? 'n' : c == '\r' ? 'r' : 't');
    } else if (c < 0x20 || c == 0x7F) {
      // Two digits are written even for small values: the escape character becomes "\x1B" and a
      // null byte "\x00".
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
    } else {
      // Bytes of 0x80 and above pass unchanged, which keeps UTF-8 letters whole. The continue
      // skips the append below, because escape was not filled in this round. A backslash is not
      // doubled, so escaping a text twice changes nothing more.
      shown += static_cast<char>(c);
      continue;
    }
    shown += escape;
  }
  return shown;
}

// The parts are folded from first to last, each result becoming the before of the next. A detail
// without parts gives an empty text, which is why WithDetail tests for that before it adds ": ".
std::string DetailText(const Detail& detail) {
  std::string text;
  // Worded returns a new string, so text can be read as before and then be assigned the result.
  for (const DetailPart& part : detail.parts) text = Worded(part, text);
  return text;
}

// Worded has already escaped each path and value, so the finished text needs no second pass.
std::string Escaped(const Detail& detail) { return DetailText(detail); }
