#pragma once
// Enumerations shared by the dense REML engines and the option parser.

// Step rule of the REML engines; each model accepts a subset and gives
// Default its own meaning.

namespace quennix {

// The dense single-trait REML methods, by their --var-method numbers.
enum class DenseRemlMethod : int {
    Direct = 1,
    Cholesky = 2,
    Eigen = 3,
    LowRank = 4,
    PcgSlq = 5,
};

// The name of a method the user chose, as the log prints it.
inline const char* dense_reml_method_name(DenseRemlMethod method) {
    switch (method) {
        case DenseRemlMethod::Direct: return "direct";
        case DenseRemlMethod::Cholesky: return "cholesky";
        case DenseRemlMethod::Eigen: return "eigen-decomposition";
        case DenseRemlMethod::LowRank: return "low-rank";
        case DenseRemlMethod::PcgSlq: return "pcg_slq";
    }
    return "pcg_slq";
}

// The method's --var-method number, as messages print it.
inline int dense_reml_method_number(DenseRemlMethod method) { return static_cast<int>(method); }

enum StepMethod : int {
    STEP_DEFAULT = 0,
    STEP_LINE_SEARCH = 1,
    STEP_DOGLEG = 2,
    STEP_MULTI_TRY = 3,
    STEP_AI_HALVING = 4,
    STEP_GCTA_AI = 5,
};

// Storage and product precision of relationship matrices. REML scalars and small
// matrices stay double either way.
enum ComputePrecision : int {
    PRECISION_FLOAT64 = 0,
    PRECISION_FLOAT32 = 1,
};

enum DenseReliabilityMethod : int {
    DENSE_REL_AUTO = 0,
    DENSE_REL_SKIP = 1,
    DENSE_REL_FULL_MME = 2,
    DENSE_REL_OBSERVED_EXACT = 3,
};

}  // namespace quennix
