/*
 * Passes the QC settings to the PLINK filter, which does the whole job, inside
 * run_with_error_prefix, and returns 0 once the filter has returned.
 */
#include "app/qc_mode.h"

#include "core/errors.h"
#include "genotype/qc.h"

namespace quennix {

int run_qc_mode(const RunOptions& o, Logger& log) {
    return run_with_error_prefix("❎ QC Error: ", [&] {
        run_plink_qc_filter(o.bedfile, o.out, o.extract, o.exclude, o.keep, o.remove, o.maf, o.hwe, o.geno_rate,
                            o.indv_rate, o.ld_prune, o.threads, log);
        log << "\n😊 Genotype QC finished!\n" << std::flush;
        return 0;
    });
}

}  // namespace quennix
