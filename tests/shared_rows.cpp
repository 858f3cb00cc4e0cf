// The shared rows, one test each: a test binary instantiates them on the targets it drives, as
//   INSTANTIATE_TEST_SUITE_P(native, rows, ::testing::ValuesIn(rows_on(native_target)), row_name);
// which names each test TARGET/rows.run/ROW, so that `ctest -R` runs one alone and `-j` many.
#include "tests/shared_rows.h"

TEST_P(rows, run) {
    const target& t = *GetParam().on;
    if (const std::string why = unavailable_here(t); !why.empty()) {
        GTEST_SKIP() << why;
    }
    check_row(GetParam());
}
