// The port-name tables of both systems: what each name, as typed, opens.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/port_name.h"

struct port_name_case {
    std::string typed;
    std::string opened;  // empty: no port is found
};

// Each name reaches the lookup as the tool hands it on: upper-cased, and as typed.
inline void expect_port_names(const std::vector<port_name_case>& cases) {
    for (const port_name_case& c : cases) {
        std::string upper = c.typed;
        upper_case_in_place(upper.data());
        EXPECT_EQ(resolve_port_name(upper, c.typed), c.opened) << c.typed;
    }
}
