/*
 * Checks scan_event. It scans a single JSON object into the key, raw value text and kind of each
 * top-level member, and locates the members successful, graph and components by index. It also
 * collects each element of components as a raw text view. Bodies it does not handle make it return
 * false.
 */
#include "quillo/native/event_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quillo::native::EventScan;
using quillo::native::EventText;
using quillo::native::JsonKind;
using quillo::native::scan_event;

namespace {

// The texts of a scan point into its EventText, which must outlive them.
struct Scanned {
  // Scanning in the constructor stores the result beside the text it points into.
  explicit Scanned(const std::string& body) : text(body) { ok = scan_event(text, out); }
  EventText text;
  EventScan out;
  bool ok = false;
};

TEST(EventScan, FindsMembersAndComponentTexts) {
  const std::string body =
      " {\"procedure\": \"pipeline:updated\", \"msg\": null, \"n\": -1.5e3 , "
      "\"successful\": {\"identifier\": \"p\", \"graph\": {\"components\": "
      "[{\"identifier\": \"a\", \"x\": [1, {\"y\": \"}\"}]},{}  ,{\"identifier\": \"\\u00e9\"}]}},"
      " \"status\": \"successful\"}\n";
  EventText text(body);
  EventScan out;
  ASSERT_TRUE(scan_event(text, out));
  ASSERT_EQ(out.event.size(), 5u);
  EXPECT_EQ(out.event[0].key, "procedure");
  EXPECT_EQ(out.event[0].value, "\"pipeline:updated\"");
  EXPECT_EQ(out.event[1].value, "null");
  EXPECT_EQ(out.event[1].kind, JsonKind::kNull);
  EXPECT_EQ(out.event[2].value, "-1.5e3");
  EXPECT_EQ(out.event[2].kind, JsonKind::kNumber);
  // successful is the index of that member among the five top-level members, here 3; graph and
  // components are indices within pipeline and graph, here 1 and 0.
  EXPECT_EQ(out.successful, 3);
  EXPECT_EQ(out.event[4].key, "status");
  ASSERT_EQ(out.pipeline.size(), 2u);
  EXPECT_EQ(out.pipeline[0].value, "\"p\"");
  EXPECT_EQ(out.graph, 1);
  EXPECT_EQ(out.components, 0);
  // Each text is the element's raw span: the "}" inside a string does not close it, the escape
  // stays undecoded, and the spaces between elements are not included.
  EXPECT_EQ(out.component_texts,
            (std::vector<std::string_view>{"{\"identifier\": \"a\", \"x\": [1, {\"y\": \"}\"}]}",
                                           "{}", "{\"identifier\": \"\\u00e9\"}"}));
}

TEST(EventScan, OtherShapesAreScannedWithoutDescending) {
  Scanned null_pipeline("{\"successful\": null, \"procedure\": \"x\"}");
  ASSERT_TRUE(null_pipeline.ok);
  // -1 marks a member that is absent or not an object; its raw value text is still recorded.
  EXPECT_EQ(null_pipeline.out.successful, -1);
  EXPECT_EQ(null_pipeline.out.event[0].value, "null");
  Scanned graph_array("{\"successful\": {\"graph\": [1, 2]  }}");
  ASSERT_TRUE(graph_array.ok);
  EXPECT_EQ(graph_array.out.successful, 0);
  EXPECT_EQ(graph_array.out.graph, -1);
  EXPECT_EQ(graph_array.out.pipeline[0].value, "[1, 2]");
  EXPECT_EQ(graph_array.out.pipeline[0].kind, JsonKind::kArray);
  Scanned no_components("{\"successful\": {\"graph\": {\"nodes\": {}}}}");
  ASSERT_TRUE(no_components.ok);
  EXPECT_EQ(no_components.out.components, -1);
}

class Refused : public ::testing::TestWithParam<std::string> {};

// Bodies the scan leaves to Python's reader.
TEST_P(Refused, IsNotHandled) { EXPECT_FALSE(Scanned(GetParam()).ok) << GetParam(); }

// Refused bodies include empty or blank input, a top-level value that is not an object, the empty
// object, text after the object, an unclosed object, a missing colon, and a trailing comma. Also
// refused: duplicate keys, keys with escapes, a raw control byte, a byte order mark, invalid
// UTF-8, and component lists that are repeated or hold a non-object.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    ::testing::Values("", "   ", "[1, 2]", "\"text\"", "{}", "{\"a\": 1} x", "{\"a\": 1}}",
                      "{\"a\": 1} {}", "{\"a\": 1", "{\"a\" 1}", "{\"a\": 1,}",
                      "{\"a\": 1, \"a\": 2}", "{\"succ\\u0065ssful\": {}}", "{\"a\\tb\": 1}",
                      std::string("{\"a\x01\": 1}"), "\xEF\xBB\xBF{\"a\": 1}", "{\"a\": \"\xFF\"}",
                      "{\"successful\": {\"graph\": {\"components\": [1, {}]}}}",
                      "{\"successful\": {\"graph\": {\"components\": {}, \"components\": []}}}",
                      "{\"successful\": {\"x\": 1, \"x\": 2}}"));

}  // namespace
