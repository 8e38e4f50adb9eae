#include "service/modules/openvpn/launcher.h"

#include <chrono>
#include <thread>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "common/helpers/log.h"
#include "common/helpers/user_resolution.h"
#include "common/platform/files.h"
#include "common/platform/native_path.h"
#include "common/platform/process.h"
#include "service/helpers/program.h"
#include "service/models/connection_state.h"
#include "service/modules/openvpn/management_monitor.h"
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

qc::Status ConnectToOpenVPN(const std::string& email, const std::string& password, const std::string& ovpn,
                            const std::string& token) {
  ChangeState(models::StateConnecting);
  const std::string credentialName = qc::helpers::RandomString(10);
  const qc::helpers::UserResolver& users = helpers::Users();
  const std::string folder = users.GetAppDataLocation();

  auto credentialPath = users.WriteToTmp(credentialName, email + "\n" + password, kOwnerOnly);
  if (!credentialPath) {
    logger().Error(62002, Sprint("auth info write to temp error", credentialPath.error()));
    return qc::Fail(credentialPath.error());
  }
  auto deleteCredential = [&] { (void)users.DeleteFileFromTmp(credentialName); };

  auto profilePath = users.WriteToTmp(kProfileName, ovpn, kOwnerOnly);
  if (!profilePath) {
    logger().Error(62003, Sprint("ovpn write to temp error", profilePath.error()));
    deleteCredential();
    return qc::Fail(profilePath.error());
  }

  const std::string command = qc::text::Fill(
      qc::commands::ConnectFormat,
      {qc::commands::OpenVPNExe, DoubleSingleQuotes(*profilePath), DoubleSingleQuotes(*credentialPath)});
  logger().Info("-----", "Open VPN Connect Command" + command);

  // The service's handle is closed on every way out; OpenVPN keeps its own copy.
  auto output = qc::platform::OpenForWriting(folder + kOutputLogName, {.mode = kOutputLogMode, .alsoRead = true});
  if (!output) {
    logger().Error(62005, Sprint("openvpn last_connection create error", output.error()));
    deleteCredential();
    return qc::Fail(output.error());
  }

  auto process = qc::platform::Process::Start({
      .program = "powershell.exe",
      .args = {"/c", command},
      .workingDir = qc::platform::NativePath(qc::commands::OpenVPNFolder),
      .stdinText = token,
      .stdoutTarget = qc::platform::OutputTarget::ToFile(output->Handle()),
      .stderrTarget = qc::platform::OutputTarget::Discard(),
  });
  if (!process) {
    logger().Error(62006, Sprint("openvpn connect cmd start error", process.error()));
    deleteCredential();
    return qc::Fail(process.error());
  }
  process->Detach();  // never waited for: it lives until a kill or its own end

  MaxListenGuard.acquire();
  std::thread(ListenOpenVPNManagementPort).detach();
  std::this_thread::sleep_for(std::chrono::seconds(3));

  if (auto deleted = users.DeleteFileFromTmp(credentialName); !deleted)
    logger().Error(620015, Sprint("auth info file could not be deleted", deleted.error()));

  auto text = output->ReadAll();
  if (!text) {
    logger().Error(62005, Sprint("openvpn last_connection read error", text.error()));
    return qc::Fail(text.error());
  }
  ReportOutput(*text);
  return {};
}

}  // namespace qcs::modules
