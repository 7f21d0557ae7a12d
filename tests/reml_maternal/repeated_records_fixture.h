#pragma once
// Repeated records of about 100 animals (1 to 5 records each, ten more animals
// without a record), simulated from V = sigma_g Z K Z' + sigma_p Z Z' + sigma_e I,
// with the explicit incidence Z the independent references work from.
#include <Eigen/Dense>

#include <string>
#include <vector>

#include "reml_multi/multi_fixtures.h"

namespace quennix {

namespace repeated_fixture {

struct RepeatedRecords {
    std::vector<std::string> animal_ids;  // kinship IDs, N
    Eigen::MatrixXd K;                    // N x N, positive definite
    std::vector<int> animal_of_record;    // n
    std::vector<std::string> record_ids;  // n
    Eigen::MatrixXd Z;                    // n x N
    Eigen::MatrixXd X;                    // n x 2: intercept, covariate
    Eigen::VectorXd y;
    std::vector<Eigen::MatrixXd> explicit_kernels() const {
        return {Z * K * Z.transpose(), Z * Z.transpose()};
    }
};

// `one_record` gives every animal a single record.
inline RepeatedRecords make_repeated_records(bool one_record = false, std::uint64_t seed = 31) {
    constexpr int N = 110, WITH_RECORDS = 100;
    RepeatedRecords d;
    for (int a = 0; a < N; ++a) d.animal_ids.push_back("cow" + std::to_string(500 + a));
    d.K = multi_fixtures::family_kernel(N, 5, 600, seed);
    d.K.diagonal().array() += 0.05;  // positive definite, as a pedigree A would be
    // Records interleaved across animals, as lactations appear in a file.
    for (int round = 0; round < 5; ++round)
        for (int i = 0; i < WITH_RECORDS; ++i) {
            const int a = (i * 37) % WITH_RECORDS;
            const int records = one_record ? 1 : 1 + (a * 7) % 5;
            if (round < records) d.animal_of_record.push_back(a);
        }
    const auto n = static_cast<Eigen::Index>(d.animal_of_record.size());
    d.Z = Eigen::MatrixXd::Zero(n, N);
    for (Eigen::Index j = 0; j < n; ++j) {
        d.Z(j, d.animal_of_record[static_cast<std::size_t>(j)]) = 1.0;
        d.record_ids.push_back(d.animal_ids[static_cast<std::size_t>(d.animal_of_record[static_cast<std::size_t>(j)])]);
    }
    d.X = multi_fixtures::design(static_cast<int>(n), seed + 1);
    d.y = multi_fixtures::simulate_y(d.explicit_kernels(), d.X, Eigen::Vector2d(20.0, 0.8),
                                     Eigen::Vector3d(1.0, 0.6, 1.2), seed + 2);
    return d;
}

}  // namespace repeated_fixture

}  // namespace quennix
