#include "sim/input_split.h"

std::vector<std::size_t> split_input(const std::vector<bool>& wrote, std::size_t count) {
    std::vector<std::size_t> shares(wrote.size(), 0);
    std::size_t first = 0;
    while (first < wrote.size() && !wrote[first]) {
        ++first;
    }
    if (first == wrote.size()) {
        return shares;
    }
    // From the last writer back: the latest are the surest to have sent their one byte.
    for (std::size_t i = wrote.size(); i-- > first + 1 && count > 0;) {
        if (wrote[i]) {
            shares[i] = 1;
            --count;
        }
    }
    shares[first] = count;
    return shares;
}
