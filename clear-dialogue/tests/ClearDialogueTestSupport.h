// Helpers shared by the clear dialogue tests.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace ClearDialogueTest {

// Floats as text for the Python oracle, nine significant digits each.
inline std::string Join(const std::vector<float>& v) {
    std::ostringstream out;
    out.precision(9);
    for (float x : v) out << x << ' ';
    return out.str();
}

inline std::vector<double> ParseNumbers(const std::string& text) {
    std::istringstream in(text);
    std::vector<double> v;
    double x;
    while (in >> x) v.push_back(x);
    return v;
}

}  // namespace ClearDialogueTest
