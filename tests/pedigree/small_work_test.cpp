// A tiny pedigree is read and turned into A, its inverse and the inbreeding
// without starting any OpenMP thread: on a busy machine each woken thread waits
// for a core, and thousands of tiny runs took minutes instead of a second.
#include <gtest/gtest.h>

#include <omp.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/run_log.h"
#include "pedigree/ainv.h"
#include "pedigree/genotyped_relationships.h"
#include "pedigree/inbreeding.h"
#include "pedigree/pedigree.h"
#include "pedigree/pedigree_rows.h"
#include "pedigree/relationship_matrix.h"
#include "pedigree/sparse_inverse_files.h"
#include "test_util.h"

namespace quennix {
namespace {

// Threads of this process.
std::size_t process_threads() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory();
    return n;
}

TEST(SmallWork, ANinePedigreeLinesOpenNoThreadTeam) {
    if (process_threads() != 1) GTEST_SKIP() << "threads already started by an earlier test of this process";
    const int before = omp_get_max_threads();
    omp_set_num_threads(8);
    testutil::TempDir dir;
    const std::string path = dir.file("ped.txt");
    testutil::write_file(path,
                         "id sire dam\ns1 0 0\nd1 0 0\nd2 NA 0\na1 s1 d1\na2 s1 d2\na3 a1 a2\na4 a1 d2\na5 a3 a4\n");
    Logger log(dir.file("ped.log"));
    const Pedigree pedigree = load_pedigree_from_file(path, log);
    const Eigen::MatrixXf A = build_relationship_matrix(pedigree);
    const OrderedPedigree ordered = read_ordered_pedigree(path);
    const std::vector<std::string> order = topo_order_ids(normalize_pedigree(read_pedigree_rows(path)));
    const SparseInverseF ainv = ainv_from_parent_positions(ordered.sire, ordered.dam);
    save_Ainv_bin_id(ainv, ordered.ids, dir.file("A"), log.console.out);
    const SparseMatrixWithIDs read_back = readSparseAinvBin(dir.file("A"), log.console.out);
    const std::vector<double> F = inbreeding_coefficients(ordered.sire, ordered.dam);
    const Eigen::MatrixXd among = relationships_among(ordered.sire, ordered.dam, {5, 6, 7});
    omp_set_num_threads(before);
    EXPECT_EQ(A.rows(), 8);
    EXPECT_EQ(order.size(), 8u);
    EXPECT_EQ(read_back.ids.size(), 8u);
    EXPECT_EQ(F.size(), 8u);
    EXPECT_EQ(among.rows(), 3);
    EXPECT_EQ(process_threads(), 1u);
}

}  // namespace
}  // namespace quennix
