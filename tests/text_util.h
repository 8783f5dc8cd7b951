// Small helpers shared by the unit tests.
#pragma once

#include <cstdlib>
#include <string>

// The text of a newly allocated result, released; "(null)" for null.
inline std::string take(char *text) {
    std::string s = text ? text : "(null)";
    std::free(text);
    return s;
}
