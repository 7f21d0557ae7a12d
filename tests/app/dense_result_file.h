#pragma once
// Reads the estimates back from a dense single-trait result file
// (<out>.variance_components.txt) for the end-to-end tests.
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <string>

namespace quennix {

namespace testutil {

// The numbers of the Genetic and Residual rows and of the h2 line of the result file.
struct FileEstimates {
    double sigma_a2 = 0, se_a = 0, sigma_e2 = 0, se_e = 0, h2 = 0, se_h2 = 0;
};

// A result-file number; NA (not available) reads as NaN.
inline double result_number(const std::string& text) {
    return text == "NA" ? std::numeric_limits<double>::quiet_NaN() : std::stod(text);
}

inline FileEstimates estimates_in(const std::string& text) {
    FileEstimates f;
    std::smatch m;
    const std::string num = R"(([-+0-9.e]+|NA))";
    EXPECT_TRUE(std::regex_search(text, m, std::regex("\n +Genetic +" + num + " +" + num + " *\n"))) << text;
    if (m.size() == 3) f.sigma_a2 = result_number(m[1]), f.se_a = result_number(m[2]);
    EXPECT_TRUE(std::regex_search(text, m, std::regex("\n +Residual +" + num + " +" + num + " *\n"))) << text;
    if (m.size() == 3) f.sigma_e2 = result_number(m[1]), f.se_e = result_number(m[2]);
    EXPECT_TRUE(std::regex_search(text, m, std::regex("\n  h2: " + num + "\tSE=" + num + "\n"))) << text;
    if (m.size() == 3) f.h2 = result_number(m[1]), f.se_h2 = result_number(m[2]);
    return f;
}

}  // namespace testutil

}  // namespace quennix
