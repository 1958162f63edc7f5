#pragma once
// Give each new publishing attempt its own upstream checkpoint identity: biliup sees a video path
// that no earlier attempt used, so it never resumes from a checkpoint an older attempt left.
#include <filesystem>

namespace vaxo::uploader::bilibili_uploader::staging {

// Preserve the user input while avoiding checkpoints from older attempts: makes a new owner-only
// "publish-" folder under the staging root and puts there, under the file name the caller gave, a
// hard link to the video (or, when no link can be made, a copy with mode 0600). Returns that path.
// Every failure reaches the caller unchanged; a failure after the folder was made removes it first.
std::filesystem::path prepare_upload_video(const std::filesystem::path& file_path);

// Only remove our own alias and empty directory; denial is non-fatal. Deletes `staged`, then its
// folder when empty. Anything that is not a file in a "publish-" folder directly under the staging
// root is left alone. Every refusal or failure logs one warning and throws nothing.
void cleanup_upload_video(const std::filesystem::path& staged);

namespace detail {
// The staging root, ~/.vaxo/tmp/bilibili-upload, from the current home directory.
std::filesystem::path staging_root();
}  // namespace detail

}  // namespace vaxo::uploader::bilibili_uploader::staging
