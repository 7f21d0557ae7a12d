#pragma once
// Test helper: makes a locale with a decimal comma and "." thousands grouping the
// global one for the lifetime of the guard, so tests can show that result files
// and log tables do not follow the user's locale.
#include <clocale>
#include <locale>
#include <string>

namespace quennix {

namespace testutil {

class CommaDecimalPunct : public std::numpunct<char> {
protected:
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

class CommaLocaleGuard {
public:
    CommaLocaleGuard() {
        std::locale chosen(std::locale::classic(), new CommaDecimalPunct);
        // A real German locale also switches the C library's number formatting.
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
            try {
                chosen = std::locale(name);
                german_ = true;
                break;
            } catch (const std::runtime_error&) {
            }
        }
        previous_ = std::locale::global(chosen);
    }
    ~CommaLocaleGuard() {
        std::locale::global(previous_);
        std::setlocale(LC_ALL, "C");
    }
    CommaLocaleGuard(const CommaLocaleGuard&) = delete;
    CommaLocaleGuard& operator=(const CommaLocaleGuard&) = delete;
    bool german() const { return german_; }

private:
    std::locale previous_;
    bool german_ = false;
};

}  // namespace testutil

}  // namespace quennix
