// Array shapes in messages, written as Python writes a tuple: "(2, 3)", "(5,)", "()".
#pragma once
#include <cstdint>
#include <string>

inline std::string shape_text(const int64_t* s, int64_t n) {
    std::string t = "(";
    for (int64_t k = 0; k < n; ++k) {
        if (k) t += ", ";
        t += std::to_string(s[k]);
    }
    if (n == 1) t += ",";
    return t + ")";
}
