#pragma once
// Independent reference for the pedigree tests: the additive relationship of two
// individuals by its recursive definition on string IDs, with no ordering step
// and no tabular sweep. a(x, x) = 1 + a(sire, dam) / 2; for x != y the one of
// greater generation depth (never an ancestor of the other) is replaced by its
// parents: a(x, y) = (a(x, sire_y) + a(x, dam_y)) / 2; unknown parents give 0.
#include <Eigen/Dense>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quennix {

namespace pedref {

struct Parents {
    std::string sire, dam;  // "" = unknown
};

class RecursiveA {
public:
    explicit RecursiveA(std::map<std::string, Parents> parents) : parents_(std::move(parents)) {}

    double operator()(const std::string& x, const std::string& y) {
        if (x.empty() || y.empty()) return 0.0;
        const auto key = x < y ? std::make_pair(x, y) : std::make_pair(y, x);
        const auto hit = memo_.find(key);
        if (hit != memo_.end()) return hit->second;
        double value;
        if (x == y) {
            const Parents& p = parents_.at(x);
            value = 1.0 + 0.5 * (*this)(p.sire, p.dam);
        } else {
            const bool expand_y = depth(y) >= depth(x);
            const std::string& older = expand_y ? x : y;
            const Parents& p = parents_.at(expand_y ? y : x);
            value = 0.5 * ((*this)(older, p.sire) + (*this)(older, p.dam));
        }
        memo_[key] = value;
        return value;
    }

    Eigen::MatrixXd matrix(const std::vector<std::string>& order) {
        const auto n = static_cast<Eigen::Index>(order.size());
        Eigen::MatrixXd A(n, n);
        for (Eigen::Index i = 0; i < n; ++i)
            for (Eigen::Index j = 0; j < n; ++j) A(i, j) = (*this)(order[i], order[j]);
        return A;
    }

    // Inbreeding coefficient of x.
    double inbreeding(const std::string& x) { return (*this)(x, x) - 1.0; }

private:
    int depth(const std::string& x) {
        if (x.empty()) return -1;
        const auto hit = depth_.find(x);
        if (hit != depth_.end()) return hit->second;
        const Parents& p = parents_.at(x);
        const int d = 1 + std::max(depth(p.sire), depth(p.dam));
        depth_[x] = d;
        return d;
    }

    std::map<std::string, Parents> parents_;
    std::map<std::pair<std::string, std::string>, double> memo_;
    std::map<std::string, int> depth_;
};

// Henderson's A-inverse without inbreeding as the dense factor form T' D^-1 T:
// T = I less 1/2 for each known parent link (selfing puts both links on one
// parent), D^-1 = 1, 4/3 or 2 by the number of known parents. It equals the
// inverse of A when no parent is inbred.
inline Eigen::MatrixXd henderson_inverse(const std::map<std::string, Parents>& parents,
                                         const std::vector<std::string>& order) {
    const auto n = static_cast<Eigen::Index>(order.size());
    std::map<std::string, Eigen::Index> at;
    for (Eigen::Index i = 0; i < n; ++i) at[order[static_cast<std::size_t>(i)]] = i;
    Eigen::MatrixXd T = Eigen::MatrixXd::Identity(n, n);
    Eigen::VectorXd d_inv(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const Parents& p = parents.at(order[static_cast<std::size_t>(i)]);
        int known = 0;
        for (const std::string* parent : {&p.sire, &p.dam})
            if (!parent->empty()) {
                T(i, at.at(*parent)) -= 0.5;
                ++known;
            }
        d_inv(i) = known == 0 ? 1.0 : known == 1 ? 4.0 / 3.0 : 2.0;
    }
    return T.transpose() * d_inv.asDiagonal() * T;
}

// A random pedigree over overlapping generations, parents first: `founders`
// founders, then individuals whose sire and dam are drawn from the earlier males
// and females, each parent unknown with probability 1 / `unknown_one_in`. Matings
// between relatives, and so inbreeding, are common. Unknown parents are "0".
struct RandomRow {
    std::string id, sire, dam;
};
inline std::vector<RandomRow> random_pedigree(int n, int founders, int unknown_one_in, std::uint64_t seed,
                                              const std::string& prefix) {
    std::mt19937_64 rng(seed);
    std::vector<RandomRow> rows;
    std::vector<std::string> males, females;
    for (int i = 0; i < n; ++i) {
        RandomRow row{prefix + std::to_string(i), "0", "0"};
        if (i >= founders) {
            if (rng() % unknown_one_in != 0) row.sire = males[rng() % males.size()];
            if (rng() % unknown_one_in != 0) row.dam = females[rng() % females.size()];
        }
        (i % 2 == 0 ? males : females).push_back(row.id);
        rows.push_back(row);
    }
    return rows;
}

}  // namespace pedref

}  // namespace quennix
