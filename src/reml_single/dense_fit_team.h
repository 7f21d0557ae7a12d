#pragma once
// The threads of a dense fit: its factorisations and eigendecomposition are
// LAPACK calls made of many short multithreaded BLAS calls, each ending at a
// barrier, so on a machine whose cores are taken by other work the fit runs on
// as many threads as cores are idle (noted in the run log). Below
// DENSE_FIT_TEAM_MEASURED_FROM animals the fit takes too little time to repay
// the measurement and keeps the thread count.
#include <Eigen/Core>

#include <ostream>

#include "core/machine_load.h"
#include "numerics/single_threaded_blas.h"

namespace quennix {

constexpr Eigen::Index DENSE_FIT_TEAM_MEASURED_FROM = 2000;

inline PhaseThreads dense_fit_team(Eigen::Index animals, std::ostream& log) {
    PhaseThreads team = threads_for_busy_machine(animals >= DENSE_FIT_TEAM_MEASURED_FROM);
    log << smaller_team_line(team.threads(), team.replaced());
    return team;
}

}  // namespace quennix
