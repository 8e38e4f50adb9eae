#include "common/helpers/old_log_files.h"

#include <array>

#include <fmt/format.h>
#include <zlib.h>

#include "common/platform/os_error.h"

namespace qc::helpers {
namespace {

// "YYYY-MM-DDTHH-MM-SS.mmm"
constexpr std::string_view StampShape = "dddd-dd-ddTdd-dd-dd.ddd";

struct NameParts {
  std::string_view stem;
  std::string_view ext;  // with its dot, or empty
};

NameParts SplitName(std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {file_name, {}};
  return {file_name.substr(0, dot), file_name.substr(dot)};
}

}  // namespace

std::string OldLogFileName(std::string_view log_file_name, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto [stem, ext] = SplitName(log_file_name);
  auto ms = floor<milliseconds>(when);
  auto day = floor<days>(ms);
  year_month_day date{day};
  hh_mm_ss clock{ms - day};
  return fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", stem, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count(), ext);
}

std::optional<OldLogFile> ParseOldLogFileName(std::string_view log_file_name, std::string_view file_name) {
  using namespace std::chrono;
  auto [stem, ext] = SplitName(log_file_name);
  OldLogFile found{std::string(file_name), {}, false};
  if (file_name.ends_with(CompressedSuffix)) {
    found.compressed = true;
    file_name.remove_suffix(CompressedSuffix.size());
  }
  if (file_name.size() != stem.size() + 1 + StampShape.size() + ext.size()) return std::nullopt;
  if (!file_name.starts_with(stem) || file_name[stem.size()] != '-' || !file_name.ends_with(ext))
    return std::nullopt;
  std::string_view stamp = file_name.substr(stem.size() + 1, StampShape.size());
  for (size_t i = 0; i < StampShape.size(); ++i) {
    bool ok = StampShape[i] == 'd' ? (stamp[i] >= '0' && stamp[i] <= '9') : stamp[i] == StampShape[i];
    if (!ok) return std::nullopt;
  }
  auto number = [&](size_t at, size_t len) {
    int n = 0;
    for (size_t i = at; i < at + len; ++i) n = n * 10 + (stamp[i] - '0');
    return n;
  };
  year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                      day(static_cast<unsigned>(number(8, 2)))};
  int h = number(11, 2), m = number(14, 2), s = number(17, 2);
  if (!date.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  found.time = sys_days(date) + hours(h) + minutes(m) + seconds(s) + milliseconds(number(20, 3));
  return found;
}

Status GzipOldLogFile(const platform::Folder& folder, std::string_view name) {
  const std::string source(name);
  const std::string target = source + std::string(CompressedSuffix);
  const std::string temp = target + ".tmp";
  auto in = folder.OpenForReading(source);
  if (!in) return Fail("failed to open log file: " + in.error().text);

  auto temp_file = folder.OpenForWriting(temp, {.mode = 0666});
  if (!temp_file) return Fail("failed to open compressed log file: " + temp_file.error().text);
  const std::string temp_path = temp_file->Path();
  if (auto mode = in->Mode()) (void)temp_file->SetMode(*mode);  // keep the old file's access as it was
  // The fastest level: an old log shrinks nearly as much, and the clean-up competes for the
  // processor with the service itself.
  const int fd = platform::ReleaseToDescriptor(*temp_file);
  gzFile out = fd < 0 ? nullptr : gzdopen(fd, "wb1");
  auto give_up = [&](std::string text) {
    if (out) gzclose(out);
    (void)folder.RemoveFile(temp);
    return Fail(std::move(text));
  };
  if (!out) {
    if (fd >= 0) platform::CloseDescriptor(fd);
    return give_up(platform::PathError("failed to open compressed log file:", temp_path, "cannot start compressing").text);
  }

  std::array<char, 64 * 1024> buffer;
  while (true) {
    auto n = in->Read(buffer);
    if (!n) return give_up("failed to read log file: " + n.error().text);
    if (*n == 0) break;
    if (gzwrite(out, buffer.data(), static_cast<unsigned>(*n)) != static_cast<int>(*n)) {
      int code = 0;
      return give_up(fmt::format("failed to compress log file {}: {}", in->Path(), gzerror(out, &code)));
    }
  }
  const int closed = gzclose(out);
  out = nullptr;
  if (closed != Z_OK) return give_up(fmt::format("failed to finish compressed log file {}", temp_path));
  (void)in->Close();

  if (auto renamed = folder.Rename(temp, target); !renamed)
    return give_up("failed to name compressed log file: " + renamed.error().text);
  if (auto removed = folder.RemoveFile(source); !removed) return Fail("failed to remove log file: " + removed.error().text);
  return {};
}

}  // namespace qc::helpers
