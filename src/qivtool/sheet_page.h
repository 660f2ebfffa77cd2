// The contact sheet's page: self-contained (its styles, its script and its
// data inside it; nothing fetched from elsewhere), the thumbnails beside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SheetItem {
    std::string name;          // as shown
    std::int32_t width = 0, height = 0;
    std::uint64_t bytes = 0;
    std::string thumb, full;   // relative to the page; empty: none
    std::string colours;       // the full view's colour channels alone (alpha off); empty: none
    int thumbWidth = 0, thumbHeight = 0;
    std::string order;         // "bgra" or "rgba"
    int alphaLow = 0, alphaHigh = 0;
    std::string picture, mask, converted, kind;  // what the record knows; empty: no record
    std::vector<std::string> problems;
};

// The page's bytes.
std::string sheetPage(const std::vector<SheetItem>& items);
