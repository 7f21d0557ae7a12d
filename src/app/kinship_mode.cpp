#include "app/kinship_mode.h"

int run_kinship_mode(const RunOptions&, Logger&) {
    throw_mode_not_available("The relationship-matrix mode (--kinship)");
}
