#pragma once
// Copies of what the tests run as another user, or under mounts that hide
// parts of the file system (a tmpfs over /var, /root or /home, an empty
// /proc, a read-only root). The build tree cannot serve there: it may lie
// below a folder other users cannot enter (/root is 0700, homes are often
// 0700 or 0750) or below a folder such a mount hides (a CI runner's
// /var/lib/… workspace).
//
// The copies lie in one folder of this test program's, made at the first
// call below the tests' temporary folder (testing::TempDir(), /tmp): root's
// (or this user's), mode 0755, its files readable by everyone, and removed
// when the program ends. No test mounts over /tmp, and /tmp itself is
// sticky and root's, so every user reaches the copies and the programs'
// own walk to a helper beside the library passes it.
//
// What a copy finds beside itself is beside it, as in the build tree: a
// program's catalogs (the folder locale beside the built program) come with
// it, and everything asked for lands in the same folder, so the copy of the
// library finds the copy of its unseal helper, and the C example finds the
// library by its run path ($ORIGIN).
//
// Runs as this process's user, where the build tree serves, take the
// compiled-in paths (PWPROTECT_BIN, …) directly.

#include <string>

/// The path of the copy of `built`, a file or a folder (copied whole) of
/// the build or source tree, named `name` (else its own name), made at the
/// first call for that name. Fails the test that asks when it cannot be
/// made; the path is then returned all the same, so the run that follows
/// fails with it.
std::string Reachable(const std::string& built, const std::string& name = "");
