// The suites that every target of the tests shares; see tests/shared_suites.cpp.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/device_runs.h"

// Skips the test, with the reason, where `t` cannot run; otherwise readies it. A target that
// cannot be readied fails the test.
inline void set_up_target(const target& t) {
    if (const std::string why = unavailable_here(t); !why.empty()) {
        GTEST_SKIP() << why;
    }
    t.prepare();
}

// Each shared row on one target.
class rows : public ::testing::TestWithParam<target_row> {
protected:
    void SetUp() override {
        set_up_target(*GetParam().on);
    }
};

inline std::string row_name(const ::testing::TestParamInfo<target_row>& info) {
    return row_test_name(info.param);
}

// How GoogleTest shows a row in its messages: the target and the row's name, not its bytes.
inline void PrintTo(const target_row& r, std::ostream* out) {
    *out << r.on->name << ": " << r.row.name;
}

// The checks beyond the rows that every build passes, on one target each.
class checks : public ::testing::TestWithParam<const target*> {
protected:
    void SetUp() override {
        set_up_target(*GetParam());
    }
};

// A suite over targets names each test after its target.
inline std::string target_name(const ::testing::TestParamInfo<const target*>& info) {
    return info.param->name;
}

inline void PrintTo(const target* t, std::ostream* out) {
    *out << t->name;
}
