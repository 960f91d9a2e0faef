// The one rule that splits lists: command-line lists of the benches and the
// soak client, and tshark's columns and values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/split_list.h"

namespace {

std::vector<std::string> Items(std::string_view text, char separator, TrailingEmpty trailing) {
    std::vector<std::string> out;
    for (std::string_view item : SplitList(text, separator, trailing)) out.emplace_back(item);
    return out;
}

TEST(SplitList, EveryItemBetweenSeparatorsCountsEmptyOnesToo) {
    using V = std::vector<std::string>;
    struct Case {
        std::string text;
        char separator;
        V kept, dropped;  // with the trailing empty item kept, and dropped
    };
    const Case cases[] = {
        {"2,4", ',', V{"2", "4"}, V{"2", "4"}},
        {"none", ',', V{"none"}, V{"none"}},
        {"a,,b", ',', V{"a", "", "b"}, V{"a", "", "b"}},
        {",a", ',', V{"", "a"}, V{"", "a"}},
        {"a,", ',', V{"a", ""}, V{"a"}},
        {",", ',', V{"", ""}, V{""}},
        {"", ',', V{""}, V{}},
        {"1|2;3|", '|', V{"1", "2;3", ""}, V{"1", "2;3"}},
        {"a,b", '|', V{"a,b"}, V{"a,b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(Items(c.text, c.separator, TrailingEmpty::Kept), c.kept);
        EXPECT_EQ(Items(c.text, c.separator, TrailingEmpty::Dropped), c.dropped);
    }
}

TEST(SplitList, AWalkStopsAtTheFirstItemRefused) {
    std::vector<std::string> seen;
    bool whole = EachListItem("a,b,c", ',', [&](std::string_view item) {
        seen.emplace_back(item);
        return item != "b";
    });
    EXPECT_FALSE(whole);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(EachListItem("a,b,c", ',', [](std::string_view) { return true; }));
}

}  // namespace
