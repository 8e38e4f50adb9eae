/*
 * Writes a zeroed utmpx record per user to a file beside the target and renames it into place once
 * the writes and the close have succeeded. A failure on the way comes back as the Status and
 * leaves the target as it was.
 */
#include "connection/support/seat_file.h"

#include <sys/time.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace qc::testing {

namespace {

// Fixed-size utmp field, cut to fit, without a terminator when full (as the format has it).
template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

}  // namespace

Status WriteSeatUsers(const std::string& path, const std::vector<std::string>& users) {
  const std::string temp = path + ".new";
  std::FILE* file = std::fopen(temp.c_str(), "wb");
  if (!file) return Fail("open " + temp + ": " + std::strerror(errno));
  timeval now{};
  ::gettimeofday(&now, nullptr);
  bool written = true;
  for (size_t i = 0; i < users.size(); ++i) {
    utmpx record{};
    record.ut_type = USER_PROCESS;
    record.ut_pid = ::getpid();
    Put(record.ut_line, "tty" + std::to_string(7 + i));
    // The id repeats the number of the line: index 0 gives tty7 with id 7, index 1 gives tty8 with
    // id 8.
    Put(record.ut_id, std::to_string(7 + i));
    Put(record.ut_user, users[i]);
    record.ut_tv.tv_sec = static_cast<decltype(record.ut_tv.tv_sec)>(now.tv_sec);
    written = written && std::fwrite(&record, sizeof record, 1, file) == 1;
  }
  // fclose stands first so the file is closed even after a failed write; it also flushes, so a
  // full disk may show only here.
  written = std::fclose(file) == 0 && written;
  if (!written) return Fail("write " + temp);
  if (std::rename(temp.c_str(), path.c_str()) != 0) return Fail("rename " + temp + ": " + std::strerror(errno));
  return {};
}

}  // namespace qc::testing
