#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "content/match.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

// The match run: the video files of the folder posted videos are kept in, their hook texts read
// off their frames, and the proposals of which file is which stored version. It changes nothing
// stored but the text cache; the page applies what the user ticks.
namespace keldrin::content {

// The video files with a readable movie-header length in the folder and two levels of subfolders
// below it, names beginning with "." left out: depth first, a folder's files in listing order,
// then its subfolders', the last listed first. Each without text, dated by its header's recording
// time, else the file's birth, else its last write (ms), else 0. Takes no lock.
std::vector<FileInfo> match_walk(const std::filesystem::path& folder);

// The run over one folder: {files, folder, proposals, unmatched}. Holds `Library` only for the two
// queries; the walk, the readings (with "content-match-progress" before each) and the cache write
// run without it, so the rest of the program keeps answering. Runs on the calling worker thread.
Result<Json> match_run(host::App& app, Library& lib, const std::string& folder);

// Command: the run over `match_dir` when it names an existing folder, else over the folder the
// user picks (null when cancelled). Never on the main thread: it may wait for the dialog.
Result<Json> content_match_folder(host::App& app, Library& lib);

}  // namespace keldrin::content
