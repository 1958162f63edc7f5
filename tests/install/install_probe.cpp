// Run from an installed prefix (copied to <prefix>/bin): uses what the program finds beside itself,
// the content templates, the engines, and the browser driver for a real saved-login check on a page
// served from 127.0.0.1. Prints one line per step; exit status 0 when every step passed.
//
//   install_probe <video>      (HOME holds .vaxo/config.json naming the browser)
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "aio/aio.hpp"
#include "browser/driver_process.hpp"
#include "common/program_location.hpp"
#include "engines/frame_grabber.hpp"
#include "engines/qr_reader.hpp"
#include "engines/slide_pictures.hpp"
#include "engines/vision_request.hpp"
#include "host/module_table.hpp"
#include "publish/content.hpp"
#include "support/local_site.hpp"
#include "uploader/postkit.hpp"
#include "utils/clip_captioner.hpp"

namespace {

namespace fs = std::filesystem;
namespace pk = vaxo::uploader::postkit;
namespace captioner = vaxo::utils::clip_captioner;
using vaxo::testing::LocalSite;

// Turns a failed step into an exception, which main catches to print the text and exit with status
// 1.
void require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

// An upload page that wants the login cookie the saved state holds.
struct LocalPlatform : pk::BaseBrowserUploader {
  explicit LocalPlatform(const LocalSite& site) : site_(site) {}
  std::string PLATFORM_NAME() const override { return "localsite"; }
  std::string UPLOAD_URL() const override { return site_.url("/upload"); }
  std::string LOGIN_URL() const override { return site_.url("/login"); }
  std::vector<std::string> LOGIN_MARKERS() const override { return {"login"}; }
  // Held by reference, so the LocalSite must outlive the uploader, as it does inside check_login.
  const LocalSite& site_;
};

void check_templates() {
  const auto templates = vaxo::publish::content::load_content_templates();
  // Fails when the loaded templates are not an array or are empty.
  require(templates.is_array() && !templates.empty(), "no content templates found");
  std::printf("templates: %zu\n", templates.size());
}

void check_engines() {
  // Each engine's api() must return without throwing; a throw ends the probe through main's
  // handler.
  vaxo::engines::frame_grabber::api();
  vaxo::engines::slide_pictures::api();
  vaxo::engines::qr_reader::api();
  vaxo::engines::vision_request::api();
  std::printf("engines: loaded\n");
}

void check_captioning(const std::string& video) {
  const std::string frames_dir = captioner::extract_frames(video, 3);
  const auto frames = captioner::get_frame_files(frames_dir);
  // An empty frame list fails the step and names the video that gave no frames.
  require(!frames.empty(), "no frames extracted from " + video);
  std::printf("frames: %zu\n", frames.size());
  // With no key configured, the captioning call must throw a runtime_error whose text starts with
  // the refusal message; find(...) == 0 is that prefix test. Another runtime_error fails the step,
  // and so does a return without any throw.
  try {
    captioner::analyze_frames_with_glm4v(frames, "clip.mp4");
  } catch (const std::runtime_error& e) {
    require(std::string(e.what()).find("未配置 ZHIPU_API_KEY") == 0, std::string("unexpected error: ") + e.what());
    std::printf("captioning without a key: refused\n");
    return;
  }
  throw std::runtime_error("captioning without a key was not refused");
}

void check_login() {
  // The driver directory must begin with the install prefix plus a slash, so a driver found
  // elsewhere fails the probe; rfind with position 0 only matches at the start.
  const fs::path prefix = vaxo::common::program_location::install_prefix(vaxo::common::program_location::program_path());
  const std::string driver = vaxo::browser::driver_package_dir();
  require(driver.rfind(prefix.string() + "/", 0) == 0, "driver not taken from the install: " + driver);

  LocalSite site;
  // The upload page redirects to the login page unless the request carries the sid=ok cookie, so
  // reaching it shows the saved state was loaded into the browser.
  site.route("/upload", [&site](const LocalSite::Request& request) {
    if (request.header("Cookie").find("sid=ok") == std::string::npos) return LocalSite::Reply::redirect(site.url("/login"));
    return LocalSite::Reply::html("<html><body><h1>upload</h1></body></html>");
  });
  site.route("/login", LocalSite::Reply::html("<html><body>login</body></html>"));
  // The pid in the file name keeps concurrent probes from sharing one account file.
  const fs::path account = fs::temp_directory_path() / ("vaxo-install-probe-" + std::to_string(::getpid()) + ".json");
  std::ofstream(account) << R"({"cookies":[{"name":"sid","value":"ok","domain":"127.0.0.1","path":"/","expires":-1,)"
                            R"("httpOnly":false,"secure":false,"sameSite":"Lax"}],"origins":[]})";
  pk::detail::timing().settle_ms = 300;
  LocalPlatform uploader(site);
  uploader.account_file = account.string();
  uploader.headless = true;
  const bool logged_in = vaxo::aio::run(uploader.cookie_auth(account.string()));
  // Removed once cookie_auth has returned and before its answer is checked, so a refused login
  // leaves no file behind.
  fs::remove(account);
  require(logged_in, "the saved login was not accepted");
  // A request count above zero shows the browser actually loaded the upload page rather than the
  // answer coming from the file alone.
  require(site.count("/upload") > 0, "the browser never asked for the upload page");
  std::printf("login check: ok (driver %s)\n", driver.c_str());
}

}  // namespace

// Exit status is 2 for wrong usage, 1 for the first failed step and 0 when all pass; the steps run
// in order and a failure skips the rest.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: install_probe <video>\n");
    return 2;
  }
  // Installed before the steps run, so any module lookup they make resolves against the built-in
  // table.
  vaxo::loader::install_module_table(vaxo::loader::builtin_modules());
  try {
    check_templates();
    check_engines();
    check_captioning(argv[1]);
    check_login();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "install_probe: %s\n", e.what());
    return 1;
  }
  return 0;
}
