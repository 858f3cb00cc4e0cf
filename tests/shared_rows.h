// The suite of the shared rows; see tests/shared_rows.cpp.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/device_runs.h"

class rows : public ::testing::TestWithParam<target_row> {};

inline std::string row_name(const ::testing::TestParamInfo<target_row>& info) {
    return row_test_name(info.param);
}

// How GoogleTest shows a row in its messages: the target and the row's name, not its bytes.
inline void PrintTo(const target_row& r, std::ostream* out) {
    *out << r.on->name << ": " << r.row.name;
}
