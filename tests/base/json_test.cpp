#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace qm::json {
namespace {

TEST(JsonWriter, escapesStringsLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\" b\\ /", R"("q\" b\\ /")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\b\f\x1f\x7f", 5), "\"\\u0000\\u0008\\u000c\\u001f\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x96\xa8 \xef\xbf\xbd", "\"caf\xc3\xa9 \xf0\x9f\x96\xa8 \xef\xbf\xbd\""},
      {"a\xff\xfe" "b", R"("a\ufffd\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"end\xe2\x82", R"("end\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

void writeSample(Writer& w) {
  w.beginObject();
  w.key("id").integer(-9223372036854775807 - 1);
  w.key("ok").boolean(true);
  w.key("none").null();
  w.key("list").beginArray().integer(1).beginArray().endArray().beginObject().endObject().endArray();
  w.key("empty").beginObject().endObject();
  w.key("nested").beginObject().key("names").stringList(std::vector<std::string>{"a"}).endObject();
  w.key("raw").rawValue(R"({"x":[1]})");
  w.key("map").stringMap({{"b", "2"}, {"\xc3\xa9", "3"}, {"B", "1"}});
  w.endObject();
}

TEST(JsonWriter, compactAndPrettyShapes) {
  Writer compact;
  writeSample(compact);
  EXPECT_EQ(compact.take(),
            R"({"id":-9223372036854775808,"ok":true,"none":null,"list":[1,[],{}],"empty":{},)"
            R"("nested":{"names":["a"]},"raw":{"x":[1]},"map":{"B":"1","b":"2","é":"3"}})");

  Writer pretty(true);
  writeSample(pretty);
  EXPECT_EQ(pretty.take(), R"({
  "id": -9223372036854775808,
  "ok": true,
  "none": null,
  "list": [
    1,
    [],
    {}
  ],
  "empty": {},
  "nested": {
    "names": [
      "a"
    ]
  },
  "raw": {"x":[1]},
  "map": {
    "B": "1",
    "b": "2",
    "é": "3"
  }
})");
}

TEST(JsonWriter, topLevelScalarsAndEmptyContainers) {
  EXPECT_EQ(Writer(true).beginObject().endObject().take(), "{}");
  EXPECT_EQ(Writer(true).beginArray().endArray().take(), "[]");
  EXPECT_EQ(Writer(true).string("<").take(), R"("\u003c")");
  Writer w;
  w.beginArray().endArray();
  EXPECT_EQ(w.take(), "[]");
  EXPECT_EQ(w.beginObject().endObject().take(), "{}");  // usable again after take
}

TEST(JsonParse, reportsFaultsWithoutThrowing) {
  struct Case {
    std::string in;
    std::string error;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a" 1})", "syntax error at offset 5"},
      {"[1,2] x", "invalid character after top-level value at offset 6"},
      {"{} {}", "invalid character after top-level value at offset 3"},
      {"[1,]", "syntax error at offset 3"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().text(), c.error) << c.in;
  }
  EXPECT_TRUE(parse(" [1, {\"a\": null}] \n"));
  EXPECT_TRUE(parse(std::string(500, '[') + std::string(500, ']'))) << "Go reads deep nesting";
}

// A JavaScript back end writes a string cut inside an emoji as an unpaired
// surrogate escape; each such escape reads as U+FFFD, the rest as before.
const struct SurrogateCase {
  const char* literal;  // a JSON string, quotes and all
  std::string want;
} kSurrogateCases[] = {
    {R"("Caf\ud83d")", "Caf\xef\xbf\xbd"},
    {R"("\uD83Dx")", "\xef\xbf\xbdx"},
    {R"("\ude00")", "\xef\xbf\xbd"},
    {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
    {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
    {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
    {R"("\ud83d\n")", "\xef\xbf\xbd\n"},
    {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},
    {R"("\\ud83d")", R"(\ud83d)"},
    {R"("\\\ud83d")", "\\\xef\xbf\xbd"},
    {R"("\u00e9\ufffd")", "\xc3\xa9\xef\xbf\xbd"},
};

TEST(JsonParse, readsUnpairedSurrogateEscapesAsReplacementCharacters) {
  for (const auto& c : kSurrogateCases) {
    auto got = parse(std::string(R"({"name":)") + c.literal + "}");
    ASSERT_TRUE(got) << c.literal << ": " << got.error().text();
    EXPECT_EQ(got->at("name").as_string(), c.want) << c.literal;
  }
  auto late = parse(R"({"a":"\ud83d", x})");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "syntax error at offset 15") << "the rewrite keeps offsets";
}

// Whatever the cuts, the pieces come out as the whole text does.
TEST(LoneSurrogateFilter, passesTheSameTextWhereverItIsCut) {
  for (const auto& c : kSurrogateCases) {
    const std::string text = std::string(R"({"a":)") + c.literal + "}";
    const std::string whole = withoutLoneSurrogates(text).value_or(text);
    for (std::size_t piece = 1; piece <= 13; ++piece) {
      LoneSurrogateFilter filter;
      std::string out;
      const LoneSurrogateFilter::Sink collect = [&out](std::string_view part) {
        out.append(part);
        return true;
      };
      for (std::size_t at = 0; at < text.size(); at += piece) {
        ASSERT_TRUE(filter.write(std::string_view(text).substr(at, piece), collect));
      }
      ASSERT_TRUE(filter.finish(collect));
      EXPECT_EQ(out, whole) << text << " in pieces of " << piece;
    }
  }
}

struct Folder {
  std::string name;
  std::string path;
};

struct Record {
  std::string shopDomain = "kept";
  std::int64_t workerId = 7;
  bool autoUpdate = true;
  std::vector<std::string> hiddenPrinters{"old"};
  std::map<std::string, std::string> profiles{{"old", "1"}};
  std::vector<Folder> downloadPaths;
  Folder main;
};

Status readFolder(ObjectReader& r, Folder& f) {
  if (auto s = r.field("name", f.name); !s) return s;
  return r.field("path", f.path);
}

Result<Record> decode(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto reader = readObject(*doc, "config.Config");
  if (!reader) return std::unexpected(reader.error());
  Record rec;
  for (auto status : {reader->field("shopDomain", rec.shopDomain), reader->field("workerId", rec.workerId),
                      reader->field("autoUpdate", rec.autoUpdate),
                      reader->field("hiddenPrinters", rec.hiddenPrinters),
                      reader->field("printerPrintProfiles", rec.profiles),
                      reader->records("downloadPaths", rec.downloadPaths, "config.DownloadPath", readFolder),
                      reader->record("main", rec.main, "config.DownloadPath", readFolder)}) {
    if (!status) return std::unexpected(status.error());
  }
  return rec;
}

TEST(JsonObjectReader, mapsKeysIgnoringCaseAndLeavesMissingOrNull) {
  auto rec = decode(R"({
    "SHOPDOMAIN": "a.example", "WorkerID": 42, "autoupdate": false, "unknown": {"deep": [1]},
    "hiddenPrinters": ["x", null, "\u00e9"], "printerPrintProfiles": {"Old": "2", "n": null},
    "downloadPaths": [{"Name": "Inv", "path": "/i"}, null, {"extra": 1}],
    "main": {"name": "m"}
  })");
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(rec->shopDomain, "a.example");
  EXPECT_EQ(rec->workerId, 42);
  EXPECT_FALSE(rec->autoUpdate);
  EXPECT_EQ(rec->hiddenPrinters, (std::vector<std::string>{"x", "", "\xc3\xa9"}));
  // Map keys are data: matched exactly, merged into what was there.
  EXPECT_EQ(rec->profiles, (std::map<std::string, std::string>{{"Old", "2"}, {"n", ""}, {"old", "1"}}));
  ASSERT_EQ(rec->downloadPaths.size(), 3U);
  EXPECT_EQ(rec->downloadPaths[0].name, "Inv");
  EXPECT_EQ(rec->downloadPaths[0].path, "/i");
  EXPECT_EQ(rec->downloadPaths[1].name, "");
  EXPECT_EQ(rec->main.name, "m");

  auto untouched = decode(R"({"shopDomain": null, "workerId": null, "hiddenPrinters": null, "downloadPaths": null})");
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->shopDomain, "kept");
  EXPECT_EQ(untouched->workerId, 7);
  EXPECT_EQ(untouched->hiddenPrinters, std::vector<std::string>{"old"});

  ASSERT_TRUE(decode("null"));
  EXPECT_EQ(decode("null")->shopDomain, "kept");
}

TEST(JsonObjectReader, lastMatchingKeyWinsAsInGo) {
  auto rec = decode(R"({"shopDomain": "exact", "ShopDomain": "folded", "SHOPdomain": null})");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->shopDomain, "folded");
}

TEST(JsonObjectReader, acceptsIntegersInRangeOnly) {
  struct Case {
    std::string number;
    std::int64_t want;
  };
  const Case ok[] = {{"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}, {"-0", 0}};
  for (const auto& c : ok) {
    auto rec = decode(R"({"workerId": )" + c.number + "}");
    ASSERT_TRUE(rec) << c.number;
    EXPECT_EQ(rec->workerId, c.want);
  }
  for (std::string bad : {"9223372036854775808", "1.5", "1e3", "-9223372036854775809"}) {
    auto rec = decode(R"({"workerId": )" + bad + "}");
    ASSERT_FALSE(rec) << bad;
    EXPECT_TRUE(rec.error().text().starts_with("json: cannot unmarshal number ")) << rec.error().text();
    EXPECT_TRUE(rec.error().text().ends_with(" into Go struct field Config.workerId of type int64"));
  }
  EXPECT_EQ(decode(R"({"workerId": 1.5})").error().text(),
            "json: cannot unmarshal number 1.5 into Go struct field Config.workerId of type int64");
}

TEST(JsonObjectReader, wrongTypesAreWordedLikeGo) {
  struct Case {
    std::string in;
    std::string error;
  };
  const std::string field = "json: cannot unmarshal ";
  const Case cases[] = {
      {R"({"shopDomain": 1})", "number into Go struct field Config.shopDomain of type string"},
      {R"({"shopdomain": true})", "bool into Go struct field Config.shopDomain of type string"},
      {R"({"autoUpdate": "true"})", "string into Go struct field Config.autoUpdate of type bool"},
      {R"({"workerId": "1"})", "string into Go struct field Config.workerId of type int64"},
      {R"({"hiddenPrinters": "x"})", "string into Go struct field Config.hiddenPrinters of type []string"},
      {R"({"hiddenPrinters": [1]})", "number into Go struct field Config.hiddenPrinters of type string"},
      {R"({"printerPrintProfiles": []})",
       "array into Go struct field Config.printerPrintProfiles of type map[string]string"},
      {R"({"printerPrintProfiles": {"a": {}}})",
       "object into Go struct field Config.printerPrintProfiles of type string"},
      {R"({"downloadPaths": {}})",
       "object into Go struct field Config.downloadPaths of type []config.DownloadPath"},
      {R"({"downloadPaths": ["x"]})",
       "string into Go struct field Config.downloadPaths of type config.DownloadPath"},
      {R"({"downloadPaths": [{"path": 1}]})",
       "number into Go struct field DownloadPath.downloadPaths.path of type string"},
      {R"({"main": {"name": []}})", "array into Go struct field DownloadPath.main.name of type string"},
      {"[]", "array into Go value of type config.Config"},
      {R"("x")", "string into Go value of type config.Config"},
  };
  for (const auto& c : cases) {
    auto rec = decode(c.in);
    ASSERT_FALSE(rec) << c.in;
    EXPECT_EQ(rec.error().text(), field + c.error);
  }
}

TEST(JsonObjectReader, badUtf8BecomesReplacementCharacters) {
  auto rec = decode("{\"shopDomain\": \"a\xff\xc3\", \"hiddenPrinters\": [\"\xed\xa0\x80\"]}");
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(rec->shopDomain, "a\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(rec->hiddenPrinters, std::vector<std::string>{"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"});
}

}  // namespace
}  // namespace qm::json
