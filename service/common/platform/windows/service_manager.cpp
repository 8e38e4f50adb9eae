// The Service Control Manager as the service manager: registration with recovery actions and an
// event-log source, the control verbs, and the run loop either under the SCM (a service main that
// reports RUNNING once the program's start steps are done) or in a console (Ctrl+C stops).
#include "common/platform/windows/service_manager.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/platform/executable.h"
#include "common/platform/internal/service_manager_internal.h"
#include "common/platform/windows/service_status.h"
#include "common/platform/windows/win_text.h"

#include <tlhelp32.h>

namespace qc::platform {

namespace windows {

namespace {

using win::Narrow;
using win::SystemErrorText;
using win::Widen;

// Ends in a backslash because the service name is appended directly.
constexpr wchar_t kEventLogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// Sole owner of a service-manager handle. Null means none, since these APIs report failure as null
// and not as INVALID_HANDLE_VALUE. Moving empties the source, so each handle is closed once.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_) ::CloseServiceHandle(h_);
  }
  ScHandle(ScHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  ScHandle& operator=(ScHandle&& other) noexcept {
    if (this != &other) {
      if (h_) ::CloseServiceHandle(h_);
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// Reads the thread's last error, so call it straight after the failed API, before another call can
// overwrite it. In a return statement it runs before the local handles are closed.
Error LastErrorOf() { return Error{SystemErrorText(::GetLastError())}; }

// A service opened through the manager, which stays open as long as the service's handle.
struct ServiceHandles {
  // Members are destroyed in reverse order, so the service handle closes before the manager's.
  ScHandle manager;
  ScHandle service;
};

// The one service object of the process: the SCM's callbacks carry no pointer of ours.
class ScmService;
// Run sets this before it hands control to the dispatcher or installs the console handler, because
// the static callbacks dereference it without a null check.
ScmService* g_service = nullptr;

class ScmService : public detail::ServiceBase {
 public:
  // The event is manual-reset and starts unsignalled, so a stop requested while the program is
  // still starting stays recorded and the later wait returns at once. A failed creation leaves it
  // null, which Run checks first.
  ScmService(ServiceProgram& program, ServiceSettings settings, ScmRegistration registration)
      : ServiceBase(program, std::move(settings)),
        registration_(std::move(registration)),
        stop_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        interactive_(!StartedByServiceManager()) {}

  ~ScmService() override {
    if (stop_event_) ::CloseHandle(stop_event_);
  }

  bool Interactive() const override { return interactive_; }

  Status Run() override {
    if (!stop_event_) return Fail("CreateEvent: " + SystemErrorText(::GetLastError()));
    g_service = this;
    if (!interactive_) {
      std::wstring name = Widen(settings_.name);
      SERVICE_TABLE_ENTRYW table[] = {{name.data(), &ScmService::ServiceMain}, {nullptr, nullptr}};
      if (::StartServiceCtrlDispatcherW(table)) return start_error_;
      if (::GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return Fail(LastErrorOf());
      interactive_ = true;  // not a service after all: run in the console
    }
    ::SetConsoleCtrlHandler(&ScmService::ConsoleHandler, TRUE);
    (void)program_.Start();  // in a terminal the process stays up all the same
    ::WaitForSingleObject(stop_event_, INFINITE);
    program_.Stop();
    return {};
  }

 private:
  // The SCM starts services from services.exe in the system folder.
  static bool StartedByServiceManager() {
    // Zero stands for a parent that could not be determined. Here, as at each failed step below,
    // the answer is false, which selects the console path.
    DWORD parent = ParentProcessId();
    if (parent == 0) return false;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
    if (!process) return false;
    std::wstring image(MAX_PATH * 4, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    bool named = ::QueryFullProcessImageNameW(process, 0, image.data(), &size) != 0;
    ::CloseHandle(process);
    if (!named) return false;
    // On success size is the path length without the terminator; trimming drops the unused rest of
    // the buffer.
    image.resize(size);
    wchar_t system[MAX_PATH] = {};
    UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    // When the buffer is too small the call returns the length it needs, so a value of MAX_PATH or
    // more means that nothing usable was written.
    if (n == 0 || n >= MAX_PATH) return false;
    std::wstring expected = std::wstring(system, n) + L"\\services.exe";
    // Compares ordinally and without case, so C:\WINDOWS\system32\services.exe matches
    // C:\Windows\System32\services.exe whatever the locale.
    return ::CompareStringOrdinal(image.c_str(), -1, expected.c_str(), -1, TRUE) == CSTR_EQUAL;
  }

  // Walks a snapshot of all processes to find this one's entry, which records the parent's id.
  // Returns 0 when the snapshot fails or has no such entry.
  static DWORD ParentProcessId() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    const DWORD self = ::GetCurrentProcessId();
    DWORD parent = 0;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
      if (entry.th32ProcessID == self) {
        parent = entry.th32ParentProcessID;
        break;
      }
    }
    ::CloseHandle(snapshot);
    return parent;
  }

  // Called by the system on a thread of its own, so it only signals the event and leaves the
  // stopping to Run. Returning FALSE passes other events to the next handler.
  static BOOL WINAPI ConsoleHandler(DWORD type) {
    switch (type) {
      case CTRL_C_EVENT:
      case CTRL_BREAK_EVENT:
      case CTRL_CLOSE_EVENT:
      case CTRL_SHUTDOWN_EVENT:
        ::SetEvent(g_service->stop_event_);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static DWORD WINAPI ControlHandler(DWORD control, DWORD, void*, void*) {
    return HandleControl(*g_service->reporter_, g_service->stop_event_, control);
  }

  static void WINAPI ServiceMain(DWORD, LPWSTR*) {
    ScmService& self = *g_service;
    std::wstring name = Widen(self.settings_.name);
    // The reporter exists before the handler can be called.
    self.reporter_ = std::make_unique<StatusReporter>(self.registration_.service_type, [&self](const SERVICE_STATUS& s) {
      SERVICE_STATUS copy = s;
      ::SetServiceStatus(self.status_, &copy);
    });
    self.status_ = ::RegisterServiceCtrlHandlerExW(name.c_str(), &ScmService::ControlHandler, nullptr);
    if (!self.status_) {
      self.start_error_ = Fail("RegisterServiceCtrlHandlerEx: " + SystemErrorText(::GetLastError()));
      return;
    }
    self.start_error_ = RunService(*self.reporter_, self.program_, self.stop_event_);
  }

  // Creates the service, then its settings, then its event-log source. If a step after the
  // creation fails, the service is deleted again, so that a retry does not find a half-configured
  // one. The deletion completes when the handle closes on return.
  Status Install() override {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return Fail(LastErrorOf());
    std::wstring name = Widen(settings_.name);
    // Gives a clear message for the common case; CreateServiceW would itself refuse a duplicate
    // name.
    if (ScHandle existing(::OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS)); existing)
      return Fail(fmt::format("service {} already exists", settings_.name));
    auto exe = ExecutablePath();
    if (!exe) return Fail(exe.error());
    std::wstring binary = Widen(*exe);
    // Without quotes, a path such as C:\Program Files\app.exe is ambiguous: Windows would first
    // try C:\Program as the executable.
    if (binary.find(L' ') != std::wstring::npos) binary = L"\"" + binary + L"\"";
    std::wstring display = Widen(settings_.display_name);
    ScHandle service(::CreateServiceW(manager.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                      registration_.service_type, registration_.start_type,
                                      registration_.error_control, binary.c_str(), nullptr, nullptr, nullptr,
                                      nullptr, nullptr));  // no dependencies; LocalSystem, no password
    if (!service) return Fail(LastErrorOf());
    if (Status configured = Configure(service.get()); !configured) {
      ::DeleteService(service.get());
      return configured;
    }
    // A source left from an earlier installation is accepted as it is. It is recognised by the
    // word "exists" in the message from AddEventLogSource, so the two texts must change together.
    if (Status source = AddEventLogSource(); !source && source.error().text.find("exists") == std::string::npos) {
      ::DeleteService(service.get());
      return Fail("SetupEventLogSource() failed: " + source.error().text);
    }
    return {};
  }

  // Description and recovery. The flag makes a stop with an error code (a start that could not
  // serve) a failure too, not only a crash.
  Status Configure(SC_HANDLE service) {
    std::wstring description = Widen(settings_.description);
    SERVICE_DESCRIPTIONW text{description.data()};
    if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text)) return Fail(LastErrorOf());
    std::vector<SC_ACTION> restarts;
    for (unsigned long delay : registration_.restart_delays_ms) restarts.push_back({SC_ACTION_RESTART, delay});
    SERVICE_FAILURE_ACTIONSW actions{};
    actions.dwResetPeriod = registration_.reset_period_s;
    actions.cActions = static_cast<DWORD>(restarts.size());
    actions.lpsaActions = restarts.data();
    if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions)) return Fail(LastErrorOf());
    SERVICE_FAILURE_ACTIONS_FLAG onErrorCodes{TRUE};
    if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onErrorCodes) &&
        ::GetLastError() != ERROR_INVALID_LEVEL)  // a manager without the setting (Wine's)
      return Fail(LastErrorOf());
    return {};
  }

  // Shared by creation, roll-back and removal, so that all of them name the same key.
  std::wstring EventLogKey() const { return kEventLogKey + Widen(settings_.name); }

  // Creates the key and writes its three values. A key that was already there is reported as an
  // error and its values stay untouched; only a key created by this call is deleted when a write
  // fails.
  Status AddEventLogSource() {
    HKEY key = nullptr;
    DWORD disposition = 0;
    LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, EventLogKey().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE, nullptr, &key, &disposition);
    if (rc != ERROR_SUCCESS) return Fail(SystemErrorText(static_cast<DWORD>(rc)));
    if (disposition == REG_OPENED_EXISTING_KEY) {
      ::RegCloseKey(key);
      return Fail(fmt::format("{} registry key already exists", settings_.name));
    }
    const std::wstring& file = registration_.event_message_file;
    // REG_EXPAND_SZ leaves %SystemRoot% to be expanded by whoever reads the value. The size is in
    // bytes and includes the terminator: the default path has 37 characters, giving (37 + 1) * 2 =
    // 76.
    rc = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                          static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
    // Local DWORD copies, because the registry call reads raw bytes from an address. Each write
    // below is skipped once an earlier one has failed, so rc keeps the first error.
    DWORD types = registration_.types_supported, custom = registration_.custom_source;
    if (rc == ERROR_SUCCESS)
      rc = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
    if (rc == ERROR_SUCCESS)
      rc = ::RegSetValueExW(key, L"CustomSource", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&custom), sizeof custom);
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
      ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, EventLogKey().c_str());  // leave no half-made source
      return Fail(SystemErrorText(static_cast<DWORD>(rc)));
    }
    return {};
  }

  // Removes the service first, so a refusal there leaves the event-log source in place. A service
  // that is still running is only marked, and disappears once it has stopped and its handles are
  // closed.
  Status Uninstall() override {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return Fail(LastErrorOf());
    std::wstring name = Widen(settings_.name);
    ScHandle service(::OpenServiceW(manager.get(), name.c_str(), DELETE));
    if (!service) return Fail(fmt::format("service {} is not installed", settings_.name));
    if (!::DeleteService(service.get())) return Fail(LastErrorOf());
    // An error from here on concerns the event-log key alone; the service has already been marked
    // for deletion.
    LSTATUS rc = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, EventLogKey().c_str());
    if (rc != ERROR_SUCCESS)
      return Fail("RemoveEventLogSource() failed: " + SystemErrorText(static_cast<DWORD>(rc)));
    return {};
  }

  // Our registered service with the rights `access`, through a connection to the manager.
  Result<ServiceHandles> OpenOurService(DWORD access) const {
    // Connecting is all the manager handle is needed for; the rights that matter are those asked
    // for on the service itself.
    ServiceHandles opened{ScHandle(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)), ScHandle()};
    if (!opened.manager) return Fail(LastErrorOf());
    std::wstring name = Widen(settings_.name);
    opened.service = ScHandle(::OpenServiceW(opened.manager.get(), name.c_str(), access));
    if (!opened.service) return Fail(LastErrorOf());
    return opened;
  }

  // Returns as soon as the SCM has launched the service, without waiting for it to report RUNNING.
  Status Start() override {
    auto opened = OpenOurService(SERVICE_START);
    if (!opened) return Fail(opened.error());
    if (!::StartServiceW(opened->service.get(), 0, nullptr)) return Fail(LastErrorOf());
    return {};
  }

  Status Stop() override {
    // The query right is needed for the polling below, in addition to the right to stop.
    auto opened = OpenOurService(SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!opened) return Fail(opened.error());
    SC_HANDLE service = opened->service.get();
    SERVICE_STATUS status{};
    // Also fills in the status, so a service that has stopped by now is noticed in the loop's
    // first pass without a sleep.
    if (!::ControlService(service, SERVICE_CONTROL_STOP, &status)) return Fail(LastErrorOf());
    // Query every 50 ms until the service reports stopped (bounded: a minute).
    for (int i = 0; i < 1200; ++i) {
      if (status.dwCurrentState == SERVICE_STOPPED) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!::QueryServiceStatus(service, &status)) return Fail(LastErrorOf());
    }
    return Fail("timed out waiting for the service to stop");
  }

  ScmRegistration registration_;
  HANDLE stop_event_;
  bool interactive_;
  SERVICE_STATUS_HANDLE status_ = nullptr;
  std::unique_ptr<StatusReporter> reporter_;
  Status start_error_;
};

}  // namespace

Result<std::unique_ptr<Service>> NewScmService(ServiceProgram& program, ServiceSettings settings,
                                               ScmRegistration registration) {
  // The name identifies the service and completes the registry path. An empty one would make
  // EventLogKey point at the Application log's own key, which Uninstall tries to delete.
  if (settings.name.empty()) return Fail("config name is empty");
  return std::unique_ptr<Service>(new ScmService(program, std::move(settings), std::move(registration)));
}

}  // namespace windows

// Uses the default ScmRegistration; call NewScmService directly to supply different settings.
Result<std::unique_ptr<Service>> NewService(ServiceProgram& program, ServiceSettings settings) {
  return windows::NewScmService(program, std::move(settings));
}

// No signals to block on Windows: the console's Ctrl+C and the SCM's stop reach Run through
// their own callbacks. No dialog box may hold a service that hits a hard error.
void BlockStopSignals() { ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX); }

}  // namespace qc::platform
