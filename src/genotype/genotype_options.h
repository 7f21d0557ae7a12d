#pragma once
// Option records of the genotype QC and kinship modes, filled by the command-line
// parser and read unchanged by the QC filter and the kernel builders.


namespace quennix {

enum LdPruneMode : int {
    LD_PRUNE_NONE = 0,
    LD_PRUNE_KB = 1,    // window in kilobases
    LD_PRUNE_SNPS = 2,  // window in SNPs
};

// Plain record without constructor; only the fields of the chosen mode are filled.
struct QCLdPruneSpec {
    int mode;           // an LdPruneMode value
    double window_kb;   // mode 1
    int window_snps;    // mode 2
    int step;           // SNPs by which the window moves
    double r2;          // r-squared threshold
};

// How blocks of the streaming kernel build are accumulated.
enum BlasAccumMode : int {
    BLAS_ACCUM_AUTO = 0,
    BLAS_ACCUM_SSYRK = 1,
    BLAS_ACCUM_SGEMM = 2,
};

}  // namespace quennix
