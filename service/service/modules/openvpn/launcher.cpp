#include "service/modules/openvpn/launcher.h"

#include <chrono>
#include <thread>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "common/helpers/log.h"
#include "common/helpers/user_resolution.h"
#include "common/platform/native_path.h"
#include "common/platform/net.h"
#include "common/platform/process.h"
#include "service/config/constants/constants.h"
#include "service/modules/openvpn/openvpn_kill.h"
#include "service/helpers/program.h"

namespace qcs::modules {

using qc::helpers::logger;
using qc::helpers::Sprint;

namespace {

constexpr const char* kProfileName = "connect.ovpn";
constexpr const char* kOutputLogName = "last_connection.log";
constexpr unsigned kOwnerOnly = 0600;
constexpr unsigned kOutputLogMode = 0644;
constexpr std::chrono::seconds kFirstOutputWait{3};

qc::Result<std::string> Failed(int code, std::string_view what, const qc::Error& error) {
  logger().Error(code, Sprint(what, error));
  return qc::Fail(error);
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

qc::Result<std::string> OpenVPNLaunch::Start(const ConnectRequest& request) {
  // OpenVPN must be the one that listens on its management port; a port taken before it would
  // leave the monitor talking to whoever took it.
  if (auto free = qc::platform::ProbeListenAll(constants::ManagementHost, constants::ManagementPort); !free)
    return Failed(62006, "openvpn connect cmd start error",
                  qc::Error("the management port is already in use: " + free.error().text));

  auto files = folder_.Create();
  if (!files) return Failed(62002, "auth info write to temp error", files.error());
  files_ = *files;
  if (auto written = folder_.Write(files->credentials, request.email + "\n" + request.password); !written)
    return Failed(62002, "auth info write to temp error", written.error());
  if (auto written = folder_.Write(files->profile, request.ovpn); !written)
    return Failed(62003, "ovpn write to temp error", written.error());
  if (auto written = folder_.Write(files->managementPassword, files->password + "\n"); !written)
    return Failed(62003, "ovpn write to temp error", written.error());

  // The user's copy of the profile, for the user to look at; OpenVPN reads the one above.
  const qc::helpers::UserResolver& users = helpers::Users();
  if (auto copy = users.WriteToTmp(kProfileName, request.ovpn, kOwnerOnly); !copy)
    return Failed(62003, "ovpn write to temp error", copy.error());

  const std::string command = qc::text::Fill(
      qc::commands::ConnectFormat, {qc::commands::OpenVPNExe, DoubleSingleQuotes(files->profile),
                                    DoubleSingleQuotes(files->credentials), DoubleSingleQuotes(files->managementPassword)});
  logger().Info("-----", "Open VPN Connect Command" + command);

  // In the user's folder, reached without following a link the user may have put on the way.
  // The service's handle is kept until the first output is read; OpenVPN keeps its own copy.
  auto roaming = users.OpenRoamingFolder();
  auto output = roaming ? roaming->OpenForWriting(kOutputLogName, {.mode = kOutputLogMode, .alsoRead = true})
                        : qc::Result<qc::platform::File>(qc::Fail(roaming.error()));
  if (!output) return Failed(62005, "openvpn last_connection create error", output.error());
  output_.emplace(std::move(*output));

  auto process = qc::platform::Process::Start({
      .program = "powershell.exe",
      .args = {"/c", command},
      .workingDir = qc::platform::NativePath(qc::commands::OpenVPNFolder),
      .stdinText = request.token,
      .stdoutTarget = qc::platform::OutputTarget::ToFile(output_->Handle()),
      .stderrTarget = qc::platform::OutputTarget::Discard(),
  });
  if (!process) return Failed(62006, "openvpn connect cmd start error", process.error());
  // Never waited for: it lives until a kill or its own end.
  if (launched_) launched_->Hold(process->Detach());
  else process->Detach();
  return files->password;
}

qc::Result<std::string> OpenVPNLaunch::FirstOutput() {
  std::this_thread::sleep_for(kFirstOutputWait);
  if (files_)
    if (auto deleted = folder_.RemoveCredentials(*files_); !deleted)
      logger().Error(620015, Sprint("auth info file could not be deleted", deleted.error()));
  if (!output_) return qc::Fail("OpenVPN was not started");
  auto text = output_->ReadAll();
  output_.reset();
  if (!text) return Failed(62005, "openvpn last_connection read error", text.error());
  return text;
}

void OpenVPNLaunch::Kill() {
  // Ours, whatever their image is called; then, as ever, every OpenVPN by name.
  if (launched_) launched_->Kill();
  KillOpenVPNProcess();
}

void OpenVPNLaunch::RemoveFiles(bool forGood) {
  if (forGood) folder_.Close();
  else folder_.Remove();
}

}  // namespace qcs::modules
