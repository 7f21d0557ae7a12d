// Writes a relationship matrix file (.bin/.id pair or text table) as a plain
// whitespace-separated n x n matrix in its own ID order, 9 significant digits,
// the kinship format GEMMA's -k reads. Used by dense_reml_methods_bench.sh so
// the peer runs on exactly the kinship quennix uses.
// Usage: kinship_to_text_matrix <kinship-prefix> <out.txt>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "genotype/kinship_read.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "Usage: " << argv[0] << " <kinship-prefix> <out.txt>\n";
        return 1;
    }
    try {
        const auto kinship = quennix::read_kinship_auto_float(std::cerr, argv[1]);
        const Eigen::MatrixXf& K = kinship.first;
        std::FILE* out = std::fopen(argv[2], "w");
        if (out == nullptr) throw std::runtime_error(std::string("cannot open ") + argv[2]);
        for (Eigen::Index i = 0; i < K.rows(); ++i) {
            for (Eigen::Index j = 0; j < K.cols(); ++j)
                std::fprintf(out, j == 0 ? "%.9g" : " %.9g", static_cast<double>(K(i, j)));
            std::fputc('\n', out);
        }
        if (std::fclose(out) != 0) throw std::runtime_error(std::string("cannot write ") + argv[2]);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
