// Whose bytes are whose, when one look at the line finds several transfers: input from the
// master is one stream, with no mark where one program's bytes end and the next one's begin.
#pragma once

#include <cstddef>
#include <vector>

// The transfers seen in one look, in order: for each, whether it was seen to write. The first
// may have begun before the look. Returns how many of `count` bytes read in that look belong to
// each; bytes no transfer wrote are left out.
//
// A protocol-keeping writer sends one byte and waits for its frame, and no transfer after the
// first has had a frame in this look: each of those that wrote sent one byte, the last bytes of
// the stream, and the first that wrote sent the rest. When none was seen to write, the bytes are
// nobody's yet: the news of a write can come just after its bytes, or they are the terminal's
// echo.
std::vector<std::size_t> split_input(const std::vector<bool>& wrote, std::size_t count);
