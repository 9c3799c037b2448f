#pragma once
// What a file's access ACL (system.posix_acl_access) grants beyond its
// mode's owner bits: read for the keys' output (output_check_posix), write
// for the unseal helper the library runs (tpm_helper_posix).

#include <optional>

#include "failure.h"

/// The first entry of the access ACL of the open file fd (not an O_PATH
/// descriptor) that grants any of permissions (4 read, 2 write, 1 execute)
/// to someone other than the owner, judged on its own (not through the mask,
/// which the owner may widen at any time with chmod); empty when it grants
/// none of them or there is no ACL. An ACL that cannot be read or has
/// another layout grants, to be safe. The part is worded after the file it
/// follows: kWithAclEntry (the entry as getfacl -n shows it),
/// kWithUnreadableAcl (the error code) or kWithUnknownAcl.
std::optional<DetailPart> AccessAclGrant(int fd, unsigned permissions);
