/*
 * Writes the program's help texts, one function per topic, onto a stream the caller supplies. A
 * small writer lays out the option lists at a column chosen per text, while usage blocks and
 * longer examples go straight to the same stream, so the order of statements is the order of the
 * printed lines. The stream is the only thing the functions share, and two small helpers supply
 * the option blocks that the REML and two-trait texts have in common. Defaults, limits and option
 * names are plain literals here, so a change in the program's behaviour has to be copied into the
 * text by hand.
 */
#include "app/help.h"

#include <initializer_list>
#include <string>

namespace quennix {

namespace {

// Writes option lines with their descriptions starting at a fixed column of the
// text (1-based), continuation lines indented to the same column.
class HelpWriter {
public:
    // The column is 1-based and the indent is the number of characters before it: column 28 gives
    // an indent of 27. It must be at least 1, because the subtraction is unsigned and 0 would wrap
    // to a huge indent.
    HelpWriter(std::ostream& out, std::size_t description_column)
        : out_(out), indent_(description_column - 1) {}

    // Adds the newline itself, so callers pass text without one; with no argument it gives a blank
    // line. Nothing is buffered in the writer, which is why these calls can be mixed freely with
    // direct writes to the stream.
    void line(const std::string& text = "") { out_ << text << "\n"; }

    // Each string of the description becomes one output line. A newline inside a string would
    // restart at the left margin, so wrapped text is passed as several strings. Without a
    // description the option stands alone, with no trailing blanks.
    void option(const std::string& option, std::initializer_list<const char*> description = {}) {
        std::string head = "  " + option;
        if (description.size() == 0) {
            line(head);
            return;
        }
        if (head.size() + 1 > indent_) {
            line(head);  // too long to share a line with its description
            head.clear();
        }
        // The unsigned subtraction can't wrap: a head that reaches this point is either shorter
        // than the indent or was just emptied. An emptied head becomes pure indent, so the first
        // description line then looks like a continuation line. The length is counted in bytes, so
        // option names need to stay ASCII for the columns to line up.
        head.append(indent_ - head.size(), ' ');
        bool first = true;
        for (const char* text : description) {
            // Only the first line carries the option. Later ones get a fresh run of blanks of the
            // same width, which keeps all the description lines on one column.
            line((first ? head : std::string(indent_, ' ')) + text);
            first = false;
        }
    }

    // A choice under the option above, two blanks further in than its description.
    void choice(const std::string& text) { line(std::string(indent_ + 2, ' ') + text); }

private:
    // A reference, not a copy: the caller's stream must outlive the writer. The help functions
    // meet this by making the writer a local variable.
    std::ostream& out_;
    // Number of characters before the description column. Both the padding and the test for a head
    // that is too long use it, so the two can't disagree.
    std::size_t indent_;
};

// The trace-mode choices, shared by the REML and the two-trait helps.
void trace_mode_option(HelpWriter& w) {
    // The writer comes from the caller, so the block takes on that text's column. It has to end
    // with the choices of this option, because the REML help adds further choice lines right after
    // the call and they would otherwise appear under a different option.
    w.option("--trace-mode <mode>", {"Trace estimation of the MME REML score:"});
    w.choice("hutch : Hutchinson stochastic trace");
    w.choice("fdiff : finite-difference numeric score");
    w.choice("exact : exact MME column-solve trace");
    w.choice("default = hutch");
}

// Keeps the solver settings and their defaults in one place, so the REML and two-trait helps print
// the same values. --normalize is part of the block too, although it concerns the scaling of the
// matrix rather than the iterations. The longest head here is 25 characters, so a caller's column
// below 27 would push it onto its own line.
void mme_pcg_options(HelpWriter& w) {
    w.option("--mme-pcg-maxit <int>", {"Max PCG iterations for MME solves (default: 600)"});
    w.option("--mme-pcg-tol <num>", {"Relative PCG tolerance (default: 1e-6)"});
    w.option("--mme-pcg-probes <int>", {"Probes of the stochastic log-determinant (default: 12)"});
    w.option("--mme-pcg-lanczos <int>", {"Lanczos steps per probe (default: 20)"});
    w.option("--normalize", {"Normalise the sparse inverse by the mean diagonal of its matrix"});
}

}  // namespace

// Column 20 suits the short mode names: the longest head, "  --two-traits", has 14 characters and
// is followed by 5 blanks. An option of more than 16 characters would no longer fit beside its
// description. The text isn't flushed here; that is left to the caller or the stream.
void generalHelp(std::ostream& out) {
    HelpWriter w(out, 20);
    out << "\n================ Quennix Help ================\n";
    out << "Usage:\n"
        << "  Quennix <mode> [options]\n\n";
    w.line("Main modes:");
    w.option("--kinship", {"Build relationship matrix / inverse matrix"});
    w.option("--QC", {"Filter PLINK genotype data and write new .bed/.bim/.fam files"});
    w.option("--prune", {"Alias of --QC for PLINK-style LD pruning"});
    w.option("--reml", {"Estimate variance components / heritability"});
    w.option("--predict", {"Predict breeding values (EBV)"});
    w.option("--two-traits", {"Perform bivariate REML / genetic correlation analysis"});
    // The examples are written directly because they need their own layout rather than the option
    // column. The doubled backslash in the last one prints as a single backslash at the end of the
    // line, so the two-line command can be pasted into a shell as it stands.
    out << "\nQuick examples:\n"
        << "  1) Build genomic relationship matrix (G):\n"
        << "     Quennix --kinship --bedfile data_prefix --out G\n\n"
        << "  2) Build pedigree relationship matrix (A):\n"
        << "     Quennix --kinship --pedigree ped.txt --out A\n\n"
        << "  3) Build inverse pedigree matrix (Ainv):\n"
        << "     Quennix --kinship --pedigree ped.txt --Ainv --out Ainv_full\n\n"
        << "  4) Build inverse H matrix (Hinv):\n"
        << "     Quennix --kinship --bedfile data_prefix --pedigree ped.txt --Hinv --out Hinv_full\n\n"
        << "  5) Genotype QC / PLINK BED filtering:\n"
        << "     Quennix --QC --bedfile data_prefix --maf 0.05 --geno-rate 0.95 --out data_qc\n\n"
        << "  6) Univariate REML with dense kinship:\n"
        << "     Quennix --reml --kin-file G.bin --phefile pheno.txt --phe-pos 2 --out uni\n\n"
        << "  7) Univariate REML with sparse Ainv/Hinv (MME mode):\n"
        << "     Quennix --reml --MME --kin-file Ainv_full --phefile pheno.txt --phe-pos 2 --out uni_mme\n\n"
        << "  8) Predict EBV:\n"
        << "     Quennix --predict --reml --kin-file G.bin --phefile pheno.txt --phe-pos 2 --out ebv\n\n"
        << "  9) Bivariate REML:\n"
        << "     Quennix --two-traits --kin-file G.bin --phefile pheno.txt \\\n"
        << "             --phe-pos1 2 --phe-pos2 3 --out bi\n\n";
    w.line("Detailed help sections:");
    w.option("--help", {"Show this help message"});
    w.line();
    w.line(std::string(56, '='));
}

// Column 27 leaves room for the longest option, "--kin-lambda <number>", whose head of 23
// characters is followed by 3 blanks. A longer option still prints correctly but moves its
// description to the next line.
void kinshipHelp(std::ostream& out) {
    HelpWriter w(out, 27);
    out << "\n👪 Build relationship matrix / inverse matrix\n";
    out << "Usage:\n"
        << "  Quennix --kinship [options]\n\n";
    w.line("Input options:");
    w.option("--bedfile <prefix>", {"Prefix of PLINK binary genotype files (.bed/.bim/.fam)"});
    w.option("--pedigree <file>", {"Pedigree file with 3 columns: ID Sire Dam"});
    w.line();
    // The commands show how the inputs select the matrix: genotypes alone give G, a pedigree alone
    // gives A, and both together give H. The inverse forms use the pedigree inputs plus --Ainv or
    // --Hinv. The lines carry their own leading blanks, since they aren't option entries.
    w.line("Modes:");
    w.line("  G matrix:");
    w.line("    Quennix --kinship --bedfile data_prefix --out G");
    w.line("  A matrix:");
    w.line("    Quennix --kinship --pedigree ped.txt --out A");
    w.line("  Ainv matrix:");
    w.line("    Quennix --kinship --pedigree ped.txt --Ainv --out Ainv_full");
    w.line("  H matrix:");
    w.line("    Quennix --kinship --bedfile data_prefix --pedigree ped.txt --out H");
    w.line("  Hinv matrix:");
    w.line("    Quennix --kinship --bedfile data_prefix --pedigree ped.txt --Hinv --out Hinv_full");
    w.line();
    w.line("Options:");
    w.option("--Ainv", {"Build the sparse inverse pedigree relationship matrix (needs --pedigree)"});
    w.option("--Hinv", {"Build the sparse inverse single-step matrix (needs --pedigree and --bedfile)"});
    w.option("--kin-method <int>", {"Genomic kernel method (default: 0)"});
    w.option("--kin-lambda <number>", {"Weighting exponent lambda of methods 1 and 2 (default: 1)"});
    w.line();
    w.line("Kinship method choices for PLINK --bedfile:");
    // Method 0 divides by one sum over the SNPs, whereas methods 1 and 2 scale each SNP before
    // averaging. For allele frequencies 0.5 and 0.1 the terms 2p(1-p) are 0.5 and 0.18: method 0
    // divides by 0.68, while method 1 with lambda 1 divides the first product by 0.5 and the
    // second by 0.18, giving the rarer allele more weight. Lambda 0 would make both divisors 1.
    w.line("    0  = VanRaden additive GRM: Z Z' / sum(2p(1-p)); default and recommended general choice");
    w.line("    1  = Allele-frequency weighted GRM: average Z_j Z_j' / [2p_j(1-p_j)]^lambda");
    w.line("    2  = Empirical-variance weighted GRM: average Z_j Z_j' / Var(genotype_j)^lambda");
    // The codes 30, 31 and 32 are the digit 3 followed by the base method, so a new base method
    // affects this part of the list as well. Dividing by the square roots of the two diagonal
    // entries is what brings the diagonal to 1.
    w.line("    30 = Cosine-normalized method 0: method 0 followed by diagonal normalization");
    w.line("    31 = Cosine-normalized method 1");
    w.line("    32 = Cosine-normalized method 2");
    // Ends with a blank line of its own, which separates the method list from the options that
    // continue below it.
    out << "  Recommendation: start with 0; use 1 for standardized/GCTA-like SNP scaling;\n"
        << "                  use 30/31/32 when a correlation-like GRM with diagonal near 1 is desired.\n\n";
    w.option("--dom", {"Also build the dominance kernel"});
    w.option("--dom-method <int>", {"Dominance kernel variant (default: 1)"});
    w.option("--epi-aa", {"Build AA epistasis matrix from K_A o K_A"});
    w.option("--epi-ad", {"Build AD epistasis matrix from K_A o K_D"});
    w.option("--epi-dd", {"Build DD epistasis matrix from K_D o K_D"});
    w.option("--kin-tau <number>", {"Tau scaling factor for G22 in H/Hinv (default: 1)"});
    w.option("--kin-omega <number>", {"Omega scaling factor for A22 in H/Hinv (default: 1)"});
    w.option("--block-size <int>", {"SNPs per block of the streaming kernel build (default: automatic)"});
    w.option("--blas-accum <mode>", {"auto, ssyrk, sgemm (default: auto)"});
    w.option("--threads <int>", {"Number of CPU threads (default: 1)"});
    w.option("--kin-bin", {"Write the dense matrix in binary form only (.bin/.id)"});
    w.option("--also-text", {"Also write the dense matrix in text form (.txt)"});
    w.option("--out <prefix>", {"Output prefix (default: Results)"});
    w.line();
    w.line("Output:");
    w.line("  Dense matrix:");
    w.line("    <prefix>.bin / <prefix>.id   or   <prefix>.txt");
    w.line("  Sparse inverse matrix:");
    w.line("    <prefix>.bin / <prefix>.id");
}

// Column 25 fits the filter options but not the two pruning options with three arguments. Those
// print on a line of their own, with the description starting on the next line at the same column
// as the others.
void qcHelp(std::ostream& out) {
    HelpWriter w(out, 25);
    out << "\n🔧 Genotype QC / PLINK BED filter\n";
    out << "Usage:\n"
        << "  Quennix --QC --bedfile <prefix> --out <prefix> [options]\n"
        << "  Quennix --prune --bedfile <prefix> --out <prefix> [options]\n"
        << "  Quennix --filter-bed --bedfile <prefix> --out <prefix> [options]\n\n";
    out << "Description:\n"
        << "  Filter genotype data by sample/SNP QC rules and optionally run PLINK-style\n"
        << "  LD pruning, then output new PLINK binary files (.bed/.bim/.fam).\n"
        << "  No association or REML analysis is performed.\n\n";
    w.line("Required options:");
    w.option("--bedfile <prefix>", {"Prefix of the input PLINK files (.bed/.bim/.fam)"});
    w.option("--out <prefix>", {"Prefix of the filtered PLINK files"});
    w.line();
    w.line("Filtering options:");
    w.option("--extract <file>", {"Keep only the SNPs listed in the file"});
    w.option("--exclude <file>", {"Remove the SNPs listed in the file"});
    w.option("--keep <file>", {"Keep only the samples listed in the file"});
    w.option("--remove <file>", {"Remove the samples listed in the file"});
    w.option("--maf <val>", {"Min MAF threshold for SNPs (0~0.5, default: no filter)"});
    w.option("--hwe <val>", {"Min HWE exact-test p-value for SNPs (0~1, default: no filter)"});
    // The threshold is a call rate, not a missing rate. A value of 0.95 allows at most 5% missing
    // calls, so a SNP typed on 1000 samples may lack 50 of them. The sample filter below reads the
    // same way, across SNPs instead of samples.
    w.option("--geno-rate <val>", {"Min SNP call/detection rate (0~1; missing <= 1-val)"});
    w.option("--indv-rate <val>", {"Min individual/sample call rate (0~1; missing <= 1-val)"});
    // The three values are window, step and r2 in that order. This option and the next differ in
    // the unit of the window, kilobases here and a number of SNPs there, so the same 50 describes
    // different windows.
    w.option("--indep-pairwise-kb <win_kb> <step> <r2>",
             {"LD pruning in a window of kilobases", "e.g. --indep-pairwise-kb 50 5 0.5"});
    w.option("--indep-pairwise-count <win> <step> <r2>",
             {"LD pruning in a window of SNPs", "e.g. --indep-pairwise-count 50 5 0.5"});
    w.option("--threads <int>", {"Number of CPU threads for QC scans"});
    w.line();
    w.line("Output files:");
    w.line("  <prefix>.bed");
    w.line("  <prefix>.bim");
    w.line("  <prefix>.fam");
    w.line("  <prefix>.log");
    w.line();
    w.line("Examples:");
    w.line("  Quennix --QC --bedfile data --keep samples.txt --out data_keep");
    w.line("  Quennix --QC --bedfile data --maf 0.05 --geno-rate 0.95 --indv-rate 0.9 --out data_qc");
    w.line("  Quennix --QC --bedfile data --maf 0.05 --indep-pairwise-kb 50 5 0.5 --out data_pruned");
    w.line("  Quennix --prune --bedfile data --indep-pairwise-count 50 5 0.5 --out data_pruned");
}

// The longest of the texts, grouped as required input, matrix source, covariates, estimation,
// sparse equations and general options. Several heads exceed the 26 characters that fit before
// column 28 and so take their own line; this is expected and doesn't disturb the alignment of the
// rest.
void remlHelp(std::ostream& out) {
    HelpWriter w(out, 28);
    out << "\n🔁 Perform REML analysis\n";
    out << "Usage:\n"
        << "  Quennix --reml [options]\n\n";
    w.line("Required options:");
    w.option("--phefile <file>", {"Phenotype file (tab-separated, column 1 = ID)"});
    w.option("--phe-pos <int>", {"Phenotype column position (1-based)"});
    w.line();
    w.line("Relationship matrix input (choose one):");
    w.option("--kin-file <file>", {"Dense kinship file prefix or text file; accepts one matrix only"});
    w.option("--multi-kins <files>", {"Comma-separated kinship files for multi-component REML"});
    w.option("--MME --kin-file <file>", {"Sparse Ainv/Hinv prefix for MME-based REML"});
    w.line();
    w.line("Covariates:");
    w.option("--covar-pos <list>", {"Factor covariate columns, comma-separated (1-based)"});
    w.option("--qcovar-pos <list>", {"Quantitative covariate columns, comma-separated (1-based)"});
    w.line();
    w.line("Variance estimation options:");
    w.option("--var-method <method>", {"Single-kernel variance estimation method:"});
    w.choice("1 / direct     = Direct inversion");
    w.choice("2 / cholesky   = Cholesky decomposition");
    w.choice("3 / eigen      = Eigen-decomposition");
    w.choice("4 / lowrank    = Low-rank approximation");
    w.choice("5 / pcg_slq    = PCG + SLQ (default)");
    // The last two choice lines are one sentence about precedence, split by hand to keep the width
    // down. They aren't further methods, so new methods belong above them.
    w.option("--multi-var-method <method>", {"Multi-component REML method (--multi-kins):"});
    w.choice("pcg-slq              = matrix-free PCG-SLQ (default for --multi-kins)");
    w.choice("exact-ai / cholesky  = dense exact AI-REML reference path");
    w.choice("lowrank              = low-rank kernels with Woodbury AI-REML");
    w.choice("With --multi-kins this option is preferred; --var-method is read as a");
    w.choice("compatibility alias only when this option is omitted.");
    w.option("--lowrank-ratio <num>", {"Target variance ratio of the low-rank method (default: 0.95)"});
    w.option("--lowrank-maxrank <int>", {"Maximum rank of the low-rank method (default: 800)"});
    w.option("--probe-dist <mode>", {"rademacher | gaussian (default: rademacher)"});
    w.option("--probe-seed <int>", {"Seed of the random probes (default: 20260422)"});
    // The first string lists the accepted values and the rest qualify it. The single-precision
    // default applies to the relationship matrices, not to the REML scalars, and the text says so
    // because the option name alone doesn't.
    w.option("--compute-precision <mode>",
             {"float32 | float64 (default: float32)",
              "Relationship matrices are stored and multiplied in this precision;",
              "REML scalars and small matrices stay in double precision.",
              "Aliases: --precision, --kernel-precision"});
    w.option("--dense-reliability-method <mode>", {"auto | skip | full-mme | observed-exact"});
    w.option("--reliability-block-size <int>", {"Block size of the dense reliability (default: 256)"});
    w.option("--he / --he-regression", {"Haseman-Elston regression instead of REML"});
    w.option("--he-max-pairs <int>", {"Maximum pairs sampled by HE regression (default: 100000)"});
    w.option("--repeatability", {"Repeatability model (genetic + permanent environment)"});
    w.option("--test-day", {"Test-day repeatability model"});
    w.option("--htd-col <int>", {"Herd-test-day column for --test-day (1-based)"});
    w.option("--dim-col <int>", {"Days-in-milk column for --test-day (1-based)"});
    w.option("--rr-order <int>",
             {"Legendre order 1-3 of the random-regression test-day model",
              "Dense: exact AI-REML (or matrix-free with --var-method pcg_slq)",
              "MME: sparse random regression with --MME"});
    // Cut points are inclusive upper bounds, and k of them give k + 1 classes. With 30,60,120, day
    // 30 falls in the first class, day 31 in the second, day 120 in the third and day 121 in the
    // fourth.
    w.option("--resid-class-breaks <list>",
             {"DIM cut points of the residual classes",
              "e.g. 30,60,120 gives 4 residual classes: <=30, (30,60], (60,120], >120"});
    w.option("--maternal-env", {"Maternal environment model (requires --dam-col)"});
    w.option("--maternal-genetic", {"Correlated direct and maternal genetic model (requires --dam-col)"});
    w.option("--dam-col <int>", {"Dam ID column for the maternal models (1-based)"});
    w.option("--snp-effect", {"SNP effects after REML/HE (requires --bedfile)"});
    w.option("--max-iter <int>", {"Maximum REML iterations (default: 30)"});
    w.line();
    w.line("MME / sparse inverse options:");
    w.option("--MME", {"REML on the sparse mixed-model equations"});
    // The three choice lines after this call continue the list that the helper opened. They stay
    // outside it because the note on random regression belongs to this text and not to the
    // two-trait help.
    trace_mode_option(w);
    w.choice("note: sparse RR-TDM may auto-downgrade the default hutch");
    w.choice("to fdiff on small systems; an explicit --trace-mode is");
    w.choice("always kept");
    w.option("--mme-solver <mode>", {"Linear solver of the MME:"});
    w.choice("auto : by problem size");
    w.choice("ldlt : sparse direct LDLT");
    w.choice("pcg  : matrix-free preconditioned conjugate gradients");
    w.choice("default = auto");
    // The limit of 30000 and the condition N_all >> M_used are stated again in the note at the end
    // of this section, so both places have to change together.
    w.option("--mme-reml-mode <mode>",
             {"auto | full | observed-only",
              "auto tries observed-only A22 REML first when N_all >> M_used and M_used <= 30000",
              "(default: auto)"});
    mme_pcg_options(w);
    w.option("--hutch-score <int>",
             {"Minimum / initial Hutchinson probes (default: 48);",
              "dense and sparse random regression use it as the adaptive probe floor"});
    w.option("--step-method <method>", {"default | line-search | dogleg | multi-try | ai-halving | gcta-ai"});
    // Written directly with its indent typed into the literal. Unlike the entries around it, this
    // line doesn't move when the column of the writer is changed.
    out << "                           Availability is model-specific; unsupported overrides are rejected.\n";
    w.option("--step0 <num>", {"Initial line-search step size (default: 1.0)"});
    w.line();
    out << "  Note: in single-trait MME REML, Quennix can estimate variance components on\n"
        << "        observed-only A22 and then reuse them for full Ainv BLUP. The auto trigger\n"
        << "        currently requires N_all >> M_used and M_used <= 30000.\n\n";
    w.line("General options:");
    w.option("--out <prefix>", {"Output prefix (default: Results)"});
    w.option("--threads <int>", {"Number of CPU threads (default: 1)"});
    w.option("--component-names <str>", {"Comma-separated names of the --multi-kins components"});
    w.line();
    w.line("Examples:");
    w.line("  Dense single-component REML:");
    w.line("    Quennix --reml --kin-file G.bin --phefile pheno.txt --phe-pos 2 --out uni");
    w.line();
    w.line("  Multi-component REML:");
    // Each doubled backslash prints as one. It must stay the last character of its line, since a
    // shell joins lines only when the newline follows the backslash directly. The example gives
    // two matrices and two names, one for each component.
    w.line("    Quennix --reml --multi-kins G1.bin,G2.bin \\");
    w.line("            --component-names Additive,Dominance \\");
    w.line("            --phefile pheno.txt --phe-pos 2 --out multi");
    w.line();
    w.line("  Sparse Ainv/Hinv MME-REML:");
    w.line("    Quennix --reml --MME --kin-file Ainv_full \\");
    w.line("            --phefile pheno.txt --phe-pos 2 \\");
    // Column numbers in the example don't overlap: 2 is the phenotype, 3 and 4 are factors and 5
    // is quantitative. Column 1 is left out because it holds the ID.
    w.line("            --covar-pos 3,4 --qcovar-pos 5 \\");
    w.line("            --normalize --hutch-score 80 --out mme_uni");
    w.line();
    w.line("  Sparse Ainv pedigree MME-REML with observed-only A22 acceleration:");
    // Differs from the sparse example above by naming the pedigree beside the inverse matrix,
    // which is how the text presents the observed-only A22 variant.
    w.line("    Quennix --reml --MME --kin-file Ainv_full --pedigree ped.txt \\");
    w.line("            --phefile pheno.txt --phe-pos 2 --out mme_obs");
}

// Repeats a good part of the REML options with shorter wording, because prediction can estimate
// the variances first. These entries are separate literals, so a renamed option or a new default
// in the REML help has to be carried over here too.
void predictHelp(std::ostream& out) {
    HelpWriter w(out, 28);
    out << "\n🔢 Predict breeding values (EBV)\n";
    out << "Usage:\n"
        << "  Quennix --predict [options]\n\n";
    w.line("Required options:");
    w.option("--phefile <file>", {"Phenotype file (tab-separated, column 1 = ID)"});
    w.option("--phe-pos <int>", {"Phenotype column position (1-based)"});
    w.line();
    w.line("Relationship matrix input:");
    w.option("--kin-file <file>", {"Dense kinship file prefix or text file"});
    w.option("--multi-kins <files>", {"Comma-separated kinship files (with --reml)"});
    w.line();
    w.line("Covariates:");
    w.option("--covar-pos <list>", {"Factor covariate columns, comma-separated (1-based)"});
    w.option("--qcovar-pos <list>", {"Quantitative covariate columns, comma-separated (1-based)"});
    w.line();
    w.line("Options:");
    w.option("--h2 <number>", {"Input heritability directly and skip REML estimation"});
    w.option("--reliability, --r2",
             {"Also write PEV and reliabilities with the EBV;",
              "dense large-sample exact PEV requires --dense-reliability-method observed-exact"});
    w.option("--repeatability", {"Repeatability model"});
    w.option("--test-day", {"Test-day repeatability model"});
    w.option("--htd-col <int>", {"Herd-test-day column (1-based)"});
    w.option("--dim-col <int>", {"Days-in-milk column (1-based)"});
    // The strings after the first two form one running note about the output files, broken by hand
    // into lines. Their order matters for the reading, as the last line states what the option
    // requires.
    w.option("--rr-order <int>",
             {"Legendre order 1-3 of the random regression;",
              "outputs .rrcoef / .rrcurve instead of the repeatability .ebv",
              "note: .rrcoef holds the genetic and permanent-environment coefficients,",
              ".rrcurve the curves on a DIM grid and .rr305 the 305-day values;",
              "reliabilities are added with --reliability;",
              "needs --test-day and --dim-col"});
    w.option("--resid-class-breaks <list>", {"DIM cut points of the residual classes"});
    w.option("--maternal-env", {"Maternal environment model (requires --dam-col)"});
    w.option("--maternal-genetic", {"Correlated maternal genetic model (requires --dam-col)"});
    w.option("--var-method <method>", {"Variance estimation method if --h2 is not provided"});
    w.option("--step-method <method>", {"Step rule of the REML iterations"});
    w.option("--compute-precision <mode>", {"float32 | float64 (default: float32)"});
    w.option("--dense-reliability-method <mode>", {"auto | skip | full-mme | observed-exact"});
    w.option("--reliability-block-size <int>", {"Block size of the dense reliability (default: 256)"});
    w.option("--max-iter <int>", {"Maximum REML iterations"});
    w.option("--component-names <str>", {"Names of the --multi-kins components"});
    w.option("--out <prefix>", {"Output prefix (default: Results)"});
    w.line();
    w.line("Examples:");
    // The two commands show the alternatives: --reml estimates the heritability from the data,
    // while --h2 supplies it, here 0.35, and skips the estimation.
    out << "  Predict EBV with REML-estimated h2:\n"
        << "    Quennix --predict --reml --kin-file G.bin --phefile pheno.txt --phe-pos 2 --out ebv\n\n"
        << "  Predict EBV with given h2:\n"
        << "    Quennix --predict --kin-file G.bin --phefile pheno.txt --phe-pos 2 --h2 0.35 --out ebv\n";
}

void bivarHelp(std::ostream& out) {
    HelpWriter w(out, 28);
    out << "\n🔢 Perform bivariate REML / genetic correlation analysis\n";
    out << "Usage:\n"
        << "  Quennix --two-traits [options]\n\n";
    w.line("Required options:");
    w.option("--phefile <file>", {"Phenotype file (tab-separated, column 1 = ID)"});
    w.option("--phe-pos1 <int>", {"Column of trait 1 (1-based)"});
    w.option("--phe-pos2 <int>", {"Column of trait 2 (1-based)"});
    w.line();
    w.line("Relationship matrix input:");
    w.line("  Dense mode:");
    w.option("--kin-file <file>", {"Dense kinship file prefix or text file"});
    w.line("  MME mode:");
    w.option("--MME --kin-file <file>", {"Sparse Ainv/Hinv prefix"});
    w.line();
    w.line("Covariates:");
    // These four have no description, so each prints just its indented name. The suffix 1 or 2
    // ties the list to the trait of the same number, which lets the two traits have different
    // covariates.
    w.option("--covar-pos1 <list>");
    w.option("--covar-pos2 <list>");
    w.option("--qcovar-pos1 <list>");
    w.option("--qcovar-pos2 <list>");
    w.line();
    w.line("Dense REML method options:");
    // Kept apart from the REML entry of the same name because the default differs: cholesky here,
    // pcg_slq there. The blanks inside the last string line its colon up with the one above.
    w.option("--var-method <method>",
             {"direct | cholesky | eigen | lowrank | pcg_slq", "default = cholesky",
              "direct / eigen / lowrank : experimental", "pcg_slq                  : unsupported, falls back to cholesky"});
    w.option("--lowrank-ratio <num>", {"Target variance ratio of the low-rank method (default: 0.95)"});
    w.option("--lowrank-maxrank <int>", {"Maximum rank of the low-rank method (default: 800)"});
    w.option("--hutch-score <int>", {"Minimum / initial probes for pcg_slq trace/logdet"});
    w.line();
    w.line("MME / sparse inverse options:");
    w.option("--MME", {"REML on the sparse mixed-model equations"});
    trace_mode_option(w);
    w.option("--mme-solver <mode>", {"auto | ldlt | pcg (default: auto)"});
    // The shared block takes this text's writer and so lines up with the entries around it, at
    // column 28 as in the REML help.
    mme_pcg_options(w);
    w.option("--hutch-score <int>", {"Probe floor of the sparse random-regression model"});
    w.option("--step0 <num>", {"Initial line-search step size (default: 1.0)"});
    // The default printed here is 200, against 30 in the REML help, so this line can't be moved
    // into a shared helper as it stands.
    w.option("--max-iter <int>", {"Maximum REML iterations (default: 200)"});
    w.option("--reliability, --r2", {"Output bivariate EBV PEV and reliability when --predict is used"});
    w.option("--out <prefix>", {"Output prefix (default: Results)"});
    w.option("--predict", {"Also predict breeding values"});
    w.line();
    w.line("Examples:");
    w.line("  Dense bivariate REML:");
    w.line("    Quennix --two-traits --kin-file G.bin --phefile pheno.txt \\");
    w.line("            --phe-pos1 2 --phe-pos2 3 --out bi");
    w.line();
    w.line("  Sparse Ainv/Hinv bivariate MME-REML:");
    w.line("    Quennix --two-traits --reml --MME --kin-file Ainv_full \\");
    w.line("            --phefile pheno.txt --phe-pos1 2 --phe-pos2 3 \\");
    // The traits may share columns: 4 is a factor and 7 a quantitative covariate for both, while 5
    // serves trait 1 alone and 6 and 8 serve trait 2 alone.
    w.line("            --covar-pos1 4,5 --covar-pos2 4,6 \\");
    w.line("            --qcovar-pos1 7 --qcovar-pos2 7,8 \\");
    w.line("            --normalize --hutch-score 80 --out bi_mme --predict");
}

// Prints the general text first, then the topics. Every section starts with a newline and ends its
// last line, so they can be joined or reordered without running together. A failed write isn't
// returned from here; it shows in the state of the stream.
void printAllHelp(std::ostream& out) {
    generalHelp(out);
    kinshipHelp(out);
    qcHelp(out);
    remlHelp(out);
    predictHelp(out);
    bivarHelp(out);
    // One flush after the last section pushes the whole text out before returning. The section
    // functions don't flush, so a caller that prints a single topic relies on the stream's own
    // flushing.
    out.flush();
}

}  // namespace quennix
