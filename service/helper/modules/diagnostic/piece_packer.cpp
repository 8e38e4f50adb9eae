#include "helper/modules/diagnostic/piece_packer.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "common/helpers/log.h"

namespace qch::modules {

using qc::helpers::DeflatedPiece;
using qc::helpers::logger;

namespace {

// Large enough that a piece's few extra bytes and its start-up cost vanish, small enough that the
// pieces in flight stay a few MiB.
constexpr std::size_t PieceSize = std::size_t{1} << 20;

std::size_t DeflateThreads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4); }

qc::Status Failed(std::string_view code, const qc::Error& error) {
  logger().Error(std::string(code), error.text);
  return qc::Fail(error);
}

// Fills `data` from the file up to PieceSize bytes, and no more than `left`; fewer only at its end.
qc::Status ReadPiece(qc::platform::File& file, std::string& data, std::uint64_t left) {
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(PieceSize, left));
  data.resize(size);
  std::size_t filled = 0;
  while (filled < size) {
    auto n = file.Read(std::span<char>(data.data() + filled, size - filled));
    if (!n) return qc::Fail(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  data.resize(filled);
  return {};
}

}  // namespace

PiecePacker::PiecePacker(qc::helpers::ZipWriter& zip)
    : zip_(zip), in_flight_(2 * DeflateThreads()), pool_(DeflateThreads(), 2 * DeflateThreads()) {}

PiecePacker::~PiecePacker() {
  for (auto& pending : pending_) pending.piece.wait();
}

qc::Status PiecePacker::Add(std::string_view name, qc::platform::File& file, std::uint64_t maxBytes) {
  std::string entry(name);
  std::string dictionary;
  std::uint64_t left = maxBytes;
  for (;;) {
    std::string data;
    if (auto read = ReadPiece(file, data, left); !read) return Failed("110026", read.error());
    left -= data.size();
    // A full piece may be the last one; an empty piece after it then ends the stream.
    const bool last = data.size() < PieceSize || left == 0;
    std::string next = last ? std::string() : data.substr(data.size() - qc::helpers::DeflateWindow);
    if (auto submitted = Submit(std::move(entry), std::move(data), std::move(dictionary), last); !submitted)
      return submitted;
    if (last) return {};
    entry.clear();
    dictionary = std::move(next);
  }
}

qc::Status PiecePacker::AddText(std::string_view name, std::string content) {
  // Deflated whole: snapshots and profiles are small.
  return Submit(std::string(name), std::move(content), std::string(), true);
}

qc::Status PiecePacker::Submit(std::string name, std::string data, std::string dictionary, bool last) {
  auto task = std::make_shared<std::packaged_task<qc::Result<DeflatedPiece>()>>(
      [data = std::move(data), dictionary = std::move(dictionary), last] {
        return qc::helpers::DeflatePiece(data, dictionary, last);
      });
  auto piece = task->get_future();
  if (!pool_.Post([task] { (*task)(); })) (*task)();  // no thread free to take it: deflate here
  pending_.push_back({std::move(name), std::move(piece)});
  while (pending_.size() > in_flight_) {
    if (auto written = WriteFront(); !written) return written;
  }
  return {};
}

qc::Status PiecePacker::WriteFront() {
  Pending pending = std::move(pending_.front());
  pending_.pop_front();
  if (!pending.name.empty()) {
    if (auto started = zip_.StartEntry(pending.name); !started) return Failed("110024", started.error());
  }
  auto piece = pending.piece.get();
  if (!piece) return Failed("110026", piece.error());
  if (auto written = zip_.WriteDeflated(*piece); !written) return Failed("110026", written.error());
  return {};
}

qc::Status PiecePacker::Drain() {
  while (!pending_.empty()) {
    if (auto written = WriteFront(); !written) return written;
  }
  return {};
}

}  // namespace qch::modules
