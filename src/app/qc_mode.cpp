#include "app/qc_mode.h"

#include <iostream>
#include <stdexcept>

#include "genotype/qc.h"
#include "core/errors.h"

namespace quennix {

int run_qc_mode(const RunOptions& o, Logger& log) {
    try {
        run_plink_qc_filter(o.bedfile, o.out, o.extract, o.exclude, o.keep, o.remove, o.maf, o.hwe, o.geno_rate,
                            o.indv_rate, o.ld_prune, o.threads, log);
    } catch (const FatalInputError&) {
        throw;
    } catch (const std::exception& e) {
        log.stream.flush();
        std::cerr << "❎ QC Error: " << e.what() << std::endl;
        log.file << "❎ QC Error: " << e.what() << std::endl;
        return 1;
    }
    log << "\n😊 Genotype QC finished!\n" << std::flush;
    return 0;
}

}  // namespace quennix
