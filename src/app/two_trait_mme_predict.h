#pragma once
// The prediction stage of the sparse two-trait route (--two-traits --MME
// --predict), also run by the benchmarks on their own fits.
#include <string>
#include <vector>

#include "mme/mme_bivar_model.h"

namespace quennix {

class Logger;

// The BLUP at params (the traits' units) and its files <out_prefix>.beta,
// .anova and .ebv (with PEV and reliability columns when asked for and
// computable), committed as one set; then their list appended to the result
// file at results_path. Throws NumericalFailure "BLUP solve failed." and, for
// a file that cannot be written, an error naming it.
void predict_bivar_mme(const std::string& out_prefix, bool with_reliability, Logger& log, const SpMat& Ainv,
                       const std::vector<std::string>& ids, const DataPack2& pack, const Params2& params, CSolver& C,
                       const std::string& results_path);

}  // namespace quennix
