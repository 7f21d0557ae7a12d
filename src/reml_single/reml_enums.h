#pragma once
// Enumerations shared by the dense REML engines and the option parser.

// Step rule of the REML engines; each model accepts a subset and gives
// Default its own meaning.

namespace quennix {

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
