// The quennix a test program runs: each test program names its own (the plain
// or the instrumented build of it) while sharing the compiled tests.
namespace quennix {
namespace testutil {

extern const char* const quennix_program_path;
const char* const quennix_program_path = QUENNIX_PROGRAM_PATH;

}  // namespace testutil
}  // namespace quennix
