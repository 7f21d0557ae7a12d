/*
 * Builds relationship matrices from a pedigree, from PLINK genotypes or from both, and writes them
 * under the output prefix. run_kinship_mode picks one route from the options; each route first
 * refuses outputs that would overwrite its inputs, then computes, then writes. Dense matrices go
 * through the common binary and text writers, sparse inverses through save_Ainv_bin_id. ID vectors
 * travel beside their matrices and give the row order, so a route that joins two matrices either
 * compares their IDs or hands both lists on.
 */
#include "app/kinship_mode.h"

#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/validation.h"
#include "genotype/bed_block.h"
#include "genotype/genomic_kernel.h"
#include "genotype/kinship_files.h"
#include "numerics/single_threaded_blas.h"
#include "pedigree/ainv.h"
#include "pedigree/genotyped_relationships.h"
#include "pedigree/pedigree.h"
#include "pedigree/pedigree_rows.h"
#include "pedigree/relationship_matrix.h"
#include "pedigree/single_step_h.h"
#include "pedigree/single_step_hinv.h"
#include "pedigree/sparse_inverse_files.h"

namespace quennix {

namespace {

StreamKinshipConfig kinship_config(const RunOptions& o) {
    StreamKinshipConfig config;
    config.block_size = o.block_size;
    config.threads = o.threads;
    config.blas_threads = 1;  // genomic_kernel holds the BLAS on one thread
    config.blas_accum = o.blas_accum;
    return config;
}

// A genomic kernel from the PLINK set, built with the BLAS on one thread so that
// its tiles spread over the OpenMP threads and its bytes do not depend on --threads.
Eigen::MatrixXf genomic_kernel(const RunOptions& o, Logger& log, int method, int kernel,
                               std::vector<std::string>& ids) {
    // The guard needs a name: it then lives until the return value has been computed. An unnamed
    // temporary would be destroyed at the end of its own statement, before the kernel is built.
    const SingleThreadedBlas tiles_on_openmp;
    return compute_kernel_from_plink(o.bedfile, kinship_config(o), log, method, o.kin_lambda, kernel, ids);
}

// One kernel of the dominance/epistasis set under base: the binary pair alone with
// --kin-bin (followed by `binary_note` in the log), else the pair and, with
// --also-text, the text table.
void write_kernel(const RunOptions& o, Logger& log, const Eigen::MatrixXf& K, const std::vector<std::string>& ids,
                  const std::string& base, const std::string& binary_note) {
    if (o.kin_bin) {
        WriteGRMBin(base, K, ids, log.console.out);
        log << binary_note << base << "\n";
    } else {
        write_kinship_smart(K, ids, base, o.also_text, log.console);
    }
}

// The common writer of a single relationship matrix under the output prefix.
void write_single_matrix(const RunOptions& o, Logger& log, const Eigen::MatrixXf& K,
                         const std::vector<std::string>& ids) {
    if (o.kin_bin) {
        WriteGRMBin(o.out, K, ids, log.console.out);
        log << "👏 Kinship matrix written to binary files.\n";
    } else {
        write_kinship_smart(K, ids, o.out, o.also_text, log.console);
        log.console.err << "\n👏 Kinship saved: " << o.out << ".bin &" << o.out << ".id\n"
                        << "   (Add --also-text flag to generate .txt too)\n";
    }
    log << "\n😊 All finished!\n" << std::endl;
}

// The files the common writer produces under `base`.
std::vector<std::string> matrix_outputs(const RunOptions& o, const std::string& base) {
    // This list has to mirror what the two writers above produce, because the overwrite check sees
    // only these paths. The text table counts only without --kin-bin, since that branch does not
    // look at also_text. Base "run.A" with text gives run.A.bin, run.A.id and run.A.txt.
    std::vector<std::string> outputs = {base + ".bin", base + ".id"};
    if (!o.kin_bin && o.also_text) outputs.push_back(base + ".txt");
    return outputs;
}

std::vector<std::string> single_matrix_outputs(const RunOptions& o) { return matrix_outputs(o, o.out); }

// The files of the genomic routes: one matrix, or the .A/.D/.AA/.AD/.DD set.
std::vector<std::string> genomic_outputs(const RunOptions& o) {
    // The additive kernel takes the bare prefix when it is the only one, and the suffix .A as soon
    // as another is wanted. Prefix "run" with dom and epi_aa, without text, gives the .bin and .id
    // pairs of run.A, run.D and run.AA. The condition must stay the same as the one in
    // run_genomic_kernels, or the check would guard the wrong names.
    if (!o.dom && !o.epi_aa && !o.epi_ad && !o.epi_dd) return single_matrix_outputs(o);
    std::vector<std::string> outputs;
    const std::pair<bool, const char*> kernels[] = {
        {true, ".A"}, {o.dom, ".D"}, {o.epi_aa, ".AA"}, {o.epi_ad, ".AD"}, {o.epi_dd, ".DD"}};
    for (const auto& [wanted, suffix] : kernels)
        if (wanted)
            for (const std::string& path : matrix_outputs(o, o.out + suffix)) outputs.push_back(path);
    return outputs;
}

// A is a dense float matrix over the whole pedigree, at 4 bytes an entry, so 50,000 individuals
// take about 10 GB.
void run_pedigree_A(const RunOptions& o, Logger& log) {
    refuse_overwriting_inputs(o, single_matrix_outputs(o));
    const Pedigree pedigree = load_pedigree_from_file(o.pedigree, log);
    log << "👉 Calculating pedigree relationship matrix.\n";
    const Eigen::MatrixXf A = build_relationship_matrix(pedigree);
    write_single_matrix(o, log, A, pedigree.ids);
}

// The sparse-route pedigree, read once, with its A-inverse.
struct PedigreeWithAinv {
    OrderedPedigree pedigree;
    SparseInverseF ainv;
};

// The parents go in as positions in the ordered pedigree, not as names, so the rows of the inverse
// have a meaning only together with built.pedigree.ids. Returning both in one struct keeps them
// paired.
PedigreeWithAinv ainv_from_pedigree_file(const std::string& path, std::ostream& out) {
    PedigreeWithAinv built;
    built.pedigree = read_ordered_pedigree(path);
    built.ainv = ainv_from_parent_positions(built.pedigree.sire, built.pedigree.dam);
    print_ainv_built(built.ainv, out);
    return built;
}

void run_pedigree_Ainv(const RunOptions& o, Logger& log) {
    // The .inv part keeps these names apart from the .bin and .id of a dense matrix, so both can
    // share one prefix.
    refuse_overwriting_inputs(o, {o.out + ".inv.bin", o.out + ".inv.id"});
    log << "========== Build Ainv from pedigree ==========\n";
    const PedigreeWithAinv built = ainv_from_pedigree_file(o.pedigree, log.console.out);
    save_Ainv_bin_id(built.ainv, built.pedigree.ids, o.out, log.console.out);
    log << "😊 All finished!\n";
}

// K_A is built on every call, since it is either the result or a factor. K_D is built when it is
// to be written or when AD or DD needs it: with epi_ad alone, K_D is computed and used, but only
// .A and .AD are written. K_A and K_D stay in memory until the last product is done.
void run_genomic_kernels(const RunOptions& o, Logger& log) {
    refuse_overwriting_inputs(o, genomic_outputs(o));
    std::vector<std::string> ids;
    const Eigen::MatrixXf K_A = genomic_kernel(o, log, o.kin_method, KERNEL_ADDITIVE, ids);
    log_kernel_summary(K_A, "K_A", log);

    if (!o.dom && !o.epi_aa && !o.epi_ad && !o.epi_dd) {
        write_single_matrix(o, log, K_A, ids);
        return;
    }

    Eigen::MatrixXf K_D;
    if (o.dom || o.epi_ad || o.epi_dd) {
        std::vector<std::string> dom_ids;
        K_D = genomic_kernel(o, log, o.dom_method, KERNEL_DOMINANCE, dom_ids);
        // The epistasis kernels are entrywise products, so entry (i, j) of K_A and of K_D must
        // belong to the same two individuals. Equal counts are not enough; the order must match
        // too. After this check the IDs of K_A serve for every file.
        if (dom_ids.size() != ids.size()) throw std::runtime_error("K_A and K_D ID sizes do not match");
        if (dom_ids != ids) throw std::runtime_error("K_A and K_D IDs are not in the same order");
        log_kernel_summary(K_D, "K_D", log);
    }

    write_kernel(o, log, K_A, ids, o.out + ".A", "👏 Additive kernel written to binary files: ");
    if (o.dom) write_kernel(o, log, K_D, ids, o.out + ".D", "👏 Dominance kernel written to binary files: ");

    // Each product is written and released before the next is formed.
    if (o.epi_aa) {
        const Eigen::MatrixXf K_AA = compute_hadamard_epistasis(K_A, K_A, "AA", log);
        log_kernel_summary(K_AA, "K_AA", log);
        write_kernel(o, log, K_AA, ids, o.out + ".AA", "👏 AA kernel written to binary files: ");
    }
    if (o.epi_ad) {
        // The condition that builds K_D already covers this case. The test stops a later change to
        // that condition, or a kernel without rows, from reaching the product.
        if (K_D.size() == 0) throw std::runtime_error("K_AD requires K_D, but dominance kernel was not constructed");
        const Eigen::MatrixXf K_AD = compute_hadamard_epistasis(K_A, K_D, "AD", log);
        log_kernel_summary(K_AD, "K_AD", log);
        write_kernel(o, log, K_AD, ids, o.out + ".AD", "👏 AD kernel written to binary files: ");
    }
    if (o.epi_dd) {
        if (K_D.size() == 0) throw std::runtime_error("K_DD requires K_D, but dominance kernel was not constructed");
        const Eigen::MatrixXf K_DD = compute_hadamard_epistasis(K_D, K_D, "DD", log);
        log_kernel_summary(K_DD, "K_DD", log);
        write_kernel(o, log, K_DD, ids, o.out + ".DD", "👏 DD kernel written to binary files: ");
    }
    log << "\n😊 All genomic kernels finished!\n" << std::endl;
}

// Single-step H of every pedigree individual from A and the additive G.
void run_single_step_h(const RunOptions& o, Logger& log) {
    refuse_overwriting_inputs(o, single_matrix_outputs(o));
    const Pedigree pedigree = load_pedigree_from_file(o.pedigree, log);
    log << "👉 Calculating pedigree relationship matrix.\n";
    const Eigen::MatrixXf A = build_relationship_matrix(pedigree);
    std::vector<std::string> geno_ids;
    const Eigen::MatrixXf G = genomic_kernel(o, log, o.kin_method, KERNEL_ADDITIVE, geno_ids);
    log << "👉 Calculating H matrix ...\n";
    // A covers the pedigree and G only the genotyped individuals, so each matrix comes with its
    // own ID list. The writer gets H.ids, the order that belongs to the returned matrix, and not
    // pedigree.ids.
    const MatrixWithIDs H = Hkin(A, G, pedigree.ids, geno_ids, o.kin_tau, o.kin_omega, log.stream);
    write_single_matrix(o, log, H.matrix, H.ids);
}

// Sparse single-step H-inverse from one reading of the pedigree: its A-inverse,
// and the relationships among the genotyped animals from the same parents
// (never a matrix over the whole pedigree).
void run_single_step_Hinv(const RunOptions& o, Logger& log) {
    refuse_overwriting_inputs(o, {o.out + ".inv.bin", o.out + ".inv.id"});
    log << "========== Build Ainv from pedigree ==========\n";
    const PedigreeWithAinv built = ainv_from_pedigree_file(o.pedigree, log.console.out);
    std::vector<std::string> geno_ids;
    Eigen::MatrixXf G = genomic_kernel(o, log, o.kin_method, KERNEL_ADDITIVE, geno_ids);
    log << "👉 Calculating A22 from pedigree relationship matrix.\n";
    // The size follows the genotyped animals and not the pedigree: 5,000 of them give a 5,000 by
    // 5,000 double matrix, 200 MB, however many ancestors the pedigree holds.
    Eigen::MatrixXd A22 = relationships_among(built.pedigree.sire, built.pedigree.dam,
                                              genotyped_positions(built.pedigree.ids, geno_ids));
    // A22 and G are handed over with std::move, which is why neither is const; treat both as spent
    // after this call.
    const SparseMatrixWithIDsF hinv =
        Hinv_from_existing_A_and_Ainv(built.ainv, built.pedigree.ids, std::move(A22), std::move(G), geno_ids,
                                      static_cast<float>(o.kin_tau), static_cast<float>(o.kin_omega),
                                      HINV_BLEND_WEIGHT, HINV_RIDGE, &log.stream);
    save_Ainv_bin_id(hinv.matrix, hinv.ids, o.out, log.console.out);
    log << "😊 All finished!\n";
}

}  // namespace

// The order of the tests decides the route. The H-inverse is tested before the genotype file
// because it uses genotypes as well; the other way round, a run with both would end in the dense
// H. Failures leave as exceptions, so a return is 0.
int run_kinship_mode(const RunOptions& options, Logger& log) {
    if (options.pedigree_given) {
        if (options.ainv)
            run_pedigree_Ainv(options, log);
        else if (options.hinv)
            run_single_step_Hinv(options, log);
        else if (options.bedfile_given)
            run_single_step_h(options, log);
        else
            run_pedigree_A(options, log);
        return 0;
    }
    // The H-inverse starts from the A-inverse of a pedigree, so without one it is refused here and
    // does not fall through to the genomic kernels.
    if (options.hinv) throw std::runtime_error("Invalid option combination. Please check flags.");
    run_genomic_kernels(options, log);
    return 0;
}

}  // namespace quennix
