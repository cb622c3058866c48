#pragma once

#include <charconv>
#include <string>

// Numbers as text for people and for files alike: the class names of a numeric column, the
// model file's settings and dropout rates, the predictions. One spelling per float (or double),
// so what is written reads back as the same bits.
namespace io {

// The shortest decimal text that reads back as exactly this float: "3", "0.05", "5e-07", "1e+10".
inline std::string shortest_text(float value) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}
// The same for a double (a numeric class column's names): "0.1" is the double nearest 0.1.
inline std::string shortest_text(double value) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

}  // namespace io
