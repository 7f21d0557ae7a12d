#pragma once
// The test-day data set of the random-regression model: the kept records of one
// trait in file order, each with its animal, days in milk (DIM), residual DIM
// class, row of the fixed-effect design X and row of the Legendre basis Phi.
// Built once by read_test_day_rr_dense_data and read-only afterwards.
#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace quennix {

struct DenseTestDayRRData {
    std::int64_t n_ids = 0;      // IDs in the list the reader matched against
    std::int64_t n_records = 0;  // n
    int n_fixed = 0;             // p, columns of X
    int n_coef = 0;              // b = rr-order + 1
    std::int64_t n_animals = 0;  // m, distinct animals with kept records
    int n_classes = 1;           // C = breaks + 1
    bool has_htd = false;
    std::int64_t htd_levels = 0;
    std::int64_t htd_singletons = 0;
    std::int64_t htd_min_records = 0;
    std::int64_t htd_max_records = 0;
    double htd_mean_records = std::numeric_limits<double>::quiet_NaN();
    double var_y = 1.0;
    double dim_min = 0.0;
    double dim_max = 0.0;
    std::vector<std::int64_t> record_kin_index;  // n: row of the record's animal in the ID list
    std::vector<std::int64_t> animal_kin_index;  // m: animals in order of their first record
    std::vector<std::string> record_ids;         // n: the ID list entry of the record's animal
    std::vector<std::string> fixed_names;        // p
    std::vector<std::int64_t> htd_level_counts;  // records per HTD label, labels in byte order
    std::vector<double> resid_breaks;            // as given, strictly increasing
    std::vector<double> class_lower;             // C
    std::vector<double> class_upper;             // C
    std::vector<std::vector<std::int64_t>> class_records;  // C lists of record indices, ascending
    Eigen::VectorXd y;
    Eigen::VectorXd dim;
    Eigen::VectorXd dim_scaled;                 // DIM on [-1, 1]
    std::vector<std::int64_t> record_animal;    // n: position among the m animals
    std::vector<int> record_class;              // n: 0 .. C - 1
    Eigen::MatrixXd X;                          // n x p (empty when the design was read sparse)
    Eigen::SparseMatrix<double, Eigen::RowMajor, int> X_sparse;  // n x p, only with a sparse design
    Eigen::MatrixXd Phi;                        // n x b
};

// Reads a test-day phenotype file (TAB-separated, first line always a header)
// against `ids`: an ID listed twice maps to its later row. Columns are 0-based;
// `htd_col` is -1 without HTD and is treated as one of the factors (appended
// when the list lacks it). `breaks` must be finite and strictly increasing.
// The counts and the summary go to `out`. Throws FatalInputError with the
// user's message when the file cannot be opened, no record survives, DIM does
// not vary, or a residual class receives no record. With `sparse_design` the
// design goes to X_sparse (the same entries, zeros not stored) and X stays
// empty: the sparse route's national evaluations have far too many records and
// herd-test-day levels for a dense n x p matrix.
DenseTestDayRRData read_test_day_rr_dense_data(const std::string& path, const std::vector<std::string>& ids,
                                               int phe_col, int dim_col, int htd_col,
                                               const std::vector<int>& factor_cols,
                                               const std::vector<int>& covar_cols, int rr_order,
                                               const std::vector<double>& breaks, std::ostream& out,
                                               bool sparse_design = false);

// Kr(i, j) = K(record_kin_index[i], record_kin_index[j]): the kinship of the
// animals of two records, n x n.
Eigen::MatrixXd build_rr_record_kinship(const Eigen::MatrixXd& K, const DenseTestDayRRData& data);

}  // namespace quennix
