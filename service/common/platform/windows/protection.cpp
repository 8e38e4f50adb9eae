#include "common/platform/windows/protection.h"

#include <aclapi.h>
#include <sddl.h>

#include <utility>

#include "common/platform/windows/relative_open.h"

namespace qc::platform::win {

bool Protection::Sid(WELL_KNOWN_SID_TYPE type, SidBytes& sid) {
  DWORD size = static_cast<DWORD>(sid.size());
  return ::CreateWellKnownSid(type, nullptr, sid.data(), &size) != 0;
}

DWORD Protection::Build(bool readers) {
  if (!Sid(WinLocalSystemSid, system_) || !Sid(WinBuiltinAdministratorsSid, admins_) ||
      (readers && !Sid(WinBuiltinUsersSid, users_)))
    return ::GetLastError();
  std::vector<std::pair<PSID, DWORD>> grants{{system_.data(), FILE_ALL_ACCESS}, {admins_.data(), FILE_ALL_ACCESS}};
  if (readers) grants.emplace_back(users_.data(), FILE_GENERIC_READ | FILE_GENERIC_EXECUTE);
  DWORD size = sizeof(ACL);
  for (const auto& grant : grants) size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(grant.first);
  acl_.assign((size + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
  if (!::InitializeAcl(Acl(), static_cast<DWORD>(acl_.size() * sizeof(DWORD)), ACL_REVISION)) return ::GetLastError();
  for (const auto& [sid, access] : grants)
    if (!::AddAccessAllowedAceEx(Acl(), ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, access, sid))
      return ::GetLastError();
  constexpr SECURITY_DESCRIPTOR_CONTROL flags = SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED;
  if (!::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorOwner(&descriptor_, Owner(), FALSE) ||
      !::SetSecurityDescriptorGroup(&descriptor_, system_.data(), FALSE) ||
      !::SetSecurityDescriptorDacl(&descriptor_, TRUE, Acl(), FALSE) ||
      !::SetSecurityDescriptorControl(&descriptor_, flags, flags))
    return ::GetLastError();
  return ERROR_SUCCESS;
}

namespace {

constexpr SECURITY_INFORMATION OwnerAndAccess = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

Error SecurityError(std::string_view step, DWORD code) {
  return Error(std::string(step) + ": " + SystemErrorText(code));
}

// Runs `work` with the privileges enabled on a token of this thread alone, so that no other
// thread of the service opens anything with them meanwhile.
template <typename Work>
bool WithPrivileges(std::initializer_list<const wchar_t*> names, Work work) {
  if (!::ImpersonateSelf(SecurityImpersonation)) return false;
  HANDLE token = nullptr;
  bool done = false;
  if (::OpenThreadToken(::GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &token)) {
    for (const wchar_t* name : names) {
      TOKEN_PRIVILEGES privileges{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
      if (::LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid))
        ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    }
    done = work();
    ::CloseHandle(token);
  }
  const DWORD code = ::GetLastError();
  ::RevertToSelf();
  ::SetLastError(code);
  return done;
}

// Makes the entry the service's: owner Administrators, full control for SYSTEM and
// Administrators, so that it can be renamed.
bool TakeOwnership(HANDLE folder, const std::wstring& name) {
  Protection protection;
  if (DWORD built = protection.Build(false); built != ERROR_SUCCESS) {
    ::SetLastError(built);
    return false;
  }
  using Step = std::pair<ACCESS_MASK, SECURITY_INFORMATION>;
  for (const Step& step : {Step{WRITE_OWNER, OWNER_SECURITY_INFORMATION},
                           Step{WRITE_DAC, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION}}) {
    const auto [access, what] = step;
    HANDLE h = OpenRelative(folder, name, {.access = access, .options = BackupIntentOption});
    if (!h) return false;
    const DWORD rc = ::SetSecurityInfo(h, SE_FILE_OBJECT, what, protection.Owner(), nullptr, protection.Acl(), nullptr);
    ::CloseHandle(h);
    if (rc != ERROR_SUCCESS) {
      ::SetLastError(rc);
      return false;
    }
  }
  return true;
}

bool RenameEntry(HANDLE folder, const std::wstring& name, const std::wstring& aside, ULONG options) {
  HANDLE h = OpenRelative(folder, name, {.access = DELETE, .options = options});
  if (!h) return false;
  const bool renamed = RenameRelative(h, folder, aside, false);
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  ::SetLastError(code);
  return renamed;
}

}  // namespace

Result<std::string> DescriptorText(PSECURITY_DESCRIPTOR descriptor) {
  LPWSTR text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, OwnerAndAccess, &text,
                                                              nullptr))
    return Fail(SecurityError("security descriptor", ::GetLastError()));
  std::string narrow = Narrow(text);
  ::LocalFree(text);
  return narrow;
}

Result<std::string> OwnerAndAccessText(HANDLE h) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc =
      ::GetSecurityInfo(h, SE_FILE_OBJECT, OwnerAndAccess, nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return Fail(SecurityError("security descriptor", rc));
  auto text = DescriptorText(descriptor);
  ::LocalFree(descriptor);
  return text;
}

bool MoveAside(HANDLE folder, const std::wstring& name, const std::wstring& aside) {
  if (RenameEntry(folder, name, aside, 0)) return true;
  if (::GetLastError() != ERROR_ACCESS_DENIED) return false;
  // Restore privilege grants deletion whatever the access list says; where it does not reach,
  // ownership is taken and the access list replaced first.
  return WithPrivileges({L"SeRestorePrivilege", L"SeTakeOwnershipPrivilege"}, [&] {
    if (RenameEntry(folder, name, aside, BackupIntentOption)) return true;
    if (::GetLastError() != ERROR_ACCESS_DENIED) return false;
    return TakeOwnership(folder, name) && RenameEntry(folder, name, aside, BackupIntentOption);
  });
}

}  // namespace qc::platform::win
