#pragma once
// The content categories of WeChat Channels and the Bilibili video zones, for the host application.
//
// Both are closed enumerations in declaration order. A member equals only itself, never its bare value;
// its value (label text or zone id) is read with value(). A declared name whose value repeats an earlier
// one is an alias: VideoZoneTypes::VLOG is the member GAME_MUGEN (id 19), whose name reads "GAME_MUGEN".
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vaxo::utils::constant {

// Declared name and label (the member's value), in declaration order.
#define VAXO_TENCENT_ZONE_TYPES(X) \
  X(LIFESTYLE, "生活") \
  X(CUTE_KIDS, "萌娃") \
  X(MUSIC, "音乐") \
  X(KNOWLEDGE, "知识") \
  X(EMOTION, "情感") \
  X(TRAVEL_SCENERY, "旅行风景") \
  X(FASHION, "时尚") \
  X(FOOD, "美食") \
  X(LIFE_HACKS, "生活技巧") \
  X(DANCE, "舞蹈") \
  X(MOVIES_TV_SHOWS, "影视综艺") \
  X(SPORTS, "运动") \
  X(FUNNY, "搞笑") \
  X(CELEBRITIES, "明星名人") \
  X(NEWS_INFO, "新闻资讯") \
  X(GAMING, "游戏") \
  X(AUTOMOTIVE, "车") \
  X(ANIME, "二次元") \
  X(TALENT, "才艺") \
  X(CUTE_PETS, "萌宠") \
  X(INDUSTRY_MACHINERY_CONSTRUCTION, "机械") \
  X(ANIMALS, "动物") \
  X(PARENTING, "育儿") \
  X(TECHNOLOGY, "科技")

// Declared name, zone id (the member's value) and label, in declaration order. A top zone's name has
// no underscore; its sub-zones follow it and are named after it.
#define VAXO_VIDEO_ZONE_TYPES(X) \
  X(MAINPAGE, 0, "主页") \
  X(ANIME, 13, "番剧") \
  X(ANIME_SERIAL, 33, "连载中番剧") \
  X(ANIME_FINISH, 32, "已完结番剧") \
  X(ANIME_INFORMATION, 51, "资讯") \
  X(ANIME_OFFICAL, 152, "官方延伸") \
  X(MOVIE, 23, "电影") \
  X(GUOCHUANG, 167, "国创") \
  X(GUOCHUANG_CHINESE, 153, "国产动画") \
  X(GUOCHUANG_ORIGINAL, 168, "国产原创相关") \
  X(GUOCHUANG_PUPPETRY, 169, "布袋戏") \
  X(GUOCHUANG_MOTIONCOMIC, 195, "动态漫·广播剧") \
  X(GUOCHUANG_INFORMATION, 170, "资讯") \
  X(TELEPLAY, 11, "电视剧") \
  X(DOCUMENTARY, 177, "纪录片") \
  X(DOUGA, 1, "动画") \
  X(DOUGA_MAD, 24, "MAD·AMV") \
  X(DOUGA_MMD, 25, "MMD·3D") \
  X(DOUGA_VOICE, 47, "短片·手书·配音") \
  X(DOUGA_GARAGE_KIT, 210, "手办·模玩") \
  X(DOUGA_TOKUSATSU, 86, "特摄") \
  X(DOUGA_ACGNTALKS, 253, "动漫杂谈") \
  X(DOUGA_OTHER, 27, "综合") \
  X(GAME, 4, "游戏") \
  X(GAME_STAND_ALONE, 17, "单机游戏") \
  X(GAME_ESPORTS, 171, "电子竞技") \
  X(GAME_MOBILE, 172, "手机游戏") \
  X(GAME_ONLINE, 65, "网络游戏") \
  X(GAME_BOARD, 173, "桌游棋牌") \
  X(GAME_GMV, 121, "GMV") \
  X(GAME_MUSIC, 136, "音游") \
  X(GAME_MUGEN, 19, "Mugen") \
  X(KICHIKU, 119, "鬼畜") \
  X(KICHIKU_GUIDE, 22, "鬼畜调教") \
  X(KICHIKU_MAD, 26, "音MAD") \
  X(KICHIKU_MANUAL_VOCALOID, 126, "人力VOCALOID") \
  X(KICHIKU_THEATRE, 216, "鬼畜剧场") \
  X(KICHIKU_COURSE, 127, "教程演示") \
  X(MUSIC, 3, "音乐") \
  X(MUSIC_ORIGINAL, 28, "原创音乐") \
  X(MUSIC_COVER, 31, "翻唱") \
  X(MUSIC_PERFORM, 59, "演奏") \
  X(MUSIC_VOCALOID, 30, "VOCALOID·UTAU") \
  X(MUSIC_LIVE, 29, "音乐现场") \
  X(MUSIC_MV, 193, "MV") \
  X(MUSIC_COMMENTARY, 243, "乐评盘点") \
  X(MUSIC_TUTORIAL, 244, "音乐教学") \
  X(MUSIC_OTHER, 130, "音乐综合") \
  X(DANCE, 129, "舞蹈") \
  X(DANCE_OTAKU, 20, "宅舞") \
  X(DANCE_HIPHOP, 198, "街舞") \
  X(DANCE_STAR, 199, "明星舞蹈") \
  X(DANCE_CHINA, 200, "中国舞") \
  X(DANCE_THREE_D, 154, "舞蹈综合") \
  X(DANCE_DEMO, 156, "舞蹈教程") \
  X(CINEPHILE, 181, "影视") \
  X(CINEPHILE_CINECISM, 182, "影视杂谈") \
  X(CINEPHILE_MONTAGE, 183, "影视剪辑") \
  X(CINEPHILE_SHORTFILM, 85, "小剧场") \
  X(CINEPHILE_TRAILER_INFO, 184, "预告·资讯") \
  X(ENT, 5, "娱乐") \
  X(ENT_VARIETY, 71, "综艺") \
  X(ENT_TALKER, 241, "娱乐杂谈") \
  X(ENT_FANS, 242, "粉丝创作") \
  X(ENT_CELEBRITY, 137, "明星综合") \
  X(KNOWLEDGE, 36, "知识") \
  X(KNOWLEDGE_SCIENCE, 201, "科学科普") \
  X(KNOWLEDGE_SOCIAL_SCIENCE, 124, "社科·法律·心理") \
  X(KNOWLEDGE_HUMANITY_HISTORY, 228, "人文历史") \
  X(KNOWLEDGE_BUSINESS, 207, "财经商业") \
  X(KNOWLEDGE_CAMPUS, 208, "校园学习") \
  X(KNOWLEDGE_CAREER, 209, "职业职场") \
  X(KNOWLEDGE_DESIGN, 229, "设计·创意") \
  X(KNOWLEDGE_SKILL, 122, "野生技能协会") \
  X(TECH, 188, "科技") \
  X(TECH_DIGITAL, 95, "数码") \
  X(TECH_APPLICATION, 230, "软件应用") \
  X(TECH_COMPUTER_TECH, 231, "计算机技术") \
  X(TECH_INDUSTRY, 232, "科工机械") \
  X(INFORMATION, 202, "资讯") \
  X(INFORMATION_HOTSPOT, 203, "热点") \
  X(INFORMATION_GLOBAL, 204, "环球") \
  X(INFORMATION_SOCIAL, 205, "社会") \
  X(INFORMATION_MULTIPLE, 206, "综合") \
  X(FOOD, 211, "美食") \
  X(FOOD_MAKE, 76, "美食制作") \
  X(FOOD_DETECTIVE, 212, "美食侦探") \
  X(FOOD_MEASUREMENT, 213, "美食测评") \
  X(FOOD_RURAL, 214, "田园美食") \
  X(FOOD_RECORD, 215, "美食记录") \
  X(LIFE, 160, "生活") \
  X(LIFE_FUNNY, 138, "搞笑") \
  X(LIFE_TRAVEL, 250, "出行") \
  X(LIFE_RURALLIFE, 251, "三农") \
  X(LIFE_HOME, 239, "家居房产") \
  X(LIFE_HANDMAKE, 161, "手工") \
  X(LIFE_PAINTING, 162, "绘画") \
  X(LIFE_DAILY, 21, "日常") \
  X(CAR, 223, "汽车") \
  X(CAR_RACING, 245, "赛车") \
  X(CAR_MODIFIEDVEHICLE, 246, "改装玩车") \
  X(CAR_NEWENERGYVEHICLE, 247, "新能源车") \
  X(CAR_TOURINGCAR, 248, "房车") \
  X(CAR_MOTORCYCLE, 240, "摩托车") \
  X(CAR_STRATEGY, 227, "购车攻略") \
  X(CAR_LIFE, 176, "汽车生活") \
  X(FASHION, 155, "时尚") \
  X(FASHION_MAKEUP, 157, "美妆护肤") \
  X(FASHION_COS, 252, "仿妆cos") \
  X(FASHION_CLOTHING, 158, "穿搭") \
  X(FASHION_TREND, 159, "时尚潮流") \
  X(SPORTS, 234, "运动") \
  X(SPORTS_BASKETBALL, 235, "篮球") \
  X(SPORTS_FOOTBALL, 249, "足球") \
  X(SPORTS_AEROBICS, 164, "健身") \
  X(SPORTS_ATHLETIC, 236, "竞技体育") \
  X(SPORTS_CULTURE, 237, "运动文化") \
  X(SPORTS_COMPREHENSIVE, 238, "运动综合") \
  X(ANIMAL, 217, "动物圈") \
  X(ANIMAL_CAT, 218, "喵星人") \
  X(ANIMAL_DOG, 219, "汪星人") \
  X(ANIMAL_PANDA, 220, "大熊猫") \
  X(ANIMAL_WILD_ANIMAL, 221, "野生动物") \
  X(ANIMAL_REPTILES, 222, "爬宠") \
  X(ANIMAL_COMPOSITE, 75, "动物综合") \
  X(VLOG, 19, "VLOG")

enum class TencentZoneTypes {
#define VAXO_ZONE_MEMBER(name, label) name,
  VAXO_TENCENT_ZONE_TYPES(VAXO_ZONE_MEMBER)
#undef VAXO_ZONE_MEMBER
};

enum class VideoZoneTypes : int {
#define VAXO_ZONE_MEMBER(name, id, label) name = id,
  VAXO_VIDEO_ZONE_TYPES(VAXO_ZONE_MEMBER)
#undef VAXO_ZONE_MEMBER
};

template <class Zone>
struct ZoneValue;
template <>
struct ZoneValue<TencentZoneTypes> {
  using type = std::string_view;
};
template <>
struct ZoneValue<VideoZoneTypes> {
  using type = int;
};
template <class Zone>
using zone_value_t = typename ZoneValue<Zone>::type;

// The member's declared name (for an alias, the name of the member it stands for).
std::string_view name(TencentZoneTypes zone);
std::string_view name(VideoZoneTypes zone);
// The member's label text / zone id.
std::string_view value(TencentZoneTypes zone);
int value(VideoZoneTypes zone);

// The one member with this value; a label must match the whole text. Throws std::invalid_argument.
template <class Zone>
Zone from_value(zone_value_t<Zone> value);
// The member a declared name denotes, aliases included; exact, upper case. Throws vaxo::KeyError.
template <class Zone>
Zone from_name(std::string_view name);
// Every member once, in declaration order, aliases skipped (24 and 125 entries).
template <class Zone>
const std::vector<Zone>& members();
// Every declared name with its member, in declaration order, aliases included (24 and 126 entries).
template <class Zone>
const std::vector<std::pair<std::string_view, Zone>>& name_table();

// The zone tree with a label per declared name: a line break, "    所有分区枚举", an empty line, then
// "    - NAME: label" for a top zone or "        - NAME: label" for a sub-zone, one line each, and
// four blanks at the end.
const std::string& video_zone_types_doc();

}  // namespace vaxo::utils::constant
