#pragma once
// The one walk from "/" to a folder outside the store (the data home, a
// credentials folder) and to a file another party hands to the run, judging
// every folder and symbolic link on the way.

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "failure.h"
#include "result.h"
#include "store_files_posix.h"
#include "unique_fd.h"

/// Where WalkToFolder ended: the deepest folder of the path that exists,
/// opened (O_PATH) and judged, its path as the walk reached it (through any
/// symbolic links), and the names below it that are missing, outermost
/// first; none when the whole path is there. procLink is the last /proc
/// link the walk passed, as it showed it ("/proc/self/fd/9"); empty when
/// none: nothing is made below one.
struct WalkedFolder {
  UniqueFd fd;
  std::string path;
  std::vector<std::string> missing;
  std::string procLink;
};

/// The one way to a folder outside the store (the data home, a credentials
/// folder; ReadHandedFile walks the same way): from "/" down, one name at a
/// time (openat with O_NOFOLLOW), judging every folder on the way. Each must
/// belong to the user or root, and no one else, the group included, may
/// write there unless it is sticky: whoever may write there can put another
/// folder in place of the next one. A symbolic link is followed only when
/// it belongs to the user or root; its folder has passed the same rule, so
/// no one else can have put it there (the /var/lib/NAME -> private/NAME
/// link of DynamicUser=, the links of a Kubernetes secret volume). A link
/// on /proc (/proc/self, /proc/PID/fd/N, /proc/PID/cwd) is followed by the
/// kernel to the object it opens, never by its text, and that object is
/// judged as a folder under the link's own path. At most 40 links in all.
/// ".." is the kernel's: the folder above the one reached, by its
/// descriptor. A refusal names the folder and its owner or mode.
///
/// With made, the missing folders are made on the way (mode 0700 whatever
/// the umask) and recorded there, each only inside a folder that passed:
/// root running with another user's HOME makes nothing in that user's home.
/// Where WhyNotMadeBelow says nothing may be made, nothing is: that is the
/// refusal.
Result<WalkedFolder, ServiceError> WalkToFolder(const std::string& path,
                                                MadeFolders* made = nullptr);

/// Why the folder missing, the first one missing at or below walked, may
/// not be made (kNoStorePlace), for readers to answer as writers do: a ".."
/// among walked's missing names leaves it again (the kernel reads such a
/// path as missing), or a /proc link was passed on the way, whose meaning
/// is each process's own (or it leads to a deleted folder). None when it
/// may be made.
std::optional<ServiceError> WhyNotMadeBelow(const WalkedFolder& walked, const std::string& missing);

/// The rule for a file another party hands to the run (a credential, the
/// unseal helper), whose fstat is st: a regular file of the user or root
/// that no one else may write by its mode. None when it passes; path names
/// it in the refusal.
std::optional<ServiceError> JudgeHandedFile(const struct stat& st, const std::string& path);

/// Reads a file another party hands to the run (a credential), reached the
/// way WalkToFolder walks, a symbolic link at its name included (a /proc
/// link there opened by the kernel, as /proc/self/fd/N of a file held open
/// and deleted since): it must be a regular file of the user or root that no one else may write, of
/// at most largest bytes; path names it in refusals. Empty only when nothing of that name is there:
/// a name that is there in any form was given, so a link that leads nowhere is refused
/// (kKeyMissing). Never waits on a pipe or a device in its place.
Result<std::optional<CheckedFile>, ServiceError> ReadHandedFile(const std::string& path,
                                                                std::size_t largest);
