// The system summary, "system_info.txt".
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/constants/services.h"
#include "common/helpers/log.h"
#include "common/platform/console.h"
#include "common/platform/system_info.h"
#include "common/platform/system_metrics.h"
#include "helper/modules/diagnostic/byte_size.h"
#include "helper/modules/diagnostic/collectors.h"
#include "helper/modules/diagnostic/network_probes.h"

namespace qch::modules {

using qc::helpers::logger;

namespace {

// The processor reading the next summary is measured against: the service's start, then each
// summary's own.
std::mutex CpuSampleMutex;
// Read and written under CpuSampleMutex; empty until the first successful reading.
std::optional<qc::platform::CpuTimes> PreviousCpuSample;

// Returns the busy share of the processor time counted since the stored sample, and stores the new
// reading as the next starting point. From total 1000, busy 200 to total 1500, busy 325 the result
// is 100 * 125 / 500 = 25.0.
qc::Result<double> CpuPercentSincePreviousSample() {
  auto now = qc::platform::ReadCpuTimes();
  // A failed reading leaves the stored sample alone, so the next call measures over the longer
  // span.
  if (!now) return qc::Fail(now.error());
  std::lock_guard lock(CpuSampleMutex);
  const qc::platform::CpuTimes before = PreviousCpuSample.value_or(qc::platform::CpuTimes{});
  PreviousCpuSample = *now;
  // Equal totals would divide by zero. Counters below the stored ones can occur when another call
  // stored a later reading between this call's reading and its lock; that gives 0.0 too.
  if (now->total <= before.total || now->busy < before.busy) return 0.0;
  return 100.0 * static_cast<double>(now->busy - before.busy) / static_cast<double>(now->total - before.total);
}

// On failure one error line stands in place of the four account lines.
void AddAccountLines(std::vector<std::string>& lines) {
  auto account = qc::platform::CurrentAccount();
  if (!account) {
    lines.push_back("User info error: " + account.error().text);
    return;
  }
  lines.push_back("Username: " + account->username);
  lines.push_back("User ID: " + account->uid);
  lines.push_back("User GID: " + account->gid);
  lines.push_back("Home directory: " + account->home);
}

void AddDiskLines(std::vector<std::string>& lines) {
  auto volumes = qc::platform::Volumes();
  if (!volumes) {
    logger().Error("91012", volumes.error().text);
    lines.push_back("Disk Partitions error: " + volumes.error().text);
    return;
  }
  for (const std::string& volume : *volumes) {
    auto usage = qc::platform::ReadVolumeUsage(volume);
    if (!usage) {
      lines.push_back("Disk Usage error: " + usage.error().text);
      continue;
    }
    lines.push_back(fmt::format("Disk {} - Total: {}, Free: {}, Used: {}, Usage: {:.2f}%", volume,
                                ByteSize(usage->total), ByteSize(usage->free),
                                ByteSize(usage->used), usage->usedPercent));
  }
}

}  // namespace

// Called for the sample it stores; the percentage means nothing yet, and an error is dropped.
void TakeFirstCpuSample() { (void)CpuPercentSincePreviousSample(); }

void SaveSystemInfo(Staging& staging) {
  std::vector<std::string> lines;
  if (auto host = qc::platform::HostName()) lines.push_back("Hostname: " + *host);
  else lines.push_back("Hostname error: " + host.error().text);
  AddAccountLines(lines);
  // The target system's names: the service is a Windows x64 program wherever it was built.
  lines.push_back("OS: windows");
  lines.push_back("Architecture: amd64");
  lines.push_back(fmt::format("Number of CPUs: {}", qc::platform::LogicalCpuCount()));
  if (auto cpu = CpuPercentSincePreviousSample()) lines.push_back(fmt::format("Current CPU Usage: {:.2f}%", *cpu));
  else lines.push_back("CPU Usage error: " + cpu.error().text);
  if (auto memory = qc::platform::ReadPhysicalMemory()) {
    lines.push_back("Total Memory: " + ByteSize(memory->total));
    lines.push_back("Available Memory: " + ByteSize(memory->available));
  } else {
    lines.push_back("Memory Info error: " + memory.error().text);
  }
  AddDiskLines(lines);
  if (auto ip = GetPublicIP()) {
    lines.push_back("Public IP: " + *ip);
  } else {
    logger().Error("91013", ip.error().text);
    lines.push_back("Public IP error: " + ip.error().text);
  }
  if (auto ip = getLocalIP()) {
    lines.push_back("Local IP: " + *ip);
  } else {
    logger().Error("91014", ip.error().text);
    lines.push_back("Local IP error: " + ip.error().text);
  }
  const bool running = CanAccessURL(qc::services::ConnectWelcomeURL);
  lines.push_back(running ? "Background service status : true" : "Background service status : false");

  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  if (auto saved = SaveToFile(staging, "system_info.txt", text); !saved) {
    logger().Error("91015", saved.error().text);
    (void)qc::platform::WriteToStandardStream(qc::platform::StandardStream::Output,
                                              "Error saving system info: " + saved.error().text + "\n");
  }
}

}  // namespace qch::modules
