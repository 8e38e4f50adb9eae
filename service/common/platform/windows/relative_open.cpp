#include "common/platform/windows/relative_open.h"

#include <winternl.h>

#include <cstring>
#include <vector>

extern "C" {
NTSTATUS NTAPI NtCreateFile(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG, ULONG,
                            ULONG, ULONG, PVOID, ULONG);
NTSTATUS NTAPI NtSetInformationFile(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
ULONG NTAPI RtlNtStatusToDosError(NTSTATUS);
}

namespace qc::platform::win {

namespace {

constexpr ULONG OpenReparsePointOption = 0x00200000, SynchronousIoOption = 0x20;
constexpr auto FileRenameInformationClass = static_cast<FILE_INFORMATION_CLASS>(10);

bool Failed(NTSTATUS status) {
  ::SetLastError(RtlNtStatusToDosError(status));
  return false;
}

}  // namespace

HANDLE OpenRelative(HANDLE folder, std::wstring_view name, const RelativeOpen& how) {
  UNICODE_STRING text;
  text.Buffer = const_cast<PWSTR>(name.data());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, how.descriptor);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status =
      NtCreateFile(&h, how.access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                   how.share, how.disposition, how.options | OpenReparsePointOption | SynchronousIoOption, nullptr, 0);
  if (status < 0) {
    Failed(status);
    return nullptr;
  }
  return h;
}

bool RenameRelative(HANDLE h, HANDLE folder, std::wstring_view name, bool replace) {
  // FILE_RENAME_INFORMATION with RootDirectory, passed to the file system as it stands (the
  // Win32 wrapper would make the name a path of the working folder first).
  struct RenameInformation {
    BOOLEAN replace;
    HANDLE root;
    ULONG nameBytes;
    WCHAR name[1];
  };
  std::vector<unsigned char> buffer(sizeof(RenameInformation) + name.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<RenameInformation*>(buffer.data());
  rename->replace = replace;
  rename->root = folder;
  rename->nameBytes = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::memcpy(rename->name, name.data(), name.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      NtSetInformationFile(h, &io, buffer.data(), static_cast<ULONG>(buffer.size()), FileRenameInformationClass);
  return status >= 0 || Failed(status);
}

bool DeleteByHandle(HANDLE h) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

}  // namespace qc::platform::win
