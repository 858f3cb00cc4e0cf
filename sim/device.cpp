#include "sim/device.h"

#include <cstdlib>

const fault_kind_row& row_of(fault_kind kind) {
    for (const fault_kind_row& row : fault_table) {
        if (row.kind == kind) {
            return row;
        }
    }
    std::abort();  // every kind has its row
}

namespace {

void put_address(std::uint8_t* out, std::uint32_t address, bool msb_first) {
    for (int i = 0; i < 4; ++i) {
        int shift = msb_first ? 8 * (3 - i) : 8 * i;
        out[i] = static_cast<std::uint8_t>(address >> shift);
    }
}

unsigned effects_at(const device_state& device, std::uint64_t n) {
    unsigned effects = 0;
    for (const fault& f : device.faults) {
        if (f.index == n && (f.transfer == 0 || f.transfer == device.transfers)) {
            effects |= row_of(f.kind).effects;
        }
    }
    return effects;
}

}  // namespace

void start_transfer(device_state& device) {
    device.data_bytes = 0;
    ++device.transfers;
}

answer receive_data_byte(device_state& device, std::uint8_t byte) {
    std::uint64_t n = device.data_bytes++;
    // The device stores the byte whatever else goes wrong; only its answer misbehaves.
    device.image[n % image_size] = byte;
    const unsigned effects = effects_at(device, n);

    answer a{};
    a.hang_up = (effects & drop_line) != 0;
    // A hang-up alone drops the line without a frame; with cut-short, after part of one.
    if ((effects & no_frame) || (a.hang_up && !(effects & first_three))) {
        return a;
    }
    // The frame carries the full count, not the address it wrapped to.
    auto address = static_cast<std::uint32_t>((effects & next_address) ? n + 1 : n);
    put_address(a.bytes, address, (effects & reversed_address) != 0);
    a.bytes[4] = (effects & wrong_echo) ? static_cast<std::uint8_t>(byte ^ 0xFF) : byte;
    a.length = 5;
    if (effects & trailing_zero) {
        a.bytes[5] = 0x00;
        a.length = 6;
    }
    if (effects & first_three) {
        a.length = 3;
    }
    return a;
}
