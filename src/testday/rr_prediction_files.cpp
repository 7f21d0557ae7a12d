/*
 * Writes predicted coefficients, and the values v'u they give for a weight vector v, as
 * tab-separated text. The curve and 305-day writers share one row routine and differ in v: the
 * Legendre basis at one DIM, or the cumulative 305-day basis. Each writer checks the prediction
 * before it opens its file and decides once whether the reliability pack is usable; that decision
 * sets the header fields and the row fields alike, which keeps them aligned. A missing standard
 * error sets a flag that becomes one warning after the last row.
 */
#include "testday/rr_prediction_files.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/output_file.h"
#include "report/result_header.h"
#include "testday/legendre_basis.h"
#include "testday/rr_cumulative.h"
#include "testday/rr_results.h"

namespace quennix {

namespace {

// NaN fails the test pev >= 0.0, which is how append_value tells a missing PEV from a PEV of 0.
constexpr double MISSING = std::numeric_limits<double>::quiet_NaN();

// The shapes are compared first because the writers use one row index and one b for both matrices.
// `who` names the calling writer in the message.
void check_prediction(const TestDayRRPrediction& pred, const std::vector<std::string>& ids, const char* who) {
    const Eigen::MatrixXd &G = pred.genetic_coef, &P = pred.pe_coef;
    if (P.rows() != G.rows() || P.cols() != G.cols())
        throw std::invalid_argument(std::string(who) + ": genetic and PE coefficients differ in shape");
    // IDs are matched to rows by position. Fewer IDs than rows is allowed, and the rows left over
    // are not written; more IDs would read past the last row.
    if (static_cast<Eigen::Index>(ids.size()) > G.rows())
        throw std::invalid_argument(std::string(who) + ": more IDs than predicted animals");
    // Each matrix is scanned as one flat array of N * b cells, so a value that is not finite in a
    // row without an ID stops the writer too.
    require_finite_estimates(G.data(), static_cast<std::size_t>(G.size()), "A random-regression genetic coefficient");
    require_finite_estimates(P.data(), static_cast<std::size_t>(P.size()),
                             "A random-regression permanent-environment coefficient");
}

// v' B v for animal i's b x b block, stored row by row.
double block_form(const std::vector<double>& blocks, std::size_t i, const Eigen::VectorXd& v) {
    // Animal i's block starts at i * b * b. With b = 3 and i = 2 that is 18, and entry (1, 2) lies
    // at 18 + 1 * 3 + 2 = 23. store_block in rr_reliability.cpp fills the vectors in this same
    // layout, so the two must change together.
    const std::size_t b = static_cast<std::size_t>(v.size()), at = i * b * b;
    double s = 0.0;
    for (std::size_t k = 0; k < b; ++k)
        for (std::size_t l = 0; l < b; ++l) s += v[k] * blocks[at + k * b + l] * v[l];
    return s;
}

// A PEV below zero is rounding: 0. One that is not a number stays one, so it
// is written NA and never reads as a perfectly known animal.
double clamp_pev(double pev) { return std::isfinite(pev) ? std::max(0.0, pev) : MISSING; }

// The PEVs of the genetic, PE and total value v'u of animal i; the total
// counts the cross block twice (its covariance enters both ways).
struct ValuePev {
    double genetic, pe, total;
};
ValuePev value_pev(const TestDayRRReliabilityStats& stats, std::size_t i, const Eigen::VectorXd& v) {
    if (v.size() < 1) return {0.0, 0.0, 0.0};
    // The isfinite test in clamp_pev matters because std::max(0.0, NaN) returns 0.0, which would
    // turn a missing PEV into a perfect one.
    const double g = block_form(stats.pev_block_genetic, i, v), pe = block_form(stats.pev_block_pe, i, v);
    const double cross = block_form(stats.pev_block_cross, i, v);
    // The total is clamped after the unclamped parts are added, so it need not equal the sum of
    // the two PEVs. With g = 4, pe = 2 and cross = -1 it is 4 + 2 - 2 = 4, below 6 because the two
    // errors partly cancel.
    return {clamp_pev(g), clamp_pev(pe), clamp_pev(g + pe + 2.0 * cross)};
}

// "\t" + value, then "\t" + SE + "\t" + PEV when `with_pev`; remembers a
// missing SE.
void append_value(std::string& row, double value, bool with_pev, double pev, bool& se_missing) {
    row += '\t';
    row += formatResultNumber(value);
    // Returning here leaves se_missing alone, so a file written without SEs never triggers the
    // warning.
    if (!with_pev) return;
    const double se = pev >= 0.0 ? std::sqrt(pev) : MISSING;
    // The flag is only ever raised: callers pass the same one for every row, and a later good SE
    // must not clear it.
    se_missing = se_missing || !std::isfinite(se);
    row += '\t';
    row += formatResultNumber(se);
    row += '\t';
    row += formatResultNumber(pev);
}

// The header fields of the genetic, PE and total values, each followed by its
// SE and PEV when known.
std::string value_header(const std::vector<std::string>& effects, bool with_pev) {
    // The order value, SE, PEV has to match append_value. Three effects give three fields, or nine
    // with PEVs.
    std::string text;
    for (const std::string& effect : effects) {
        text += "\t" + effect;
        if (with_pev) text += "\tSE_" + effect + "\tPEV_" + effect;
    }
    return text;
}

// One row per ID: the ID, `lead`, the genetic, PE and total value v'u of the
// animal (with SE and PEV when known), then `tail`.
void write_value_rows(std::ostream& out, const std::vector<std::string>& ids, const std::string& lead,
                      const TestDayRRPrediction& pred, const Eigen::VectorXd& v,
                      const TestDayRRReliabilityStats* stats, const std::string& tail, bool& se_missing) {
    // Both products cover the whole matrix at once, so the loop below only picks entries. v needs
    // one entry per coefficient column.
    const Eigen::VectorXd g = pred.genetic_coef * v, p = pred.pe_coef * v;
    std::string line;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The NaN triple is only a filler: with stats null, append_value returns before it looks
        // at the PEV.
        const ValuePev pev = stats != nullptr ? value_pev(*stats, i, v) : ValuePev{MISSING, MISSING, MISSING};
        const auto a = static_cast<Eigen::Index>(i);
        // `lead` and `tail` bring their own tabs, so an empty `lead` adds no column.
        line = ids[i] + lead;
        append_value(line, g[a], stats != nullptr, pev.genetic, se_missing);
        append_value(line, p[a], stats != nullptr, pev.pe, se_missing);
        append_value(line, g[a] + p[a], stats != nullptr, pev.total, se_missing);
        out << line << tail << '\n';
    }
}

void warn_missing_se(std::ostream& log, bool se_missing, const std::string& path) {
    if (se_missing)
        log << "⚠️  Some standard errors in " << path << " could not be computed; they are written as NA.\n";
}

}  // namespace

// The writers index the pack without further bounds checks, so one wrong size rejects it as a
// whole; the files are then written without SE and PEV fields rather than failing.
bool test_day_rr_reliability_usable(const TestDayRRReliabilityStats* stats, const TestDayRRPrediction& pred) {
    if (stats == nullptr || !stats->ok) return false;
    const Eigen::Index rows = pred.genetic_coef.rows(), cols = pred.genetic_coef.cols();
    const auto shaped = [rows, cols](const Eigen::MatrixXd& M) { return M.rows() == rows && M.cols() == cols; };
    // Each animal has a full b x b block: 100 animals with 3 coefficients need 100 * 9 = 900
    // values in each block vector.
    const std::size_t cells = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols * cols);
    return stats->n_ids == rows && stats->n_coef == cols && pred.pe_coef.rows() == rows &&
           pred.pe_coef.cols() == cols && shaped(stats->pev_genetic) && shaped(stats->rel_genetic) &&
           shaped(stats->pev_pe) && shaped(stats->rel_pe) && stats->pev_block_genetic.size() == cells &&
           stats->pev_block_pe.size() == cells && stats->pev_block_cross.size() == cells;
}

std::string write_test_day_rr_coefficients(const TestDayRRPrediction& pred, const std::vector<std::string>& ids,
                                           const std::string& prefix, std::ostream& log,
                                           const TestDayRRReliabilityStats* stats, OutputSet& files) {
    check_prediction(pred, ids, "write_test_day_rr_coefficients");
    const bool with_rel = test_day_rr_reliability_usable(stats, pred);
    const std::string path = prefix + ".rrcoef";
    std::ostream& out = files.open(path);
    const Eigen::Index b = pred.genetic_coef.cols();

    std::string line = "ID";
    // Columns run by effect, then by coefficient. With b = 3 the header has 1 + 2 * 3 = 7 fields,
    // or 1 + 2 * 3 * 4 = 25 with reliabilities.
    for (const char* effect : {"Genetic", "PermanentEnv"})
        for (Eigen::Index j = 0; j < b; ++j) {
            const std::string name = std::string(effect) + "_L" + std::to_string(j);
            line += "\t" + name;
            if (with_rel) line += "\tSE_" + name + "\tPEV_" + name + "\tReliability_" + name;
        }
    out << line << '\n';

    bool se_missing = false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto a = static_cast<Eigen::Index>(i);
        line = ids[i];
        // `pev` and `rel` are null without a usable pack, so each dereference is guarded by
        // with_rel. The lambda appends to the shared `line`, so its two calls must keep the
        // header's order, genetic before PE.
        const auto append_effect = [&](const Eigen::MatrixXd& coef, const Eigen::MatrixXd* pev,
                                       const Eigen::MatrixXd* rel) {
            for (Eigen::Index j = 0; j < b; ++j) {
                append_value(line, coef(a, j), with_rel, with_rel ? (*pev)(a, j) : MISSING, se_missing);
                if (with_rel) {
                    line += '\t';
                    // A reliability of NaN does not raise se_missing. A coefficient without prior
                    // variance can have a PEV and SE of 0 and still no reliability, and that gives
                    // no warning.
                    line += formatResultNumber((*rel)(a, j));
                }
            }
        };
        append_effect(pred.genetic_coef, with_rel ? &stats->pev_genetic : nullptr,
                      with_rel ? &stats->rel_genetic : nullptr);
        append_effect(pred.pe_coef, with_rel ? &stats->pev_pe : nullptr, with_rel ? &stats->rel_pe : nullptr);
        out << line << '\n';
    }
    warn_missing_se(log, se_missing, path);

    std::string note = "✓ Random-regression coefficients saved to: " + path + "\n";
    if (with_rel)
        note +=
            "ℹ️  RR coefficient reliability is written per Legendre coefficient; "
            "DIM-point SE/PEV are also written to .rrcurve.\n";
    return note;
}

std::string write_test_day_rr_curves(const TestDayRRPrediction& pred, const DenseTestDayRRData& data,
                                     const Eigen::MatrixXd& Ka, const Eigen::MatrixXd& Kpe,
                                     const Eigen::VectorXd& resid_var, const std::vector<std::string>& ids,
                                     const std::string& prefix, std::ostream& log,
                                     const TestDayRRReliabilityStats* stats, OutputSet& files) {
    check_prediction(pred, ids, "write_test_day_rr_curves");
    const bool with_pev = test_day_rr_reliability_usable(stats, pred);
    const std::string path = prefix + ".rrcurve";
    std::ostream& out = files.open(path);

    out << "ID\tDIM" << value_header({"Genetic", "PermanentEnv", "Total"}, with_pev)
        << "\tResidualVar\th2_Genetic\tpe2_PermanentEnv\trepeatability\n";

    bool se_missing = false;
    // The variances, ratios and basis depend on the DIM alone, so they are computed once per point
    // and reused for each ID. Eleven points and 200 IDs give 2200 rows.
    for (double d : build_test_day_curve_grid(data.dim_min, data.dim_max)) {
        const RRPointVariance pt = rr_variance_at_dim(data, Ka, Kpe, resid_var, d);
        const std::string tail = "\t" + formatResultNumber(pt.residual) + "\t" + formatResultNumber(pt.h2) + "\t" +
                                 formatResultNumber(pt.pe2) + "\t" + formatResultNumber(pt.repeatability);
        // The basis builder takes a vector of points, so the single DIM goes in as a vector of
        // length 1, and row 0 of the result is turned into the column that the coefficient
        // matrices are multiplied by.
        Eigen::VectorXd x(1);
        x[0] = scale_test_day_dim(d, data.dim_min, data.dim_max);
        const Eigen::VectorXd phi = build_legendre_basis(x, data.n_coef).row(0).transpose();
        // write_value_rows tests only for null, so a pack that was given but is not usable has to
        // be passed as nullptr.
        write_value_rows(out, ids, "\t" + formatResultNumber(d), pred, phi, with_pev ? stats : nullptr, tail,
                         se_missing);
    }
    warn_missing_se(log, se_missing, path);
    return "✓ Random-regression curves saved to: " + path + "\n";
}

std::string write_test_day_rr_305(const TestDayRRPrediction& pred, const DenseTestDayRRData& data,
                                  const Eigen::MatrixXd& Ka, const Eigen::MatrixXd& Kpe,
                                  const Eigen::VectorXd& resid_var, const std::vector<std::string>& ids,
                                  const std::string& prefix, std::ostream& log, const TestDayRRReliabilityStats* stats,
                                  OutputSet& files) {
    check_prediction(pred, ids, "write_test_day_rr_305");
    const Eigen::VectorXd c = build_rr_cumulative_basis(data);
    // Eigen checks product sizes only by assertion, which a build with NDEBUG drops, so a mismatch
    // is caught here, before the file is opened.
    if (c.size() != pred.genetic_coef.cols())
        throw std::invalid_argument("write_test_day_rr_305: the 305-day basis and the coefficients differ in size");
    const RR305Summary s = rr_305_summary(data, Ka, Kpe, resid_var);
    const bool with_pev = test_day_rr_reliability_usable(stats, pred);
    const std::string path = prefix + ".rr305";
    std::ostream& out = files.open(path);

    const auto yes_no = [](bool flag) { return flag ? "yes" : "no"; };
    out << "# 305-day cumulative random-regression summary\n"
        << "# DIM range integrated: " << RR_FIRST_DAY << ".." << RR_LAST_DAY << "\n"
        << "# Observed DIM range: " << formatResultNumber(data.dim_min) << ".." << formatResultNumber(data.dim_max)
        << "\n"
        << "# Extrapolated below observed range: " << yes_no(s.extrapolated_below) << "\n"
        << "# Extrapolated above observed range: " << yes_no(s.extrapolated_above) << "\n"
        << "# VarG_305=" << formatResultNumber(s.var_g) << " VarPE_305=" << formatResultNumber(s.var_pe)
        << " Residual_305=" << formatResultNumber(s.residual) << " Total_305=" << formatResultNumber(s.total)
        << " h2_305=" << formatResultNumber(s.h2) << " pe2_305=" << formatResultNumber(s.pe2)
        << " repeatability_305=" << formatResultNumber(s.repeatability) << "\n";

    out << "ID" << value_header({"Genetic_305", "PermanentEnv_305", "Total_305"}, with_pev)
        << "\tVarG_305\tVarPE_305\tResidual_305\tTotalVar_305\th2_305\tpe2_305\trepeatability_305\n";

    // These are population figures, so one tail serves all the rows. Its seven fields follow the
    // order of the header above.
    const std::string tail = "\t" + formatResultNumber(s.var_g) + "\t" + formatResultNumber(s.var_pe) + "\t" +
                             formatResultNumber(s.residual) + "\t" + formatResultNumber(s.total) + "\t" +
                             formatResultNumber(s.h2) + "\t" + formatResultNumber(s.pe2) + "\t" +
                             formatResultNumber(s.repeatability);
    bool se_missing = false;
    // There is no DIM column, hence the empty lead. The PEVs are c'Bc from the same coefficient
    // blocks that the curves use.
    write_value_rows(out, ids, "", pred, c, with_pev ? stats : nullptr, tail, se_missing);
    warn_missing_se(log, se_missing, path);
    return "✓ 305-day cumulative RR summary saved to: " + path + "\n";
}

}  // namespace quennix
