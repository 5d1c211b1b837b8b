#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

// Which posted video file is which stored version: files paired one to one with versions by the
// hook text read off the file, its length and its date, and text-free files proposed as a video's
// clean original. Pure and deterministic for a given input order; any thread.
namespace keldrin::content {

// A video file of the match folder.
struct FileInfo {
  std::string path;
  std::optional<std::string> text;  // the hook text read off it; none when it was not read
  double length = 0;                // seconds
  std::int64_t date = 0;            // recorded, ms since the epoch; 0 or less: unknown
};

// A stored version without a file.
struct Want {
  std::string text;  // its hook text; empty without one
  std::int64_t variant_id = 0;
  double length = 0;      // the video's, seconds
  std::int64_t date = 0;  // when it first went out, ms since the epoch; 0 or less: unknown
  std::int64_t video_id = 0;
  bool has_original = false;
};

// A pairing that passed the text and length limits; files and candidates by list position.
struct ScoredPair {
  double score = 0;
  std::size_t file = 0;
  std::size_t cand = 0;
  double similarity = -1;   // -1: no text was compared
  double days_apart = 999;  // 999: a date is unknown
};

struct Proposal {
  std::int64_t id = 0;  // the version's id for a match, the video's for an original
  std::size_t file = 0;
  bool sure = false;  // safe to apply without a look
  std::string why;
};

// Every admissible pair, files in order and for each the candidates in order.
std::vector<ScoredPair> score_pairs(const std::vector<FileInfo>& files, const std::vector<Want>& wants);

// Files assigned to candidates one to one, best score first (ties: earlier file, then earlier
// candidate).
std::vector<Proposal> match_files(const std::vector<FileInfo>& files, const std::vector<Want>& wants);

// Read files outside `matched` that show none of the hooks of the candidates of their length,
// all of one video without an original, in file order; the first such file wins its video.
std::vector<Proposal> find_originals(const std::vector<FileInfo>& files, const std::vector<Want>& wants,
                                     const std::unordered_set<std::size_t>& matched);

}  // namespace keldrin::content
