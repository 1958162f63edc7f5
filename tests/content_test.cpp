// Each case runs in a process of its own (ctest), so a case's TempHome and config.json are what the
// configuration module reads.
#include "publish/content.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "conf.hpp"
#include "errors.hpp"
#include "support/capture.hpp"
#include "support/media_makers.hpp"
#include "support/temp_home.hpp"
#include "support/vision_service.hpp"
#include "utils/clip_captioner.hpp"

namespace fs = std::filesystem;
namespace content = vaxo::publish::content;
using nlohmann::ordered_json;
using vaxo::testing::FakeVisionService;
using vaxo::testing::read_file;
using vaxo::testing::TempDir;
using vaxo::testing::TempHome;
using vaxo::testing::write_file;
using Pair = std::pair<std::string, std::string>;

using vaxo::testing::stdout_of;

namespace {

// A template file of the test's own, in place of the shipped one.
struct Templates {
  // Each Templates owns a fresh temporary directory, and the template path is derived from it.
  TempDir dir{"vaxo-templates-"};
  fs::path file = dir.path() / "content_templates.json";
  // Writes the given text, then makes the content module read templates from this file instead of
  // the shipped one. A later Templates in the same case replaces the override.
  explicit Templates(const std::string& text) {
    write_file(file, text);
    content::detail::override_templates_file(file);
  }
  // Points the module at a file that is never created. The loader then yields an empty array (see
  // LoadReadsTheTemplatesKey).
  static void none(const TempDir& somewhere) { content::detail::override_templates_file(somewhere.path() / "none.json"); }
};

// One entry with a title and no desc, so a description filled from it stays empty.
const std::string ONE_TEMPLATE = R"({"templates": [{"title": "模板标题"}]})";

void with_key(const TempHome& home) {
  // The configuration module reads this file under the case's data directory. The key lets caption
  // generation proceed to the fake vision service.
  write_file(home.data_dir() / "config.json", R"({"zhipu_api_key": "sk-content-test-key"})");
}

// The folder where frames are extracted for captioning. Cases check that it is absent or has been
// emptied.
std::string frame_root() { return vaxo::conf::BASE_DIR().string() + "/temp_frames"; }

}  // namespace

// ---- paths, titles, video lists ----

TEST(ContentPaths, ResolvePathPlacesRelativeTextsUnderTheDataDirectory) {
  // Relative inputs are expected under BASE_DIR, which this case's TempHome provides.
  TempHome home;
  const std::string base = vaxo::conf::BASE_DIR().string();
  // Absolute paths are normalized lexically: duplicate slashes and "." are removed and a trailing
  // slash is dropped, but ".." is kept. Relative texts, including "~", "../" and a lone space, are
  // joined to base. An empty text stays empty. A leading "//" is kept, while "///" collapses to
  // "/".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/a//b/./c/", "/a/b/c"},
      {"videos/./x.mp4", base + "/videos/x.mp4"},
      {".", base},
      {"./", base},
      {"~/x.mp4", base + "/~/x.mp4"},
      {"/a/../b", "/a/../b"},
      {"../clips/a.mp4", base + "/../clips/a.mp4"},
      {"//x/y", "//x/y"},
      {"///x", "/x"},
      {" ", base + "/ "},
  };
  TempDir elsewhere;
  fs::current_path(elsewhere.path());  // the working directory never counts
  for (const auto& [given, resolved] : cases) {
    EXPECT_EQ(content::resolve_path(given), resolved) << given;
    // The std::string and fs::path overloads must agree on every case.
    EXPECT_EQ(content::resolve_path(fs::path(given)), resolved) << given;
  }
  EXPECT_EQ(content::resolve_path("a.mp4"), base + "/a.mp4");
}

TEST(ContentPaths, TruncateTitleCountsCodePoints) {
  // An unknown platform uses a limit of 50: 51 'a's are cut to 50, and exactly 50 are left alone.
  const std::string fifty_one(51, 'a');
  EXPECT_EQ(content::truncate_title(fifty_one, "no-such-platform"), std::string(50, 'a'));
  EXPECT_EQ(content::truncate_title(std::string(50, 'a'), "no-such-platform"), std::string(50, 'a'));
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += "视";
  // The limit counts code points, not bytes. Each 视 is three UTF-8 bytes, so 17 characters become
  // 16 × 3 = 48 bytes, and no character is split.
  EXPECT_EQ(content::truncate_title(seventeen, "tencent"), seventeen.substr(0, 16 * 3));  // limit 16
  EXPECT_EQ(content::truncate_title(seventeen.substr(0, 16 * 3), "tencent"), seventeen.substr(0, 16 * 3));
  EXPECT_EQ(content::truncate_title("", "douyin"), "");
  // Titles are neither trimmed nor otherwise changed when within the limit, and an empty title
  // stays empty.
  EXPECT_EQ(content::truncate_title("  标题  ", "douyin"), "  标题  ");
}

TEST(ContentPaths, VideoFilesOfAFileOrAFolder) {
  TempHome home;
  const std::string base = vaxo::conf::BASE_DIR().string();
  // Extension matching ignores case (.MP4, .M4V). A file named just ".mp4", "c.mp4.part" and
  // notes.txt are not listed from the folder.
  for (const char* name : {"b.MP4", "a.mov", "notes.txt", ".mp4", "c.mp4.part", "d.M4V"}) write_file(base + "/clips/" + name, "");
  // A directory named sub.mkv and a dangling symlink named broken.avi are both listed, so
  // selection goes by name only. The expected list is sorted by name.
  fs::create_directory(base + "/clips/sub.mkv");
  fs::create_symlink(base + "/gone", base + "/clips/broken.avi");
  const std::vector<std::string> expected = {base + "/clips/a.mov", base + "/clips/b.MP4", base + "/clips/broken.avi",
                                             base + "/clips/d.M4V", base + "/clips/sub.mkv"};
  EXPECT_EQ(content::get_video_files("clips"), expected);
  EXPECT_EQ(content::get_video_files(base + "/clips/"), expected);
  // A path to a single file yields that file alone, whatever its extension.
  EXPECT_EQ(content::get_video_files("clips/notes.txt"), std::vector<std::string>{base + "/clips/notes.txt"});
  EXPECT_TRUE(content::get_video_files("").empty());
  EXPECT_TRUE(content::get_video_files("missing").empty());
  // A missing path, an empty text, a path below a regular file and a device file all give an empty
  // list.
  EXPECT_TRUE(content::get_video_files("clips/notes.txt/x").empty());
  EXPECT_TRUE(content::get_video_files("/dev/null").empty());
  // Root ignores permission bits, so the unreadable-folder case runs only for other users.
  // Permissions are restored afterwards so the temporary tree can be removed.
  if (::geteuid() != 0) {
    fs::permissions(base + "/clips", fs::perms::none);
    EXPECT_THROW(content::get_video_files("clips"), fs::filesystem_error);
    fs::permissions(base + "/clips", fs::perms::owner_all);
  }
}

// ---- templates ----

TEST(ContentTemplates, LookupOrderInstalledThenSourceTree) {
  TempDir prefix;
  TempDir source;
  const fs::path program = prefix.path() / "bin" / "vaxo";
  const fs::path installed = prefix.path() / "share" / "vaxo" / "templates" / "content_templates.json";
  const fs::path in_source = source.path() / "templates" / "content_templates.json";
  // When neither candidate exists, the installed path (prefix/share/vaxo/templates beside
  // prefix/bin) is still returned. The source-tree file is chosen only while the installed one is
  // missing.
  EXPECT_EQ(content::detail::find_templates_file(program, source.path()), installed);  // neither: no templates
  write_file(in_source, "{}");
  EXPECT_EQ(content::detail::find_templates_file(program, source.path()), in_source);
  write_file(installed, "{}");
  EXPECT_EQ(content::detail::find_templates_file(program, source.path()), installed);
}

TEST(ContentTemplates, TheShippedFileIsFoundAndUsable) {
  // With no override in this process, the shipped file in the source tree is the one used.
  EXPECT_EQ(content::CONTENT_TEMPLATES_FILE(), fs::path(VAXO_SOURCE_DIR) / "templates" / "content_templates.json");
  const ordered_json templates = content::load_content_templates();
  ASSERT_TRUE(templates.is_array());
  ASSERT_GE(templates.size(), 3u);
  for (const auto& entry : templates) {
    EXPECT_FALSE(entry.value("title", "").empty());
    EXPECT_FALSE(entry.value("desc", "").empty());
  }
}

TEST(ContentTemplates, LoadReadsTheTemplatesKey) {
  TempDir dir;
  Templates::none(dir);
  // A missing file loads as an empty array.
  EXPECT_EQ(content::load_content_templates(), ordered_json::array());
  const std::pair<std::string, ordered_json> cases[] = {
      {"{}", ordered_json::array()},
      {R"({"other": 1})", ordered_json::array()},
      {R"({"templates": [{"title": "t", "desc": "d"}, {"x": 1}]})", {{{"title", "t"}, {"desc", "d"}}, {{"x", 1}}}},
      {R"({"templates": "unchecked"})", "unchecked"},
  };
  // A missing "templates" key gives an empty array, and its value is returned without checking its
  // type, even when it is a string.
  for (const auto& [text, expected] : cases) {
    Templates file(text);
    EXPECT_EQ(content::load_content_templates(), expected) << text;
  }
  // Malformed text, empty text and a BOM before the JSON all raise the parser's parse_error. A
  // top-level array raises TypeError instead.
  for (const std::string& text : {std::string("{"), std::string(""), std::string("\xEF\xBB\xBF{}")}) {
    Templates file(text);
    EXPECT_THROW(content::load_content_templates(), ordered_json::parse_error) << text;
  }
  Templates list("[]");
  EXPECT_THROW(content::load_content_templates(), vaxo::TypeError);
}

TEST(ContentFill, FillsOnlyBlankFieldsFromOneEntry) {
  TempDir dir;
  Templates::none(dir);
  Pair got;
  // With no template file, a blank title stays blank, nothing is printed, and the description is
  // returned untouched.
  EXPECT_EQ(stdout_of([&] { got = content::fill_empty_content("", "描述"); }), "");
  EXPECT_EQ(got, Pair("", "描述"));

  Templates file(ONE_TEMPLATE);
  EXPECT_EQ(stdout_of([&] { got = content::fill_empty_content("", ""); }), "[AUTO] 标题/描述为空，已自动填充: 模板标题\n");
  EXPECT_EQ(got, Pair("模板标题", ""));
  // Ideographic spaces and tabs count as blank. " 描述 " is not blank, so it is kept exactly,
  // surrounding spaces included.
  EXPECT_EQ(stdout_of([&] { got = content::fill_empty_content("\u3000 \t", " 描述 "); }),
            "[AUTO] 标题/描述为空，已自动填充: 模板标题\n");
  EXPECT_EQ(got, Pair("模板标题", " 描述 "));

  // The broken file is never opened when neither field is blank, so no parse_error arises.
  Templates broken("{");  // not read when nothing is blank
  EXPECT_EQ(stdout_of([&] { got = content::fill_empty_content(" 标题", "描述"); }), "");
  EXPECT_EQ(got, Pair(" 标题", "描述"));
}

TEST(ContentFill, TitleAndDescriptionComeFromTheSameEntry) {
  Templates file(R"({"templates": [{"title": "A", "desc": "a"}, {"title": "B", "desc": "b"}, {"title": "C", "desc": "c"}]})");
  std::set<std::string> titles;
  // Sixty draws over three entries. The description must be the lower-case form of the title,
  // which proves both come from one entry. The single-letter titles make the lowering of the first
  // byte exact.
  for (int i = 0; i < 60; ++i) {
    Pair got;
    stdout_of([&] { got = content::fill_empty_content("", ""); });
    std::string lower = got.first;
    lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
    EXPECT_EQ(got.second, lower);
    titles.insert(got.first);
  }
  EXPECT_EQ(titles.size(), 3u);  // every entry can be chosen
}

TEST(ContentFill, BadTemplateEntriesAreRefusedClearly) {
  Pair got;
  // A non-string title raises TypeError. A null title counts as absent, so the title stays blank
  // while desc is still filled. A non-object entry raises TypeError.
  Templates numbers(R"({"templates": [{"title": 5}]})");
  EXPECT_THROW(stdout_of([&] { content::fill_empty_content("", ""); }), vaxo::TypeError);
  Templates nulls(R"({"templates": [{"title": null, "desc": "d"}]})");
  stdout_of([&] { got = content::fill_empty_content("", ""); });
  EXPECT_EQ(got, Pair("", "d"));
  Templates strings(R"({"templates": ["x"]})");
  EXPECT_THROW(stdout_of([&] { content::fill_empty_content("", ""); }), vaxo::TypeError);
}

// ---- content choice ----

TEST(ContentChoice, CommandLineTextsWinWithoutReadingTheConfigFile) {
  TempDir dir;
  const std::string video = (dir.path() / "clip.mp4").string();
  write_file(dir.path() / "clip.json", "{ broken");
  Pair got;
  // A non-blank command-line title is used with the description as given, and the broken clip.json
  // beside the video is never parsed.
  EXPECT_EQ(stdout_of([&] { got = content::get_video_content(video, "命令行标题", ""); }),
            "[AUTO] 使用命令行指定的标题: 命令行标题\n");
  EXPECT_EQ(got, Pair("命令行标题", ""));
  // The title is blank here, but the description is not, so the command-line texts are still used
  // as they are.
  EXPECT_EQ(stdout_of([&] { got = content::get_video_content(video, "  ", "描述"); }), "[AUTO] 使用命令行指定的标题:   \n");
  EXPECT_EQ(got, Pair("  ", "描述"));
  // Ideographic spaces are blank: the config file is read next, and here it is broken.
  EXPECT_THROW(content::get_video_content(video, "\u3000\u3000", ""), ordered_json::parse_error);
}

TEST(ContentChoice, ConfigFileBesideTheVideo) {
  TempDir dir;
  Templates::none(dir);
  struct Case {
    std::string name, config;
    Pair expected;
    std::string line;
  };
  // The config path replaces only the last extension (clip.final.mp4 gives clip.final.json) and
  // adds ".json" to a name without one. Extra keys are ignored, a null desc becomes "", and a
  // title of spaces is kept. A "\t" description with an empty title counts as nothing given.
  const Case cases[] = {
      {"clip.final.mp4", R"({"title": "配置标题"})", {"配置标题", ""}, "[AUTO] 使用视频配置文件: clip.final.json\n"},
      {"clip", R"({"title": "t", "desc": "d", "extra": 1})", {"t", "d"}, "[AUTO] 使用视频配置文件: clip.json\n"},
      {"spaces.mp4", R"({"title": "   ", "desc": null})", {"   ", ""}, "[AUTO] 使用视频配置文件: spaces.json\n"},
  };
  for (const auto& c : cases) {
    const std::string video = (dir.path() / c.name).string();
    write_file(vaxo::utils::clip_captioner::get_config_file_path(video), c.config);
    Pair got;
    EXPECT_EQ(stdout_of([&] { got = content::get_video_content(video, "", "\t"); }), c.line) << c.name;
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(ContentChoice, ConfigValuesOfTheWrongKindAreRefused) {
  TempDir dir;
  const std::string video = (dir.path() / "v.mp4").string();
  // A number as title, or a top-level array in place of an object, is refused with TypeError.
  write_file(dir.path() / "v.json", R"({"title": 12, "desc": "d"})");
  EXPECT_THROW(stdout_of([&] { content::get_video_content(video, "", ""); }), vaxo::TypeError);
  write_file(dir.path() / "v.json", R"([1])");
  EXPECT_THROW(stdout_of([&] { content::get_video_content(video, "", ""); }), vaxo::TypeError);
}

TEST(ContentChoice, EmptyConfigFileMeansNoGenerationWithoutForce) {
  TempHome home;
  TempDir dir;
  const std::string video = (dir.path() / "v.mp4").string();
  write_file(dir.path() / "v.json", R"({"title": "", "desc": ""})");
  Templates::none(dir);
  Pair got;
  // Both stored texts are empty and no templates exist, so nothing is generated and nothing is
  // printed. The given texts come back unchanged.
  EXPECT_EQ(stdout_of([&] { got = content::get_video_content(video, " ", ""); }), "");
  EXPECT_EQ(got, Pair(" ", ""));
  Templates file(ONE_TEMPLATE);
  // With a template available, the empty stored config is filled from it, and frame extraction
  // never starts.
  EXPECT_EQ(stdout_of([&] { got = content::get_video_content(video, "", ""); }), "[AUTO] 使用模板填充标题和描述: 模板标题\n");
  EXPECT_EQ(got, Pair("模板标题", ""));
  EXPECT_FALSE(fs::exists(frame_root()));
}

TEST(ContentChoice, NoGenerationWhenNotAllowed) {
  TempHome home;
  TempDir dir;
  Templates file(ONE_TEMPLATE);
  const std::string video = (dir.path() / "v.avi").string();
  // auto_generate false skips generation even though the five-frame video opens, so the template
  // is used.
  vaxo::testing::make_indexed_video(video, 5);
  Pair got;
  EXPECT_EQ(stdout_of([&] { got = content::get_video_content(video, "", "", /*auto_generate=*/false); }),
            "[AUTO] 使用模板填充标题和描述: 模板标题\n");
  write_file(dir.path() / "v.json", R"({"title": "stored", "desc": "d"})");
  // force ignores the stored config, and with generation off the template is used again.
  EXPECT_EQ(stdout_of([&] { got = content::get_video_content(video, "", "", false, /*force=*/true); }),
            "[AUTO] 使用模板填充标题和描述: 模板标题\n");
  EXPECT_FALSE(fs::exists(frame_root()));
}

TEST(ContentChoice, ForceStillReadsTheConfigFile) {
  TempHome home;
  TempDir dir;
  const std::string video = (dir.path() / "v.mp4").string();
  write_file(dir.path() / "v.json", "not json");
  std::string printed;
  // force still parses the config file: the parse error escapes before anything is printed.
  EXPECT_THROW(printed = stdout_of([&] { content::get_video_content(video, "", "", true, true); }), ordered_json::parse_error);
  EXPECT_EQ(printed, "");
}

TEST(ContentChoice, GeneratesStoresAndThenReusesCaptions) {
  TempHome home;
  with_key(home);
  FakeVisionService service;
  service.install();
  // The reply is wrapped in a json code fence, and the fields must still be extracted from it.
  service.reply_with_content("```json\n{\"title\": \"画质真的绝了\", \"desc\": \"细节清清楚楚\"}\n```");
  TempDir dir;
  Templates::none(dir);
  const std::string video = (dir.path() / "新品.avi").string();
  vaxo::testing::make_indexed_video(video, 30);
  Pair got;
  EXPECT_EQ(stdout_of([&] { got = content::get_video_content(video, "", ""); }),
            "[AUTO] 视频无配置文件，正在自动生成...\n[AUTO] 配置已生成: 画质真的绝了\n");
  EXPECT_EQ(got, Pair("画质真的绝了", "细节清清楚楚"));
  ASSERT_EQ(service.requests().size(), 1u);
  const auto body = ordered_json::parse(service.requests()[0].body);
  const auto& parts = body["messages"][0]["content"];
  // One request carries the prompt plus three frames sampled from the 30-frame video.
  ASSERT_EQ(parts.size(), 4u);  // the prompt and three frames
  EXPECT_NE(parts[0]["text"].get<std::string>().find("视频文件名：新品.avi\n"), std::string::npos);
  EXPECT_EQ(parts[1]["image_url"]["url"].get<std::string>().rfind("data:image/png;base64,/9j/", 0), 0u);  // JPEG bytes
  // The generated config is stored beside the video under its stem, with video_file holding the
  // base name.
  const ordered_json stored = ordered_json::parse(read_file(dir.path() / "新品.json"));
  EXPECT_EQ(stored["title"], "画质真的绝了");
  EXPECT_EQ(stored["desc"], "细节清清楚楚");
  EXPECT_EQ(stored["video_file"], "新品.avi");
  EXPECT_TRUE(fs::is_empty(frame_root()));  // the frame folder is gone

  // The second call reads the stored file and sends no further request.
  EXPECT_EQ(stdout_of([&] { got = content::get_video_content(video, "", ""); }), "[AUTO] 使用视频配置文件: 新品.json\n");
  EXPECT_EQ(got, Pair("画质真的绝了", "细节清清楚楚"));
  EXPECT_EQ(service.requests().size(), 1u);

  // force: read, ignored, generated anew and replaced.
  service.reply_with_content(R"({"title": "新标题", "desc": "新描述"})");
  // force reads the stored file, ignores it, generates again, and overwrites it.
  EXPECT_EQ(stdout_of([&] { got = content::get_video_content(video, "", "", true, true); }),
            "[AUTO] 视频无配置文件，正在自动生成...\n[AUTO] 配置已生成: 新标题\n");
  EXPECT_EQ(ordered_json::parse(read_file(dir.path() / "新品.json"))["title"], "新标题");
}

TEST(ContentChoice, FailedGenerationKeepsTheFramesAndFallsBackToTemplates) {
  TempHome home;  // no API key configured
  TempDir dir;
  Templates file(ONE_TEMPLATE);
  const std::string video = (dir.path() / "v.avi").string();
  vaxo::testing::make_indexed_video(video, 9);
  Pair got;
  // With no API key, generation fails with a message and falls back to the template. No config
  // file is written.
  EXPECT_EQ(stdout_of([&] { got = content::get_video_content(video, "", ""); }),
            "[AUTO] 视频无配置文件，正在自动生成...\n"
            "[AUTO] 自动生成失败: 未配置 ZHIPU_API_KEY，请在 conf 中设置智谱 AI API Key，使用模板填充\n"
            "[AUTO] 使用模板填充标题和描述: 模板标题\n");
  EXPECT_EQ(got, Pair("模板标题", ""));
  EXPECT_FALSE(fs::exists(dir.path() / "v.json"));
  // Three frame files are found for this video after the failed attempt.
  EXPECT_EQ(vaxo::utils::clip_captioner::get_frame_files(vaxo::utils::clip_captioner::extract_frames(video)).size(), 3u);
}

TEST(ContentChoice, UnopenableVideoFallsBackToTheGivenTexts) {
  TempHome home;
  TempDir dir;
  Templates::none(dir);
  const std::string video = (dir.path() / "missing.mp4").string();
  Pair got;
  // Opening the video fails. There are no templates, so the given texts, blank description
  // included, come back unchanged.
  EXPECT_EQ(stdout_of([&] { got = content::get_video_content(video, "", "  "); }),
            "[AUTO] 视频无配置文件，正在自动生成...\n"
            "[AUTO] 自动生成失败: 无法打开视频文件: " + video + "，使用模板填充\n");
  EXPECT_EQ(got, Pair("", "  "));
}
