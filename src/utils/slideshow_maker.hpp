#pragma once
// Image set to video: every image is shown for the same time, fitted (Lanczos, centred on black)
// onto the size of the first image that exists, and encoded as silent H.264 by the `ffmpeg` program.
// The images are decoded one at a time and streamed as frames into that one encoder, so memory
// does not grow with their number.
// The program's own output goes to standard error, so standard output carries only the
// "[WARN]" and "[OK]" lines.
#include <string>
#include <vector>

namespace vaxo::utils::slideshow_maker {

// Whether the encoder, the `ffmpeg` program on PATH, can be run.
bool check_moviepy_installed();

// Writes one video from the existing images of `image_paths` (relative ones taken against the
// working directory; an empty entry names the working directory itself, so it exists and fails
// as an image), `duration` seconds each at `fps` frames per second, creating the output's
// folder; gives the output path in normal form. Prints "[WARN] 图片不存在，跳过: <path>" per missing
// image and "[OK] 视频已生成: <output>" at the end. Each image lasts duration x fps frames, rounded to
// a whole number. Throws std::runtime_error when ffmpeg is missing or fails, std::invalid_argument
// "没有有效的图片文件" when no image exists, and std::invalid_argument for a duration or frame rate
// that gives an image less than one frame. An existing file at the output path is replaced whole,
// only once the new video is complete.
std::string images_to_video(const std::vector<std::string>& image_paths, const std::string& output_path,
                            double duration = 5.0, int fps = 24);

// Resolves relative image paths under ~/.vaxo and writes the video to
// ~/.vaxo/videos/converted/<safe title>_<YYYYmmdd_HHMMSS>.mp4 at 24 frames per second; a name that
// is taken already gets "_2", "_3", ... before ".mp4", so no conversion ever overwrites another.
std::string convert_images_to_video_for_publish(const std::vector<std::string>& image_paths,
                                                const std::string& title = "converted",
                                                double duration = 5.0);

namespace detail {
// The executable `name` found on PATH, or "" when there is none.
std::string find_program(const std::string& name);

// Where an image of `width` x `height` lands on a canvas of `target_width` x `target_height`:
// shrunk to fit keeping its aspect ratio (never enlarged), centred, an odd pixel to the right/bottom.
struct Placement {
  int width, height, x, y;
};
Placement fit_within(int width, int height, int target_width, int target_height);

// The title's letters, numbers, blanks, hyphens and underscores, cut to 50 code points.
std::string safe_title(const std::string& title);
}  // namespace detail

}  // namespace vaxo::utils::slideshow_maker
