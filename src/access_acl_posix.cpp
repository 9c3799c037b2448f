/*
 * Reads a file's access ACL as raw bytes from its extended attribute and looks for an entry that
 * grants a wanted permission to anyone but the owner. The attribute is fetched whole, its layout
 * is checked, and only then are entries decoded. A failed read or an unfamiliar layout is returned
 * as a finding, not as an empty result.
 */
#include "access_acl_posix.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "le_coding.h"

namespace {

// The layout of system.posix_acl_access (linux/posix_acl_xattr.h): a version
// of 2, then entries of tag, permissions and id, little-endian.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::size_t kAclHeader = 4, kAclEntry = 8;
enum AclTag : std::uint16_t {
  kUserObj = 0x01,
  kUser = 0x02,
  kGroupObj = 0x04,
  kGroup = 0x08,
  kMask = 0x10,
  kOther = 0x20,
};

// An entry as getfacl -n shows it: "user:1000:r--".
std::string AclEntryText(std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
  std::string text;
  switch (tag) {
    case kUser: text = "user:" + std::to_string(id) + ":"; break;
    case kGroupObj: text = "group::"; break;
    case kGroup: text = "group:" + std::to_string(id) + ":"; break;
    case kMask: text = "mask::"; break;
    case kOther: text = "other::"; break;
    default: text = "tag " + std::to_string(tag) + ":"; break;
  }
  text += perm & 4 ? 'r' : '-';
  text += perm & 2 ? 'w' : '-';
  text += perm & 1 ? 'x' : '-';
  return text;
}

}  // namespace

std::optional<DetailPart> AccessAclGrant(int fd, unsigned permissions) {
  constexpr const char* kName = "system.posix_acl_access";
  std::vector<std::uint8_t> acl;
  for (int tries = 0;; ++tries) {
    const ssize_t size = fgetxattr(fd, kName, nullptr, 0);
    // No ACL on this file, or a file system without them: nothing is granted beyond the mode bits.
    if (size < 0 && (errno == ENODATA || errno == ENOTSUP)) return std::nullopt;
    if (size < 0) return DetailPart{DetailKind::kWithUnreadableAcl, {}, {}, errno};
    acl.resize(static_cast<std::size_t>(size));
    const ssize_t got = fgetxattr(fd, kName, acl.data(), acl.size());
    if (got >= 0) {
      // The attribute may have shrunk since it was measured; the leftover zero bytes would be
      // parsed as ACL data.
      acl.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE || tries == 3)  // ERANGE: it grew meanwhile
      return DetailPart{DetailKind::kWithUnreadableAcl, {}, {}, errno};
  }
  // The size is tested first so that the loads stay inside the buffer: 4 + 5 * 8 = 44 bytes
  // passes, 45 does not.
  if (acl.size() < kAclHeader || (acl.size() - kAclHeader) % kAclEntry != 0 ||
      LoadU32Le(acl.data()) != kAclVersion)
    return DetailPart{DetailKind::kWithUnknownAcl};
  for (std::size_t at = kAclHeader; at < acl.size(); at += kAclEntry) {
    const std::uint16_t tag = LoadU16Le(&acl[at]);
    const std::uint16_t perm = LoadU16Le(&acl[at + 2]);
    // Asked for write (2), user:1000:rw- gives 6 & 2 = 2 and is returned; r-- gives 4 & 2 = 0 and
    // is passed over.
    if (tag != kUserObj && (perm & permissions & 7) != 0)
      return DetailPart{
          DetailKind::kWithAclEntry, {}, AclEntryText(tag, perm, LoadU32Le(&acl[at + 4]))};
  }
  return std::nullopt;
}
