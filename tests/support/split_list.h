// Lists given on command lines and read from tools' output ("2,4",
// "none,garbage", tshark's "a|b;c"): one rule splits them all. Every item
// between two separators counts, empty ones too: "a,,b" is three items, ""
// one empty item, "a," two.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// Calls take(item) for each item of `text`, in order, as a view into it,
// until one returns false; false then. Allocates nothing, so a program of
// the C library alone (the floor reflector) can use it.
template <typename Take>
bool EachListItem(std::string_view text, char separator, Take take) {
    for (size_t from = 0;;) {
        size_t at = text.find(separator, from);
        size_t end = at == std::string_view::npos ? text.size() : at;
        if (!take(std::string_view(text.data() + from, end - from))) return false;
        if (at == std::string_view::npos) return true;
        from = at + 1;
    }
}

// Whether an empty item after the last separator counts: with Dropped, "a,"
// is the one item "a" and "" no item at all, as a stream read item by item
// sees them.
enum class TrailingEmpty { Kept, Dropped };

// Every item of `text`, as views into it.
inline std::vector<std::string_view> SplitList(std::string_view text, char separator,
                                               TrailingEmpty trailing = TrailingEmpty::Kept) {
    std::vector<std::string_view> items;
    EachListItem(text, separator, [&items](std::string_view item) {
        items.push_back(item);
        return true;
    });
    if (trailing == TrailingEmpty::Dropped && items.back().empty()) items.pop_back();
    return items;
}
