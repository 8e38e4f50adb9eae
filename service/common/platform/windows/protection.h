#pragma once
// The protected folders' security: the descriptor they are made with, how a found folder is told
// from one of ours, and moving aside what someone else put in their place.
#include "common/platform/windows/win_text.h"  // windows.h first

#include <array>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace qc::platform::win {

// What a protected folder grants: full control to SYSTEM and Administrators, and with `readers`
// read & execute (0x1200a9) to BUILTIN\Users as well; each entry inherited by everything made
// inside, nothing inherited from above. Owner Administrators, group SYSTEM.
class Protection {
 public:
  // ERROR_SUCCESS, or why the access list could not be built.
  DWORD Build(bool readers);
  PSID Owner() { return admins_.data(); }
  PACL Acl() { return reinterpret_cast<PACL>(acl_.data()); }
  SECURITY_DESCRIPTOR* Descriptor() { return &descriptor_; }

 private:
  using SidBytes = std::array<unsigned char, SECURITY_MAX_SID_SIZE>;
  static bool Sid(WELL_KNOWN_SID_TYPE type, SidBytes& sid);

  SidBytes system_{}, admins_{}, users_{};
  std::vector<DWORD> acl_;  // an ACL must be DWORD-aligned
  SECURITY_DESCRIPTOR descriptor_{};
};

// The owner and access list of a descriptor, or of an open object (opened with READ_CONTROL), in
// the system's text form (SDDL, "O:BAD:PAI(A;OICI;FA;;;SY)..."); the group is left out.
Result<std::string> DescriptorText(PSECURITY_DESCRIPTOR descriptor);
Result<std::string> OwnerAndAccessText(HANDLE h);

// Renames the entry `name` of the open `folder` to `aside`, the entry itself (a link is moved,
// never followed). When its access list keeps the service out, ownership is taken first
// (SeTakeOwnershipPrivilege) and the service granted full control, with the privileges enabled
// on this thread only (never call it while the thread acts as a caller: that would end there).
// False with the last error set; a handle someone holds without delete sharing keeps it in place
// (ERROR_SHARING_VIOLATION).
bool MoveAside(HANDLE folder, const std::wstring& name, const std::wstring& aside);

}  // namespace qc::platform::win
