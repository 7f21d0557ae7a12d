#pragma once
// The six help texts, all written to standard output (never to the run log).
#include <iostream>

namespace quennix {

void generalHelp(std::ostream& out = std::cout);
void kinshipHelp(std::ostream& out = std::cout);
void qcHelp(std::ostream& out = std::cout);
void remlHelp(std::ostream& out = std::cout);
void predictHelp(std::ostream& out = std::cout);
void bivarHelp(std::ostream& out = std::cout);

// All six in the order of a help request: general, relationship-matrix, QC,
// REML, prediction, two-trait.
void printAllHelp(std::ostream& out = std::cout);

}  // namespace quennix
