#include "app/qc_mode.h"

int run_qc_mode(const RunOptions&, Logger&) {
    throw_mode_not_available("Genotype QC (--QC)");
}
