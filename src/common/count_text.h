// Numbers in words of the messages: "1 bit", "2 bits".
#pragma once

#include <cstdint>
#include <string>

inline std::string countText(std::uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}
