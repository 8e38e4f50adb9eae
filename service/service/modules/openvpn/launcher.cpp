#include "service/modules/openvpn/launcher.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "common/helpers/log.h"
#include "common/helpers/user_resolution.h"
#include "common/platform/files.h"
#include "common/platform/native_path.h"
#include "common/platform/process.h"
#include "common/platform/net.h"
#include "service/config/constants/constants.h"
#include "service/helpers/management_session.h"
#include "service/helpers/program.h"
#include "service/models/connection_state.h"
#include "service/modules/openvpn/management_monitor.h"
#include "service/modules/openvpn/session_files.h"
#include "service/modules/state/state.h"

namespace qcs::modules {

using qc::helpers::logger;
using qc::helpers::Sprint;

namespace {

constexpr const char* kProfileName = "connect.ovpn";
constexpr const char* kOutputLogName = "last_connection.log";
constexpr unsigned kOwnerOnly = 0600;
constexpr unsigned kOutputLogMode = 0644;

void ClearAndDisconnect() {
  ChangeLocalIP(std::nullopt);
  ChangePublicIP(std::nullopt);
  ChangeState(models::StateDisconnected);
}

// What OpenVPN's first output says about the attempt; reported only as state and notices.
void ReportOutput(const std::string& output) {
  if (output.find("AUTH_FAILED") != std::string::npos) {
    ClearAndDisconnect();
    SendInfoMessage({"64004", "error", "AUTH_FAILED"});
  } else if (output.find("VERIFY ERROR") != std::string::npos) {
    bool certificate = output.find("certificate") != std::string::npos;
    ClearAndDisconnect();
    if (certificate) SendInfoMessage({"64005", "error", "CERT_VERIFY_ERROR"});
    else SendInfoMessage({"64006", "error", "VERIFY_ERROR"});
  }
}

}  // namespace

std::string DoubleSingleQuotes(std::string_view path) {
  std::string out;
  for (char c : path) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

namespace {

// The slot is taken and CONNECTING announced; from here on every failure removes what was
// written and brings the state back to DISCONNECTED.
qc::Status Launch(const std::string& email, const std::string& password, const std::string& ovpn,
                  const std::string& token) {
  auto fail = [](int code, std::string_view what, const qc::Error& error) {
    logger().Error(code, Sprint(what, error));
    RemoveSessionFiles();
    ClearAndDisconnect();
    MaxListenGuard.release();  // only now: the kill above must not hit the next launch
    return qc::Fail(error);
  };

  // OpenVPN must be the one that listens on its management port; a port taken before it would
  // leave the monitor talking to whoever took it.
  if (auto free = qc::platform::ProbeListenAll(constants::ManagementHost, constants::ManagementPort); !free)
    return fail(62006, "openvpn connect cmd start error",
                qc::Error("the management port is already in use: " + free.error().text));

  auto files = NewSessionFiles();
  if (!files) return fail(62002, "auth info write to temp error", files.error());
  if (auto written = WriteSessionFile(files->credentials, email + "\n" + password); !written)
    return fail(62002, "auth info write to temp error", written.error());
  if (auto written = WriteSessionFile(files->profile, ovpn); !written)
    return fail(62003, "ovpn write to temp error", written.error());
  if (auto written = WriteSessionFile(files->managementPassword, files->password + "\n"); !written)
    return fail(62003, "ovpn write to temp error", written.error());

  // The user's copy of the profile, for the user to look at; OpenVPN reads the one above.
  const qc::helpers::UserResolver& users = helpers::Users();
  if (auto copy = users.WriteToTmp(kProfileName, ovpn, kOwnerOnly); !copy)
    return fail(62003, "ovpn write to temp error", copy.error());

  const std::string command = qc::text::Fill(
      qc::commands::ConnectFormat, {qc::commands::OpenVPNExe, DoubleSingleQuotes(files->profile),
                                    DoubleSingleQuotes(files->credentials), DoubleSingleQuotes(files->managementPassword)});
  logger().Info("-----", "Open VPN Connect Command" + command);

  // The service's handle is closed on every way out; OpenVPN keeps its own copy.
  // In the user's folder, reached without following a link the user may have put on the way.
  auto roaming = users.OpenRoamingFolder();
  auto output = roaming ? roaming->OpenForWriting(kOutputLogName, {.mode = kOutputLogMode, .alsoRead = true})
                        : qc::Result<qc::platform::File>(qc::Fail(roaming.error()));
  if (!output) return fail(62005, "openvpn last_connection create error", output.error());

  auto process = qc::platform::Process::Start({
      .program = "powershell.exe",
      .args = {"/c", command},
      .workingDir = qc::platform::NativePath(qc::commands::OpenVPNFolder),
      .stdinText = token,
      .stdoutTarget = qc::platform::OutputTarget::ToFile(output->Handle()),
      .stderrTarget = qc::platform::OutputTarget::Discard(),
  });
  if (!process) return fail(62006, "openvpn connect cmd start error", process.error());
  process->Detach();  // never waited for: it lives until a kill or its own end

  try {
    std::thread(ListenOpenVPNManagementPort, files->password).detach();
  } catch (const std::system_error& e) {
    return fail(62006, "openvpn connect cmd start error", qc::Error(e.what()));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));

  if (auto deleted = RemoveCredentials(*files); !deleted)
    logger().Error(620015, Sprint("auth info file could not be deleted", deleted.error()));

  auto text = output->ReadAll();
  if (!text) {
    logger().Error(62005, Sprint("openvpn last_connection read error", text.error()));
    return qc::Fail(text.error());
  }
  ReportOutput(*text);
  return {};
}

}  // namespace

qc::Status ConnectToOpenVPN(const std::string& email, const std::string& password, const std::string& ovpn,
                            const std::string& token) {
  // One launch at a time: a connect that finds another one (or a session) still holding the slot
  // gives up at once, before anything is written or announced, rather than hold a thread waiting.
  if (!MaxListenGuard.try_acquire()) {
    const qc::Error busy("another connection is still in progress");
    logger().Error(62006, Sprint("openvpn connect cmd start error", busy));
    return qc::Fail(busy);
  }
  helpers::BeginManagementSession();
  ChangeState(models::StateConnecting);
  return Launch(email, password, ovpn, token);
}

}  // namespace qcs::modules
