/*
 * Checks the fixed-effects report from its parts up to its finished output: the rule that turns a
 * column label into a factor name, the F-test p-value, and the coefficient and ANOVA tables
 * written to files and to the log. P-values are compared with an independent series and with
 * closed forms. The report tests build a small result by hand, capture standard output while a
 * Logger is in use, and compare complete texts. Later tests cover missing names, undefined
 * statistics, inherited stream settings, mismatched sizes and failing files.
 */
#include "report/fixed_effects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>

#include "core/errors.h"
#include "core/run_log.h"
#include "report/locale_guard.h"
#include "test_util.h"

namespace quennix {

namespace {

namespace fs = std::filesystem;

TEST(AnovaFactorName, Table) {
    struct Case {
        const char* label;
        const char* factor;
    };
    // Intercept labels give an empty factor and so get no ANOVA row. QCovar labels stay whole, and
    // Covar labels keep their number and lose the level. Any other label is cut at its last
    // underscore, so Herd_A_12 becomes Herd_A. Matching is case-sensitive, as MU shows.
    const Case cases[] = {
        {"Intercept", ""},        {"mu", ""},
        {"QCovar_5", "QCovar_5"}, {"QCovar_5_x", "QCovar_5_x"},
        {"Covar_3_M", "Covar_3"}, {"Covar_3_M_x", "Covar_3"},
        {"Covar_3", "Covar_3"},   {"Covar_", "Covar_"},
        {"Herd_12", "Herd"},      {"Herd_A_12", "Herd_A"},
        {"Weight", "Weight"},     {"MU", "MU"},
        {"_x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(inferAnovaFactorName(c.label), c.factor) << c.label;
}

// I_x(a, b) by its hypergeometric power series, summed in long double:
// I_x(a,b) = x^a (1-x)^b / (a B(a,b)) * sum_n (a+b)_n / (a+1)_n x^n,
// on the side of the mean where it converges quickly.
long double incomplete_beta_series(long double a, long double b, long double x) {
    // Uses I_x(a, b) = 1 - I_(1-x)(b, a). If x is above a/(a+b), then 1-x is below b/(a+b), so the
    // swapped call does not swap again.
    if (x > a / (a + b)) return 1.0L - incomplete_beta_series(b, a, 1.0L - x);
    // The front factor is built from logarithms because its powers and gamma functions can leave
    // the floating-point range at large degrees of freedom, even where their product is
    // representable.
    const long double log_front =
        a * std::log(x) + b * std::log1p(-x) - std::log(a) - (std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b));
    long double term = 1.0L, sum = 1.0L;
    for (int n = 0; n < 1000000; ++n) {
        // With x at most a/(a+b), the first ratio is at most a/(a+1), so the terms shrink from the
        // start. For a = b = 1 and x = 0.25 the sum is 1/(1-0.25) = 1.3333 and the front factor
        // 0.1875, which gives 0.25.
        term *= (a + b + n) / (a + 1.0L + n) * x;
        sum += term;
        if (term < sum * 1e-21L) break;
    }
    return std::exp(log_front) * sum;
}

long double f_upper_tail_series(double F, double df1, double df2) {
    // The upper tail of F equals the incomplete beta function at this x, so no subtraction from 1
    // is needed for small tails. With F = df1 = df2 = 1, x is 0.5 and the p-value is 0.5.
    const long double x = static_cast<long double>(df2) / (df2 + static_cast<long double>(df1) * F);
    return incomplete_beta_series(df2 / 2.0L, df1 / 2.0L, x);
}

TEST(FPvalue, MatchesIncompleteBetaSeriesOverGrid) {
    const double Fs[] = {0.01, 0.2, 0.5, 1.0, 2.5, 4.0, 10.0, 50.0, 400.0};
    const double df1s[] = {1, 2, 3, 5, 10, 40};
    const double df2s[] = {1, 2, 5, 12, 30, 97, 1000};
    for (double F : Fs) {
        for (double df1 : df1s) {
            for (double df2 : df2s) {
                const double expected = static_cast<double>(f_upper_tail_series(F, df1, df2));
                // The tolerance is relative so that tiny p-values are tested as strictly as large
                // ones. The added 1e-300 is for corners such as F = 400 with 40 and 1000 degrees
                // of freedom, where the tail is smaller than a double can hold and a relative
                // tolerance would be zero.
                EXPECT_NEAR(calculateFPvalue(F, df1, df2), expected, 1e-11 * expected + 1e-300)
                    << "F=" << F << " df1=" << df1 << " df2=" << df2;
            }
        }
    }
}

TEST(FPvalue, ClosedFormsAndEnds) {
    const double pi = std::acos(-1.0);
    for (double F : {0.3, 1.0, 7.0, 90.0}) {
        for (double df : {1.0, 4.0, 25.0, 96.0}) {
            // df1 = 2: (df2 / (df2 + 2F))^(df2/2); df2 = 2: 1 - (df1 F / (df1 F + 2))^(df1/2)
            const double df1_two = std::pow(df / (df + 2.0 * F), df / 2.0);
            // For F = 1 and df2 = 4 the closed form gives (4/6)^2 = 0.4444.
            EXPECT_NEAR(calculateFPvalue(F, 2, df), df1_two, 1e-12 * df1_two) << F << " " << df;
            const double df2_two = 1.0 - std::pow(df * F / (df * F + 2.0), df / 2.0);
            // The expected value is itself 1 minus a power and loses digits when that power is
            // near 1, as with F = 90 and df1 = 96, where p is about 0.011. The tolerance is
            // therefore ten times wider than above.
            EXPECT_NEAR(calculateFPvalue(F, df, 2), df2_two, 1e-11 * df2_two) << F << " " << df;
        }
        // F(1, 1) is the square of a Cauchy variable.
        EXPECT_NEAR(calculateFPvalue(F, 1, 1), 1.0 - 2.0 / pi * std::atan(std::sqrt(F)), 1e-13);
    }
    EXPECT_EQ(calculateFPvalue(0.0, 3, 10), 1.0);
    EXPECT_EQ(calculateFPvalue(std::numeric_limits<double>::infinity(), 3, 10), 0.0);
    // A p-value is never made out of a NaN statistic.
    EXPECT_TRUE(std::isnan(calculateFPvalue(std::numeric_limits<double>::quiet_NaN(), 3, 10)));
    // A far tail stays positive and accurate instead of rounding to 0 or 1.
    const double far = calculateFPvalue(2000.0, 1, 500);
    // Here x = 500/2500 = 0.2 is raised to the power 250, so p is far below the spacing of doubles
    // near 1; computing it as 1 minus the lower tail would give exactly 0.
    EXPECT_GT(far, 0.0);
    EXPECT_NEAR(far, static_cast<double>(f_upper_tail_series(2000.0, 1, 500)), 1e-10 * far);
}

// Captures standard output for the life of the object, so the tee'd log stays quiet.
class ConsoleCapture {
public:
    ConsoleCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    // Runs before the members are destroyed, so std::cout never points at a dead buffer. It also
    // runs when a test leaves its scope through an exception.
    ~ConsoleCapture() { std::cout.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }

private:
    // Must stay declared before old_: members are built in declaration order, and the initializer
    // of old_ already hands this buffer to std::cout.
    std::ostringstream buffer_;
    std::streambuf* old_;
};

// Builds a right-aligned table cell. Text wider than the column is returned uncut, and the
// comparison comes first because the unsigned subtraction would otherwise wrap to a huge count.
std::string right(const std::string& text, std::size_t width) {
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

// Seven design columns over 100 records: an intercept, a two-level factor coded as
// Covar_2, a covariate, a two-level herd and a one-column sex.
struct Fixture {
    std::vector<std::string> names = {"mu", "Covar_2_A", "Covar_2_B", "QCovar_5", "Herd_1", "Herd_2", "Sex_M"};
    Result result;
    // The contents are placeholders, since the expected tables follow from the estimates, their
    // errors, sigma_e2 and the dimensions. All columns are equal, yet 93 error degrees of freedom
    // are expected, so columns are counted and not rank.
    Eigen::MatrixXd X = Eigen::MatrixXd::Ones(100, 7);
    // A zero response makes it visible that the error sum of squares comes from sigma_e2 times its
    // degrees of freedom and not from y.
    Eigen::VectorXd y = Eigen::VectorXd::Zero(100);
    Fixture() {
        result.beta.resize(7, 1);
        result.beta << 10.0, 2.0, -1.0, 0.5, 0.3, -0.2, 0.01;
        result.se_beta.resize(7);
        result.se_beta << 1.0, 0.5, 0.25, 0.1, 0.5, 0.4, 0.1;
        result.sigma_e2 = 4.0;
    }
};

TEST(FixedEffectsReport, BetaAnovaAndLogTables) {
    testutil::TempDir dir;
    const std::string prefix = dir.file("R");
    Fixture f;
    std::string log_text;
    {
        // Declared before the Logger so that it is destroyed after it, and anything the Logger
        // still prints on its way out is caught too.
        ConsoleCapture console;
        Logger log(dir.file("R.log"));
        printFixedEffectsAndANOVA(log, f.result, f.names, f.X, f.y, prefix);
        // Later writers find the log in fixed notation with 4 decimals.
        log << 1.5 << "\n";
        log.close();
        // The log is closed first so that the file is complete; console and file must then match
        // byte for byte.
        EXPECT_EQ(console.text(), testutil::read_file(dir.file("R.log")));
        log_text = console.text();
    }

    EXPECT_EQ(testutil::read_file(prefix + ".beta"),
              "Level\tEstimation\tSE\n"
              "mu\t10.000000\t1.000000\n"
              "Covar_2_A\t2.000000\t0.500000\n"
              "Covar_2_B\t-1.000000\t0.250000\n"
              "QCovar_5\t0.500000\t0.100000\n"
              "Herd_1\t0.300000\t0.500000\n"
              "Herd_2\t-0.200000\t0.400000\n"
              "Sex_M\t0.010000\t0.100000\n");
    // Sums of squares are sigma_e2 times the summed Wald statistics (beta/se)^2, F their
    // mean; p-values from mpmath 1.3.0, betainc(df2/2, df1/2, 0, df2/(df2+df1*F),
    // regularized=True) with dfe = 100 - 7 = 93.
    EXPECT_EQ(testutil::read_file(prefix + ".anova"),
              "Factor\tDf\tSumSq\tMeanSq\tF\tPr_F\n"
              "Covar_2\t2\t128\t64\t16.0000\t1.07e-06\n"
              "QCovar_5\t1\t100\t100\t25.0000\t2.69e-06\n"
              "Herd\t2\t2\t1\t0.3050\t0.7379\n"
              "Sex\t1\t4.00e-02\t4.00e-02\t0.0100\t0.9206\n"
              "e\t93\t372\t4\t\t\n");

    std::string expected_log = "\n" + std::string(40, '=') + "\n" +
                               "Estimate fixed effects and random effects ...\n"
                               "Summary of estimated coefficients:\n" +
                               right("Levels", 15) + right("Estimation", 15) + right("SE", 15) + "\n";
    // The log shows the same coefficients with four decimals, where the .beta file has six.
    const char* rows[][3] = {{"mu", "10.0000", "1.0000"},      {"Covar_2_A", "2.0000", "0.5000"},
                             {"Covar_2_B", "-1.0000", "0.2500"}, {"QCovar_5", "0.5000", "0.1000"},
                             {"Herd_1", "0.3000", "0.5000"},     {"Herd_2", "-0.2000", "0.4000"},
                             {"Sex_M", "0.0100", "0.1000"}};
    for (const auto& r : rows) expected_log += right(r[0], 15) + right(r[1], 15) + right(r[2], 15) + "\n";
    expected_log += "Coefficients of all covariates and fixed effects are saved in file [" + prefix + ".beta].\n";
    expected_log += "\nAnalysis of variance table:\n" + right("Factors", 12) + right("Df", 8) + right("SumSq", 15) +
                    right("MeanSq", 15) + right("F", 15) + right("Pr(>F)", 12) + "\n";
    const char* anova[][6] = {{"Covar_2", "2", "128", "64", "16.0000", "1.07e-06"},
                              {"QCovar_5", "1", "100", "100", "25.0000", "2.69e-06"},
                              {"Herd", "2", "2", "1", "0.3050", "0.7379"},
                              {"Sex", "1", "4.00e-02", "4.00e-02", "0.0100", "0.9206"}};
    for (const auto& r : anova) {
        expected_log += right(r[0], 12) + right(r[1], 8) + right(r[2], 15) + right(r[3], 15) + right(r[4], 15) +
                        right(r[5], 12) + "\n";
    }
    // The error row has no F or p-value, but its line is still padded with 15 + 12 = 27 spaces to
    // the full table width.
    expected_log += right("e", 12) + right("93", 8) + right("372", 15) + right("4", 15) + std::string(27, ' ') + "\n";
    expected_log += "1.5000\n";
    EXPECT_EQ(log_text, expected_log);
}

TEST(FixedEffectsReport, UnnamedColumnsAndInterceptOnly) {
    testutil::TempDir dir;
    Result result;
    result.beta = Eigen::Vector3d(1.0, 2.0, 3.0);
    result.se_beta = Eigen::Vector3d(0.1, 0.2, 0.3);
    result.sigma_e2 = 2.0;
    {
        ConsoleCapture console;
        Logger log(dir.file("R.log"));
        // One name for three columns is accepted, and the others are named after their zero-based
        // column index, so the second column becomes Effect_1.
        printFixedEffectsAndANOVA(log, result, {"mu"}, Eigen::MatrixXd::Ones(10, 3), Eigen::VectorXd::Zero(10),
                                  dir.file("R"));
    }
    EXPECT_EQ(testutil::read_file(dir.file("R.beta")),
              "Level\tEstimation\tSE\nmu\t1.000000\t0.100000\nEffect_1\t2.000000\t0.200000\n"
              "Effect_2\t3.000000\t0.300000\n");
    // Only named columns form factors, and the intercept forms none.
    EXPECT_EQ(testutil::read_file(dir.file("R.anova")), "Factor\tDf\tSumSq\tMeanSq\tF\tPr_F\ne\t7\t14\t2\t\t\n");
}

TEST(FixedEffectsReport, MissingStandardErrorsAreNAAndMissingEstimatesStopTheRun) {
    testutil::TempDir dir;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    {
        // 0/0 gives a NaN F: no test, so F and p are NA, and the log says why.
        Result result;
        result.beta = Eigen::Vector3d(1.0, 0.0, 2.0);
        // Two ways to have no usable test: Herd_2 has a zero estimate with a zero error, and Age
        // has an error that is NaN from the start.
        result.se_beta = Eigen::Vector3d(1.0, 0.0, nan);
        result.sigma_e2 = 1.0;
        ConsoleCapture console;
        Logger log(dir.file("R.log"));
        printFixedEffectsAndANOVA(log, result, {"mu", "Herd_2", "Age"}, Eigen::MatrixXd::Ones(5, 3),
                                  Eigen::VectorXd::Zero(5), dir.file("R"));
        log.close();
        EXPECT_NE(console.text().find("written as NA"), std::string::npos);
    }
    const auto beta = testutil::read_lines(dir.file("R.beta"));
    ASSERT_EQ(beta.size(), 4u);
    EXPECT_EQ(beta[3], "Age\t2.000000\tNA");
    const auto anova = testutil::read_lines(dir.file("R.anova"));
    // The degrees of freedom are still known and stay 1; the four fields that depend on the Wald
    // statistic become NA.
    EXPECT_EQ(anova[1], "Herd\t1\tNA\tNA\tNA\tNA");
    // This search also covers the Age row, which is not compared by itself. It finds a lower-case
    // nan and is not triggered by NA.
    for (const std::string& text : {testutil::read_file(dir.file("R.beta")), testutil::read_file(dir.file("R.anova"))})
        EXPECT_EQ(text.find("nan"), std::string::npos) << text;

    // An estimate that is not a number: a numerical failure naming it, no file.
    for (double bad : {nan, std::numeric_limits<double>::infinity()}) {
        Result result;
        // The intercept before it is finite, so the message has to name the entry that failed and
        // not simply the first one.
        result.beta = Eigen::Vector2d(1.0, bad);
        result.se_beta = Eigen::Vector2d(1.0, 1.0);
        result.sigma_e2 = 1.0;
        ConsoleCapture console;
        Logger log(dir.file("S.log"));
        try {
            printFixedEffectsAndANOVA(log, result, {"mu", "Herd_2"}, Eigen::MatrixXd::Ones(5, 2),
                                      Eigen::VectorXd::Zero(5), dir.file("S"));
            ADD_FAILURE() << "no error for " << bad;
        } catch (const NumericalFailure& e) {
            EXPECT_EQ(std::string(e.what()), "A fixed-effect estimate is not a finite number (Herd_2)");
        }
        // Neither file may exist, so the estimates have to be checked before the first one is
        // opened.
        EXPECT_FALSE(fs::exists(dir.file("S.beta")));
        EXPECT_FALSE(fs::exists(dir.file("S.anova")));
    }
}

TEST(FixedEffectsReport, IgnoresLocaleAndLeftoverStreamState) {
    testutil::TempDir dir;
    Fixture f;
    f.result.beta(0) = 12345.678;
    std::string log_text;
    {
        testutil::CommaLocaleGuard comma;
        ConsoleCapture console;
        Logger log(dir.file("R.log"));
        // Leaves the log stream with a notation, precision, alignment and fill that would each
        // spoil the tables, so the report has to set all four itself.
        log.stream << std::scientific << std::setprecision(1) << std::left << std::setfill('*');
        printFixedEffectsAndANOVA(log, f.result, f.names, f.X, f.y, dir.file("R"));
        log.close();
        log_text = console.text();
    }
    EXPECT_EQ(testutil::read_lines(dir.file("R.beta"))[1], "mu\t12345.678000\t1.000000");
    EXPECT_EQ(testutil::read_lines(dir.file("R.anova"))[3], "Herd\t2\t2\t1\t0.3050\t0.7379");
    // The expected cells are padded on the left with spaces, so a leftover asterisk fill or left
    // alignment would make this search fail, as would a decimal comma.
    EXPECT_NE(log_text.find(right("mu", 15) + right("12345.6780", 15) + right("1.0000", 15) + "\n"),
              std::string::npos);
    EXPECT_NE(log_text.find(right("e", 12) + right("93", 8) + right("372", 15)), std::string::npos);
}

TEST(FixedEffectsReport, SizeMismatchesAreErrorsBeforeAnyFile) {
    testutil::TempDir dir;
    struct Case {
        const char* what;
        int beta_size, se_size, names, y_size;
    };
    // The design matrix has 10 rows and 3 columns, and each case breaks one length only, so no
    // check can hide behind another. Too many names is an error, although too few is allowed.
    const Case cases[] = {
        {"beta short", 2, 3, 3, 10},
        {"se_beta short", 3, 2, 3, 10},
        {"too many names", 3, 3, 4, 10},
        {"response length", 3, 3, 3, 9},
    };
    const std::vector<std::string> all_names = {"mu", "Herd_1", "Herd_2", "Sex_M"};
    for (const auto& c : cases) {
        Result result;
        result.beta = Eigen::VectorXd::Ones(c.beta_size);
        result.se_beta = Eigen::VectorXd::Ones(c.se_size);
        result.sigma_e2 = 1.0;
        // Takes a prefix of the four names, so a case may not ask for more than four.
        const std::vector<std::string> names(all_names.begin(), all_names.begin() + c.names);
        ConsoleCapture console;
        Logger log(dir.file("R.log"));
        EXPECT_THROW(printFixedEffectsAndANOVA(log, result, names, Eigen::MatrixXd::Ones(10, 3),
                                               Eigen::VectorXd::Zero(c.y_size), dir.file("R")),
                     std::runtime_error)
            << c.what;
        EXPECT_FALSE(fs::exists(dir.file("R.beta"))) << c.what;
        // The console must be empty as well, which means the sizes are checked before the report
        // prints its first heading.
        EXPECT_EQ(console.text(), "") << c.what;
    }
}

TEST(FixedEffectsReport, UnwritableFilesAreErrorsNamingThePath) {
    testutil::TempDir dir;
    Fixture f;
    ConsoleCapture console;
    Logger log(dir.file("R.log"));

    const std::string missing = dir.file("no_such_folder/R");
    try {
        printFixedEffectsAndANOVA(log, f.result, f.names, f.X, f.y, missing);
        ADD_FAILURE() << "no error for a missing folder";
    } catch (const std::runtime_error& e) {
        // The message carries the .beta suffix because the coefficient file is opened first; the
        // .anova file is never reached in this case.
        EXPECT_EQ(std::string(e.what()), "Cannot open output file: " + missing + ".beta");
    }

    // A full disk: the .anova file opens but cannot be written.
    fs::create_symlink("/dev/full", dir.file("F.anova"));
    // Only the .anova path leads to the full device, so the .beta file is written normally and the
    // failure comes from the second file.
    try {
        printFixedEffectsAndANOVA(log, f.result, f.names, f.X, f.y, dir.file("F"));
        ADD_FAILURE() << "no error for a full disk";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to write output file: " + dir.file("F.anova"));
    }
    log.close();
    // The log may claim a file was saved only after it was written, so the failed prefix must not
    // appear in such a line. The prefix is part of the search because the second call can print
    // that line for its own .beta file.
    EXPECT_EQ(console.text().find("saved in file [" + missing), std::string::npos);
}

}  // namespace

}  // namespace quennix
