// The suites that every target shares, one test each: a test binary instantiates them on the
// targets it drives, as
//   INSTANTIATE_TEST_SUITE_P(native, rows, ::testing::ValuesIn(rows_on(native_target)), row_name);
//   INSTANTIATE_TEST_SUITE_P(native, checks, ::testing::Values(&native_target), target_name);
// which names each test TARGET/rows.run/ROW or TARGET/checks.CHECK/TARGET, so that the same
// check has the same name on every target, `ctest -R` runs one alone and `-j` many.
#include "tests/shared_suites.h"

TEST_P(rows, run) {
    check_row(GetParam());
}

TEST_P(checks, too_few_arguments_print_the_usage_and_touch_nothing) {
    check_usage(GetParam()->build);
}

TEST_P(checks, a_file_that_cannot_be_opened_ends_before_any_byte_is_sent) {
    check_files_that_cannot_be_opened(GetParam()->build);
}

TEST_P(checks, a_file_whose_size_says_nothing_is_refused_before_any_byte_is_sent) {
    check_files_without_a_size(GetParam()->build);
}

TEST_P(checks, bytes_waiting_before_the_run_are_read_as_the_first_frame) {
    check_leftover_bytes_are_read_as_the_first_frame(GetParam()->build);
}

TEST_P(checks, file_names_in_any_script_are_found) {
    check_file_names_in_any_script(GetParam()->build);
}

TEST_P(checks, a_reader_that_quits_costs_text_never_the_run) {
    check_a_reader_that_quits_costs_text_never_the_run(GetParam()->build);
}
