#pragma once
// Feeds a ZIP writer with files deflated on several threads: each file is read here in pieces,
// the pieces are deflated on a small pool, and written into the archive in order. Memory stays
// at a few pieces, whatever the files' sizes.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/helpers/zip_writer.h"
#include "common/http/worker_pool.h"
#include "common/platform/files.h"

namespace qch::modules {

class PiecePacker {
 public:
  explicit PiecePacker(qc::helpers::ZipWriter& zip);
  // Waits for the pieces still being deflated; they are not written.
  ~PiecePacker();
  PiecePacker(const PiecePacker&) = delete;
  PiecePacker& operator=(const PiecePacker&) = delete;

  // Adds the rest of `file`, at most `maxBytes` of it, as the entry `name`. Failures are logged:
  // 110024 starting the entry, 110026 reading, deflating or writing.
  qc::Status Add(std::string_view name, qc::platform::File& file, std::uint64_t maxBytes = UINT64_MAX);
  // Adds `content` as the entry `name`.
  qc::Status AddText(std::string_view name, std::string content);
  // Writes every piece handed over so far.
  qc::Status Drain();

 private:
  struct Pending {
    std::string name;  // set on an entry's first piece: the entry starts there
    std::future<qc::Result<qc::helpers::DeflatedPiece>> piece;
  };
  qc::Status Submit(std::string name, std::string data, std::string dictionary, bool last);
  qc::Status WriteFront();

  qc::helpers::ZipWriter& zip_;
  std::size_t in_flight_;
  qc::http::WorkerPool pool_;
  std::deque<Pending> pending_;
};

}  // namespace qch::modules
