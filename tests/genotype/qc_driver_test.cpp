/*
 * Runs the QC filter on small generated PLINK sets and compares the files it writes, its log text
 * and its refusals with expected values. The first test calls the .bed loader and subset writer
 * directly; the others go through run_qc, which opens a log and passes the settings in QcArgs to
 * run_plink_qc_filter. Inputs, ID lists and outputs lie in a temporary directory per test, so
 * later steps of a test can build on files made earlier in it.
 */
#include "genotype/qc.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/run_log.h"
#include "qc_fixture.h"
#include "test_util.h"

namespace quennix {

namespace {

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;
using qcfix::error_of;

// With this spec and the other defaults of QcArgs a run keeps all samples and variants, as the
// no-filter test shows.
const QCLdPruneSpec NO_PRUNING{0, 0.0, 0, 0, 0.0};

// Runs the QC with only the given steps on.
struct QcArgs {
    // Paths of ID lists; an empty path leaves that step out.
    std::string extract, exclude, keep, remove;
    // Thresholds; -1 leaves the step out.
    double maf = -1, hwe = -1, geno_rate = -1, indv_rate = -1;
    QCLdPruneSpec ld = NO_PRUNING;
};

// Three threads asked of the filter: the process's own setting must stay as it was.
void run_qc(const std::string& in, const std::string& out, const QcArgs& a, const std::string& log_path) {
    Logger log(log_path);
    const int before = omp_get_max_threads();
    run_plink_qc_filter(in, out, a.extract, a.exclude, a.keep, a.remove, a.maf, a.hwe, a.geno_rate, a.indv_rate, a.ld, 3,
                        log);
    // Reached only when the filter returns. A refusal passes through as an exception to the
    // caller's error_of.
    EXPECT_EQ(omp_get_max_threads(), before);
}

TEST(QcWriter, PacksRetainedSlotsInOrder) {
    TempDir dir;
    const std::string p = dir.file("d");
    qcfix::Rng rng(3);
    // A .bed byte holds four samples, so these sizes cover sets smaller than a byte (1, 3), a full
    // last byte (64 = 16 * 4) and partly filled ones (131 = 32 * 4 + 3).
    for (int n : {1, 3, 10, 37, 64, 131}) {
        const qcfix::Genotypes g = qcfix::random_genotypes(n, 5, 40 + n, 0.3);
        // The unused slots of each last byte hold missing codes, so a writer that copied them
        // along would differ from the expected image.
        qcfix::write_plink(p, g, /*padding=*/1);
        const QCBedData bed = load_qc_bed_data(p, n, 5);
        for (int pattern = 0; pattern < 4; ++pattern) {
            std::vector<int> samples;
            for (int s = 0; s < n; ++s) {
                // The patterns are all samples, every second one, long runs with gaps plus the
                // last sample, and a random share of about 70 percent. At n = 131 the third takes
                // 0 to 5, 21 to 49 and 130, so runs start and end inside bytes.
                const bool take = pattern == 0   ? true
                                  : pattern == 1 ? s % 2 == 0
                                  : pattern == 2 ? s < 6 || (s > 20 && s < 50) || s == n - 1
                                                 : rng.uniform() < 0.7;
                if (take && (samples.empty() || samples.back() != s)) samples.push_back(s);
            }
            // Only the random pattern can come out empty, most easily at n = 1; sample 0 then
            // stands in.
            if (samples.empty()) samples.push_back(0);
            // Deliberately not ascending: the writer must keep the order it is given.
            const std::vector<std::int32_t> snps = {4, 0, 2};
            write_qc_bed_subset(dir.file("o.bed"), bed, std::vector<std::int32_t>(samples.begin(), samples.end()), snps);
            EXPECT_EQ(read_file(dir.file("o.bed")), qcfix::bed_image(g, samples, {4, 0, 2}))
                << "n " << n << " pattern " << pattern;
        }
    }
}

TEST(QcDriver, NoFilterCopiesTheSetWithCleanLinesAndPadding) {
    TempDir dir;
    const std::string in = dir.file("in"), out = dir.file("out");
    const qcfix::Genotypes g = qcfix::random_genotypes(10, 7, 9);
    qcfix::write_plink(in, g, /*padding=*/1);
    write_file(in + ".fam", read_file(in + ".fam") + "\n");  // a blank last line
    std::string bim = read_file(in + ".bim");
    bim.insert(bim.find('\n'), "\r");  // one CRLF line
    write_file(in + ".bim", bim + "\n\n");
    run_qc(in, out, {}, dir.file("log"));
    std::vector<std::string> fam_lines = testutil::read_lines(in + ".fam");
    ASSERT_EQ(fam_lines.size(), 11u);
    fam_lines.pop_back();  // the blank line yields no record
    EXPECT_EQ(testutil::read_lines(out + ".fam"), fam_lines);
    const auto out_bim = testutil::read_lines(out + ".bim");
    // The two blank lines added at the end of the .bim are gone, leaving one line per variant.
    ASSERT_EQ(out_bim.size(), 7u);
    EXPECT_EQ(out_bim[0].back(), 'G');  // carriage return gone
    // The padding slots (missing codes in the input) become 00.
    EXPECT_EQ(read_file(out + ".bed"), qcfix::bed_image(g, qcfix::sequence(10), qcfix::sequence(7)));
    const std::string log = read_file(dir.file("log"));
    // Searched as one block, so the order of the lines is checked along with their text.
    EXPECT_NE(log.find("\n=== Genotype QC / PLINK BED filter ===\nInput prefix:  " + in + "\nOutput prefix: " + out +
                       "\nOriginal samples: 10\nOriginal SNPs:    7\nThreads: 3\nFinal samples: 10\nFinal SNPs:    7\n"
                       "Output files:\n  " + out + ".bed\n  " + out + ".bim\n  " + out + ".fam\n"),
              std::string::npos)
        << log;
}

TEST(QcDriver, ListsAndOrderOfSteps) {
    TempDir dir;
    const std::string in = dir.file("in"), out = dir.file("out");
    const qcfix::Genotypes g = qcfix::random_genotypes(10, 8, 21);
    qcfix::write_plink(in, g);
    // Seven entries, of which nobody is not in the set, so 6 are found; the second word after id2
    // does not hinder its match. Removing id3 leaves 5 samples. Of the 4 extracted variants the
    // exclusion takes rs4 and leaves 3.
    write_file(dir.file("keep"), "id1\nid2 x\nid3\nid5\nid7\nid8\nnobody\n");
    write_file(dir.file("remove"), "id3\n");
    write_file(dir.file("extract"), "rs1\nrs2\nrs4\nrs6\n");
    write_file(dir.file("exclude"), "rs4\n");
    QcArgs a;
    a.keep = dir.file("keep");
    a.remove = dir.file("remove");
    a.extract = dir.file("extract");
    a.exclude = dir.file("exclude");
    run_qc(in, out, a, dir.file("log"));
    const std::vector<int> samples = {1, 2, 5, 7, 8};
    EXPECT_EQ(testutil::read_lines(out + ".fam").size(), 5u);
    // Samples are numbered from 0, so the third one kept, at index 2 of {1, 2, 5, 7, 8}, is id5.
    EXPECT_EQ(testutil::read_lines(out + ".fam")[2], "fam5 id5 0 0 2 -9");
    EXPECT_EQ(read_file(out + ".bed"), qcfix::bed_image(g, samples, {1, 2, 6}));  // rs4 listed in both goes
    // Each list step logs how many of its IDs the set holds, then what stays.
    EXPECT_NE(read_file(dir.file("log")).find(
                  "--keep: 6 of 7 listed IDs found in " + in + ".fam\n--keep: 6 samples retained\n"
                  "--remove: 1 of 1 listed IDs found in " + in + ".fam\n--remove: 5 samples retained\n"
                  "--extract: 4 of 4 listed IDs found in " + in + ".bim\n--extract: 4 variants retained\n"
                  "--exclude: 1 of 1 listed IDs found in " + in + ".bim\n--exclude: 3 variants retained\n"),
              std::string::npos)
        << read_file(dir.file("log"));
    // A listed ID that is not in the set shows up only in the count, without a warning.
    EXPECT_EQ(read_file(dir.file("log")).find("Warning"), std::string::npos);
}

// Every refusal leaves no output file behind (and the one made of a failed write
// is reported, never passed over).
TEST(QcDriver, Refusals) {
    TempDir dir;
    const std::string in = dir.file("in"), out = dir.file("out");
    const qcfix::Genotypes g = qcfix::random_genotypes(10, 8, 21);
    qcfix::write_plink(in, g);
    write_file(dir.file("none"), "rs999\n");
    const std::string same = "--QC output prefix must differ from input --bedfile prefix";
    struct Case {
        std::string in, out;
        QcArgs args;
        std::string expected;
    };
    QcArgs extract_none, maf_all, keep_list;
    extract_none.extract = dir.file("none");
    // A minor allele frequency cannot exceed 0.5, so this threshold is the strictest there is and
    // empties the set.
    maf_all.maf = 0.5;
    keep_list.keep = dir.file("out.fam");
    const Case cases[] = {
        {"", out, {}, "--QC requires --bedfile <prefix>"},
        {in, "", {}, "--QC requires --out <prefix>"},
        {dir.file("missing"), dir.file("missing"), {}, same},  // refused before anything is read
        {in, dir.file("sub/../in"), {}, same},
        {in, dir.path().string() + "/./in", {}, same},
        {in, out, extract_none, "All SNPs removed by --extract filter"},
        {in, out, maf_all, "All SNPs removed by --maf filter"},
        {dir.file("missing"), out, {}, "File not found: " + dir.file("missing") + ".bim"},
    };
    // Must exist before the loop, because the path sub/../in leads back to the input only through
    // a real directory.
    fs::create_directory(dir.file("sub"));
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { run_qc(c.in, c.out, c.args, dir.file("log")); }), c.expected);
        for (const char* ext : {".bed", ".bim", ".fam"}) EXPECT_FALSE(fs::exists(out + ext)) << c.expected;
    }

    // Links: an output reached through a symbolic or hard link to an input.
    fs::create_symlink(in + ".bim", dir.file("lnk.bim"));
    EXPECT_EQ(error_of([&] { run_qc(in, dir.file("lnk"), {}, dir.file("log")); }), same);
    // A hard link shares no path with the input, so comparing resolved names cannot reveal it; the
    // files themselves have to be compared.
    fs::create_hard_link(in + ".fam", dir.file("hard.fam"));
    EXPECT_EQ(error_of([&] { run_qc(in, dir.file("hard"), {}, dir.file("log")); }), same);
    // The prefix list makes list.fam an output name while the same file is the --keep list. The
    // check further down confirms that its content survived the refusal.
    write_file(dir.file("list.fam"), "id1\n");
    keep_list.keep = dir.file("list.fam");
    EXPECT_EQ(error_of([&] { run_qc(in, dir.file("list"), keep_list, dir.file("log")); }),
              "--QC output file " + dir.file("list.fam") + " would overwrite the ID list " + dir.file("list.fam"));
    EXPECT_EQ(read_file(dir.file("list.fam")), "id1\n");

    // A write that fails after the open is an error naming the file.
    {
        // A disk too full for the .fam: nothing of the set appears.
        const testutil::FileSizeLimit full(16);
        // The log goes to /dev/null because a regular log file would run into the same size limit.
        // The limit object lives in this block only, so later steps write freely.
        EXPECT_EQ(error_of([&] { run_qc(in, dir.file("full"), {}, "/dev/null"); }),
                  "Failed to write output file: " + dir.file("full") + ".fam");
    }
    EXPECT_FALSE(fs::exists(dir.file("full.fam")));
    // A device under an output's name is refused, never replaced.
    fs::create_symlink("/dev/null", dir.file("dev.bed"));
    EXPECT_EQ(error_of([&] { run_qc(in, dir.file("dev"), {}, dir.file("log")); }), "Cannot write " + dir.file("dev.bed"));
    // The test follows the symbolic link, so it holds only while the link is still there and still
    // leads to the device.
    EXPECT_TRUE(fs::is_character_file(dir.file("dev.bed")));
    fs::create_directory(dir.file("ro"));
    // A directory in the way fails the open whatever the user's permissions, so the case also
    // holds when the tests run as root.
    fs::create_directory(dir.file("ro/x.fam"));  // a directory cannot be opened for writing
    EXPECT_EQ(error_of([&] { run_qc(in, dir.file("ro/x"), {}, dir.file("log")); }),
              "Cannot write " + dir.file("ro/x") + ".fam");
}

}  // namespace

}  // namespace quennix
