#pragma once
// Records with dams for the maternal-environment tests, with the explicit
// incidences Z (animal) and W (dam) the independent references work from.
#include <Eigen/Dense>

#include <string>
#include <vector>

#include "reml_multi/multi_fixtures.h"

namespace quennix {

namespace dam_fixture {

using Ids = std::vector<std::string>;

// About 300 records of the youngest animals, each with its own record and a
// dam among 60 older kinship animals (a few dams unknown).
struct DamRecords {
    Ids animal_ids, record_ids, dams;
    Eigen::MatrixXd K, Z, W, X;
    Eigen::VectorXd y;
    std::vector<Eigen::MatrixXd> explicit_kernels() const { return {Z * K * Z.transpose(), W * W.transpose()}; }
};

inline DamRecords make_dam_records() {
    constexpr int DAMS = 60, N = 360;
    DamRecords d;
    for (int a = 0; a < N; ++a) d.animal_ids.push_back("an" + std::to_string(a));
    d.K = multi_fixtures::family_kernel(N, 6, 800, 41);
    d.K.diagonal().array() += 0.05;
    const int n = N - DAMS;
    d.Z = Eigen::MatrixXd::Zero(n, N);
    d.W = Eigen::MatrixXd::Zero(n, N);
    for (int j = 0; j < n; ++j) {
        const int animal = DAMS + j, dam = (j * 7) % DAMS;
        d.record_ids.push_back(d.animal_ids[static_cast<std::size_t>(animal)]);
        d.Z(j, animal) = 1.0;
        if (j % 23 == 5) {
            d.dams.push_back("NA");
        } else {
            d.dams.push_back(d.animal_ids[static_cast<std::size_t>(dam)]);
            d.W(j, dam) = 1.0;
        }
    }
    d.X = multi_fixtures::design(n, 42);
    d.y = multi_fixtures::simulate_y(d.explicit_kernels(), d.X, Eigen::Vector2d(5.0, 0.3),
                                     Eigen::Vector3d(1.0, 0.5, 1.0), 43);
    return d;
}

}  // namespace dam_fixture

}  // namespace quennix
